// A generic token for tests: CBaseToken with the card-specific hooks
// supplied over the simulated card in process (the real talker and the real
// card API), counting card transactions and failing on demand. Also a
// scripted admin file and a shared area under a reader name of its own.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cardapi/CnsCardAPI.h"
#include "cardsim/Card.h"
#include "cardsim/InProcessTalker.h"
#include "cns/layout/CnsLayout.h"
#include "cnslib/transport/CardCommands.h"
#include "cnslib/transport/QorTalk.h"
#include "cryptoki/handles/SuperCollection.h"
#include "platform/ckExcept.h"
#include "tests/support/TestSession.h"
#include "tests/support/TestToken.h"
#include "tests/support/TimeLimit.h"
#include "token/AdminFile.h"
#include "token/BaseToken.h"
#include "token/FSSharedMemory.h"
#include "tests/support/CodeOf.h"

namespace TokenTest {

using Bytes = std::vector<unsigned char>;
using TestSupport::TestSession;
using TestSupport::TestSlot;

// Where a hook can be told to fail.
enum class Hook {
    // FailNext arms one of these points with a CK_RV code. Maybe() then throws that code the next
    // time the matching hook reaches that point, only that once.
    BeginBeforeCard,  // BeginTokenTransaction, before the card transaction opened
    BeginAfterCard,   // BeginTokenTransaction, after it opened (left counted open)
    SetValidity,      // SetObjectValidity
    EndToken,         // EndTokenTransaction, after ending the card transaction
    AbortToken,       // AbortTokenTransaction
    TransportKey,     // InvalidateTransportationKey
    SecondKey,        // VerifyTransportation2Key
};

// The CK_RV a call throws (CKR_OK when it returns).
using TestSupport::Rv;

// An admin file whose directory scan answers a scripted list.
class KitAdminFile : public CAdminFile {
public:
    KitAdminFile(CBaseToken& token, IFileSystem::ObjectType_t type) : CAdminFile(token, type) {}
    // Each call counts one scan, then records every scripted object for the scope into df.
    // ScopePrivate reads found[1] and any other scope reads found[2]. With no entry scripted, the
    // scan records nothing and still counts.
    void GetAdminIdsInDir(IObjectId::ObjectScope_t scope, CSharedMemoryForDF& df) override
    {
        // Tests read this count to tell whether a listing scanned the directory again or answered
        // from what was already recorded.
        ++scans;
        for (const storage::ScannedObject& o : found[scope == IObjectId::ScopePrivate ? 1 : 2])
            storage::RecordScannedObject(df, o.fid, o.name.data(), o.name.size());
    }
    // Keyed 1 for the private scope and 2 for every other scope. These are the only keys
    // GetAdminIdsInDir reads.
    std::map<int, std::vector<storage::ScannedObject>> found;  // by scope 1 / 2
    int scans = 0;
};

// A CBaseToken whose card-specific hooks count their calls and can throw on demand. Hooks that the
// tests never reach give neutral answers.
class KitToken : public CBaseToken {
public:
    // api/talker may be null: then no card is reached.
    KitToken(ISlot& slot, ICardAPI* api, void* talker, CFSSharedMemory* shared)
        : CBaseToken(slot, ShortFID(0), ShortFID(0)), m_talker(talker)
    {
        // A null api is accepted, and then nothing reaches a card.
        SetCardAPI(api);
        // Only the shared area is given to the base; the other two storage pointers stay null.
        SetStorage(shared, nullptr, nullptr);
        // Roles 15, 16 and 17 are registered as file id objects, with the role number used
        // directly as the EFileIdObjects value. Each role must be known to CnsLayout::FindRole,
        // because r is used without a check.
        for (int role : {15, 16, 17}) {
            const CnsLayout::Role* r = CnsLayout::FindRole(role);
            SetFileIdObject(static_cast<EFileIdObjects>(role), new FidInCNSPathDFFID(r->dir, r->id), nullptr);
        }
        // The six admin files follow kAdminOrder. m_adminFiles owns them, and the base token holds
        // only raw pointers set through SetAdminFile.
        for (unsigned i = 0; i < 6; ++i) {
            m_adminFiles[i] = std::make_unique<KitAdminFile>(*this, kAdminOrder[i]);
            SetAdminFile(i, m_adminFiles[i].get());
        }
        // The token starts valid, so tests can use it without going through recognition first.
        m_tokenState = kStateValid;
    }
    ~KitToken() override
    {
        // The admin-file slots are cleared in the destructor body. m_adminFiles destroys the admin
        // files after this body runs, and the base destructor runs after that, so the base then
        // finds null instead of pointers to freed admin files.
        for (unsigned i = 0; i < 6; ++i)
            SetAdminFile(i, nullptr);
    }

