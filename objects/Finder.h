// The object search of one session: every match is collected when the
// search starts and handed out afterwards. Token objects are made from
// their card ids the first time a search meets them; the session's own
// objects are matched in place.
#pragma once

#include <mutex>
#include <vector>

#include "objects/PKCSObject.h"

class CHandleObject;
class ISession;

// A predicate over the elements of a handle collection.
class IMatcher {
public:
    virtual ~IMatcher() {}
    virtual bool operator()(CHandleObject* object) = 0;
};

class CFinder {
public:
    // Compares objects with a template and appends the handle of each
    // object that matches. Loose mode (strict false) accepts a few vendor
    // tolerances; strict mode only the label's terminating NUL.
    class CMatcher : public IMatcher {
    public:
        CMatcher(std::vector<CK_OBJECT_HANDLE>& results, const CK_ATTRIBUTE* pTemplate, CK_ULONG count, bool strict)
            : m_results(&results), m_template(pTemplate), m_count(count), m_strict(strict)
        {
        }
        bool operator()(CHandleObject* object) override;
        // Reads what a held token object has pending that the template compares.
        void ReadWhatItCompares(CPKCSObject* object) const
        {
            CPKCSObject::ReadKeyPartsIfAsked(object, m_template, m_count);
        }

    private:
        bool EntryMatches(const IPKCSObject& object, const CK_ATTRIBUTE& entry) const;

        std::vector<CK_OBJECT_HANDLE>* m_results;
        const CK_ATTRIBUTE* m_template;  // the caller's, not copied
        CK_ULONG m_count;
        bool m_strict;
    };

    explicit CFinder(ISession& session);
    CFinder(const CFinder&) = delete;
    CFinder& operator=(const CFinder&) = delete;

    // Starts a search and collects its matches. pMapData/mapLen: the
    // container map's value, used by the file-name search only; strict: the
    // strict matching of the vendor search. A search already active:
    // ckeOperationActive, and the active one goes on.
    void Init(unsigned char* pMapData, unsigned long mapLen, const CK_ATTRIBUTE* pTemplate, unsigned long count,
              bool strict);
    // The next handle found, 0 once all were handed out; no search active:
    // ckeOperationNotInitialized. Safe to call from several threads.
    CK_OBJECT_HANDLE GetNextObjectHandle();
    // Throws ckeOperationNotInitialized when no search is active.
    void RequireActive();
    // Ends the search; none active: ckeOperationNotInitialized.
    void Finish();

    // Init for an application's search: the container map's value is read
    // first (with a search of its own) and copied, so the map object is
    // given back before the search starts.
    void InitWithMapFile(const CK_ATTRIBUTE* pTemplate, unsigned long count, bool strict);

    // The handle of the container map object ("cmapfile"), or 0 when there
    // is none. Searches with a finder of its own, so a search the
    // application has open is neither refused nor ended.
    static CK_OBJECT_HANDLE FindMapFile(ISession& session);
    // The container map object's value, empty when there is none.
    static std::vector<unsigned char> ReadMapFile(ISession& session);

private:
    void Find(unsigned char* pMapData, unsigned long mapLen, const CK_ATTRIBUTE* pTemplate, unsigned long count,
              bool strict, std::vector<CK_OBJECT_HANDLE>& results);
    // Every type the template may match: the ids in one token transaction,
    // then each id matched in turn.
    void TokenFind(const CK_ATTRIBUTE* pTemplate, unsigned long count, int scope, bool strict,
                   std::vector<CK_OBJECT_HANDLE>& results);
    void TokenFindByFilename(unsigned char* pMapData, unsigned long mapLen, const CK_ATTRIBUTE* pTemplate,
                             std::vector<CK_OBJECT_HANDLE>& results);

    ISession& m_session;
    long m_active;                          // 0 idle, 1 a search active
    std::vector<CK_OBJECT_HANDLE> m_results;
    size_t m_position;                      // next result to hand out
    std::mutex m_positionLock;              // guards the counter, the results and the position
};