    // --- Test control ---------------------------------------------------------
    using CBaseToken::CardTransactionsOpen;
    using CBaseToken::TicketKey;
    // Arming a hook again replaces the code already armed for it. One injected failure uses up the
    // arming.
    void FailNext(Hook hook, CK_RV code = CKR_DEVICE_ERROR) { m_fail[hook] = code; }
    void SetLogin(unsigned long user) { m_loginUser = user; }
    void SetState(unsigned int state) { m_tokenState = state; }
    // Copies the PIN bytes without a terminator and keeps the length separately. The PIN must fit
    // the user-PIN credential slot.
    void SetUserPinForTest(const std::string& pin)
    {
        std::memcpy(m_credentials[eCredUserPin], pin.data(), pin.size());
        m_credentialLengths[eCredUserPin] = static_cast<std::uint32_t>(pin.size());
    }
    // Every kept secret set to non-zero bytes.
    void FillSecrets()
    {
        // Each credential is filled with 0xA0 plus its index, so credential 2 holds 0xA2 bytes.
        // Every slot is non-zero and differs from the others, and each length is set to the full
        // slot size.
        for (unsigned c = 0; c < kCredentialCount; ++c) {
            std::memset(m_credentials[c], 0xA0 + c, kCredentialSize);
            m_credentialLengths[c] = kCredentialSize;
        }
        std::memset(m_diversifyData, 0x5A, kDiversifySize);
        m_diversifyHeld = true;
        // Called for its effect on the ticket key, so the key is in place before SecretsWiped or
        // SecretAreas looks at it. The returned value is not used.
        TicketKey();
    }
    // Whether every kept secret (values, lengths, diversify data, ticket key)
    // reads zero.
    bool SecretsWiped() const
    {
        // True only when the credential bytes, their lengths, the diversify data and the ticket
        // key all read zero and the diversify flag is cleared.
        return AllZero(m_credentials, sizeof m_credentials) &&
               AllZero(m_credentialLengths, sizeof m_credentialLengths) &&
               AllZero(m_diversifyData, sizeof m_diversifyData) && !m_diversifyHeld &&
               AllZero(m_ticketKey, sizeof m_ticketKey);
    }
    // The bytes the secrets live in, for a look after destruction.
    std::vector<std::pair<const void*, size_t>> SecretAreas() const
    {
        // The pointers lead into this object. They stay meaningful only until its storage is
        // freed, which is why Watched reads them inside its operator delete.
        return {{m_credentials, sizeof m_credentials},
                {m_credentialLengths, sizeof m_credentialLengths},
                {m_diversifyData, sizeof m_diversifyData},
                {m_ticketKey, sizeof m_ticketKey}};
    }
    // Byte-wise check. With n equal to zero it answers true.
    static bool AllZero(const void* p, size_t n)
    {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i)
            if (b[i] != 0)
                return false;
        return true;
    }
    bool CounterHeld() const { return m_cacheCounterHeld; }
    unsigned long CounterMirror() const { return m_cacheCounter; }
    // Sets the token's own counter copy and its held flag together, so a test can put that copy
    // into any state.
    void SetCounterMirror(unsigned long value, bool held)
    {
        m_cacheCounter = value;
        m_cacheCounterHeld = held;
    }
    void SetUseMemory(bool use) { m_useMemoryCacheCounter = use; }
    bool UseMemory() const { return m_useMemoryCacheCounter; }
    void SetCredentialsPresented(bool presented) { m_credentialsPresented = presented; }
    CK_TOKEN_INFO& Info() { return m_tokenInfo; }
    // The index runs from 0 to 5 in kAdminOrder order. Anything past 5 is out of range.
    KitAdminFile& Admin(unsigned index) { return *m_adminFiles[index]; }

    // Counters.
    int cardBegins = 0, cardEnds = 0, aborts = 0, transportClears = 0, secondKeys = 0, clearPins = 0;
    // The validity byte of each SetObjectValidity call, in call order. A call whose hook was armed
    // throws before it is recorded.
    std::vector<unsigned char> validityWrites;

    // --- The card-specific hooks ----------------------------------------------
    void ClearCurrentPasswords() override { WipeCredentials(); }
    // Steps run in this order. The before-card failure point comes first. A talker that will not
    // begin throws without counting. Only then is the transaction counted and reported to the
    // base, followed by the after-card failure point, which leaves one transaction counted open.
    void BeginTokenTransaction(bool presentCredentials, bool) override
    {
        Maybe(Hook::BeginBeforeCard);
        // A non-zero return from QORTalkBeginTransaction throws ckeDeviceError before the counter
        // moves, so cardBegins counts only transactions that opened.
        if (m_talker != nullptr && QORTalkBeginTransaction(m_talker) != 0)
            throw ckeDeviceError();
        ++cardBegins;
        CardTransactionBegan();
        Maybe(Hook::BeginAfterCard);
        // Credentials are marked presented only when the caller asks for it and someone is logged
        // in. This hook never clears the mark.
        if (presentCredentials && m_loginUser != kLoginNobody)
            m_credentialsPresented = true;
    }
    void EndTokenTransaction(bool clearPinStatus) override
    {
        // The card login state is cleared first, passing along whether the PIN status is to be
        // cleared, and only then is the transaction reported ended.
        ClearCardLoginState(clearPinStatus);
        CardTransactionEnded();
        ++cardEnds;
        if (m_talker != nullptr)
            QORTalkEndTransaction(m_talker);
        // The EndToken failure point comes after the card transaction has already ended and been
        // counted. An injected failure here therefore leaves nothing open.
        Maybe(Hook::EndToken);
    }
    void AbortTokenTransaction() override
    {
        // An abort ends the transaction without calling ClearCardLoginState, so the PIN status is
        // left as it was.
        CardTransactionEnded();
        ++aborts;
        if (m_talker != nullptr)
            QORTalkEndTransaction(m_talker);
        Maybe(Hook::AbortToken);
    }
    // The call is counted before the failure point, so a failed call still shows in
    // transportClears.
    void InvalidateTransportationKey() override
    {
        ++transportClears;
        Maybe(Hook::TransportKey);
    }
    // Counted before the failure point, as InvalidateTransportationKey is.
    void VerifyTransportation2Key() override
    {
        ++secondKeys;
        Maybe(Hook::SecondKey);
    }
    // The failure point comes before the record, so validityWrites holds only writes that went
    // through.
    void SetObjectValidity(ObjectType_t, IObjectId&, unsigned char validity) override
    {
        Maybe(Hook::SetValidity);
        validityWrites.push_back(validity);
    }
    void ClearPIN(CK_USER_TYPE) override { ++clearPins; }
    // The access condition is built from the layout's entry for the requested type.
    IEFAccessCondition* CreateEFAccessCondition(IEFAccessCondition::ETypes type) override
    {
        return new CEFAccessCondition(CnsLayout::EFAccess(type));
    }

    // Not reached by these tests.
    void SetReaderAsDisconnected() override {}
    // These hooks answer with zero, null, false, an empty length or "kit", and ReadTokenInfo and
    // WriteTokenInfo throw function-not-supported.
    unsigned long GetPCSCCardHandle() override { return 0; }
    unsigned long GetPCSCCardContext() override { return 0; }
    void ReadTokenInfo(CK_TOKEN_INFO&) override { throw ckeFunctionNotSupported(); }
    void WriteTokenInfo(CK_TOKEN_INFO&) override { throw ckeFunctionNotSupported(); }
    bool IsMapfile(IObjectId&) override { return false; }
    IFID* GetFIDFromObjectId(const BaseObjectId&, unsigned short, bool) override { return nullptr; }
    IFID* GetFIDFromObjectId(const BaseObjectId&) override { return nullptr; }
    IIEFAccessCondition* CreateIEFAccessCondition(IIEFAccessCondition::ETypes, unsigned int,
                                                  IBaseCardAPI::ESMTypes) override
    {
        return nullptr;
    }
    IEFAccessCondition* CreateDFAccessCondition(int) override { return nullptr; }
    void GetFileName(IFID&, char*, unsigned int& length, BaseObjectId*) override { length = 0; }
    IFID* GetHPKCSFID(unsigned short, bool, const char*) override { return nullptr; }
    IFID* GetGeneralFID(bool, unsigned short, const unsigned char*) override { return nullptr; }
    unsigned short GetBackupId(IEFAccessCondition*) override { return 0; }
    IEFAccessCondition* GetFileAc(IFID&) override { return nullptr; }
    unsigned char WEF2IEF(ShortFID&) override { return 0; }
    void CreateWEFObject(IFID&, const IPKCSObject*, bool, bool) override {}
    void VerifyTransportationKey() override {}
    void InitPINInternal(unsigned char*, unsigned long, unsigned char, qorInitPINData&, bool[10], bool) override {}
    void CheckPinRestrictions(EFileIdObjects, const unsigned char*, unsigned long) override {}
    unsigned char GetDsKeysLevel() override { return 0; }
    bool ShouldRetainBioFingerprint() override { return false; }
    void OpenConnection() override {}
    void CloseConnection() override {}
    void CreatePINs(unsigned char*, unsigned long, bool, bool) override {}
    void CreateLE() override {}
    void CreateQORPKCS(unsigned long) override {}
    std::string GetModelName() override { return "kit"; }
    void InitFileIdObjectsMap() override {}
    // Reports an empty serial number by setting the length to zero and returning false.
    bool GetSerialNumberFromCard(unsigned char*, unsigned int* length) override
    {
        *length = 0;
        return false;
    }
    void WipeCard() override {}
    void CheckValidity() override {}
    // Reports no mechanisms and leaves the caller's buffer untouched.
    void GetMechanismList(CK_MECHANISM_TYPE*, CK_ULONG* count) override { *count = 0; }
    void GetMechanismInfo(CK_MECHANISM_TYPE, CK_MECHANISM_INFO*) override {}
    void InitPIN(unsigned char*, unsigned long) override {}
    void InitPIN2(unsigned char*, unsigned long, unsigned char) override {}
    void InitPIN3(unsigned char*, unsigned long, unsigned char) override {}
    bool FIPSMode() override { return false; }
    bool CheckIfFIDExists(unsigned char*, unsigned long) override { return false; }
    void GetInfoStruct(unsigned char*, unsigned long*) override {}
    void GetUserPINInfo(unsigned char*, unsigned long*) override {}
    void GetNumOfFingersEnrolled(unsigned char*, unsigned long*) override {}
    void SetVerificationType(unsigned char*, unsigned long) override {}
    bool CheckIfPinHasExpired() override { return false; }
    void SetPINsComplexity(unsigned char*, unsigned long) override {}
    void GetPINsComplexity(unsigned char*, unsigned long*) override {}

private:
    // Throws the armed code at most once per arming, wrapped in a ckExcept. An unarmed hook
    // returns at once.
    void Maybe(Hook hook)
    {
        auto it = m_fail.find(hook);
        if (it == m_fail.end())
            return;
        const CK_RV code = it->second;
        // The entry is erased before the throw. A retry after an injected failure therefore runs
        // normally, which lets tests check that the token is still usable.
        m_fail.erase(it);
        throw ckExcept(code, "KitToken failure");
    }

    // When null, the hooks skip every talker call, and the transaction bookkeeping still runs.
    void* m_talker;
    // Holds at most one armed code per hook.
    std::map<Hook, CK_RV> m_fail;
    std::unique_ptr<KitAdminFile> m_adminFiles[6];
};

// A reader name no other test (or test process) uses.
inline std::string UniqueReader(const char* what)
{
    // One counter shared by every thread in the process, and the pid separates processes. For
    // example, the third call in process 4321 for "card" gives "TokKit card 4321-3".
    static std::atomic<int> n{0};
    return std::string("TokKit ") + what + " " + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// The registry the handles need, for one test.
class Registry {
public:
    // Creates the global collection only when none exists. m_own records that this object did so.
    Registry()
    {
        if (CSuperCollection::ms_pCollections == nullptr) {
            CSuperCollection::ms_pCollections = new CSuperCollection();
            m_own = true;
        }
    }
    ~Registry()
    {
        // Deletes and clears the global only if this object created it. A registry made while
        // another existed leaves that one alone.
        if (m_own) {
            delete CSuperCollection::ms_pCollections;
            CSuperCollection::ms_pCollections = nullptr;
        }
    }

private:
    bool m_own = false;
};

// A token without a card: sessions, handles, invalidation.
struct CardlessKit {
    // Declared first, so the registry is built before the token and destroyed after it.
    Registry registry;
    TestSlot slot;
    // Each kit gets an area under a reader name of its own, so kits in other tests or processes do
    // not share it.
    CFSSharedMemory shared{UniqueReader("cardless"), storage::kSharedAreaTag};
    // Null api and talker: the token never reaches a card.
    std::unique_ptr<KitToken> token = std::make_unique<KitToken>(slot, nullptr, nullptr, &shared);
};

// A token over the simulated demonstration card, through the real talker
// and card API.
struct CardKit {
    Registry registry;
    CardSim::Card card;
    std::unique_ptr<CardSim::InProcessTalker> talker;
    std::unique_ptr<CnsCardAPI> api;
    TestSlot slot;
    CFSSharedMemory shared{UniqueReader("card"), storage::kSharedAreaTag};
    std::unique_ptr<KitToken> token;

    // The card is filled with demonstration content before the talker wraps it. The api and the
    // token are then built over that same talker.
    CardKit()
    {
        card.loadDemoContent(1024);
        talker = std::make_unique<CardSim::InProcessTalker>(card);
        char name[] = "QOR Simulated Reader 00";
        talker->setReaderName(name);
        talker->open(2, 1, 1);
        api = std::make_unique<CnsCardAPI>(static_cast<CNSLib::IApduTalker*>(talker.get()));
        // The token receives the talker as an IApduTalker pointer, the same object the api talks
        // through.
        token = std::make_unique<KitToken>(slot, api.get(), static_cast<CNSLib::IApduTalker*>(talker.get()),
                                           &shared);
    }
    ~CardKit()
    {
        // The token is dropped before the api, and the api before the talker, so each is gone
        // before what it uses. All three go before shared and slot.
        token.reset();
        api.reset();
        talker.reset();
    }
    // The user PIN verified on the card (the counter file is written after it).
    void VerifyUser()
    {
        // Role 18 is the user PIN's BSO. The simulated card's own user PIN value is verified
        // through the real card API.
        const std::string v = CardSim::DemoCard::UserPinValue;
        const CnsLayout::Role* r = CnsLayout::FindRole(18);
        api->VerifyPIN(BSOInCNSPathDFFID(r->dir, r->id), reinterpret_cast<const unsigned char*>(v.data()),
                       v.size());
    }
    // The SO PIN verified (files are created and deleted after it).
    void VerifySo()
    {
        // Role 19, verified with the simulated card's SO PIN value.
        const std::string v = CardSim::DemoCard::SoPinValue;
        const CnsLayout::Role* r = CnsLayout::FindRole(19);
        api->VerifyPIN(BSOInCNSPathDFFID(r->dir, r->id), reinterpret_cast<const unsigned char*>(v.data()),
                       v.size());
    }
    // The bytes of the counter file on the card.
    Bytes CounterFile()
    {
        // Role 16 is the counter file. When the card does not have it, an empty Bytes is returned.
        const CnsLayout::Role* r = CnsLayout::FindRole(16);
        CardSim::CardFile* f = card.state().find(CnsLayout::FullPath(*r));
        return f ? f->content : Bytes();
    }
    void SetCounterFile(const Bytes& bytes)
    {
        // The file must already exist on the card, since f is used unchecked. The recorded size
        // follows the new content's length.
        const CnsLayout::Role* r = CnsLayout::FindRole(16);
        CardSim::CardFile* f = card.state().find(CnsLayout::FullPath(*r));
        f->content = bytes;
        f->size = bytes.size();
    }
    // Counts logged commands whose second plain byte, the instruction byte, equals ins. Commands
    // shorter than two bytes are skipped. For example, Count(0xB0) counts READ BINARY commands.
    size_t Count(uint8_t ins)
    {
        size_t n = 0;
        for (const auto& c : card.commandLog())
            n += c.plain.size() > 1 && c.plain[1] == ins;
        return n;
    }
};

// Runs body in a thread; false when it did not finish within the limit.
template <class F>
bool FinishesWithin(F body, std::chrono::milliseconds limit)
{
    // Forwards to the support version with the limit moved to the first argument.
    return TestSupport::FinishesWithin(limit, body);
}

}  // namespace TokenTest
