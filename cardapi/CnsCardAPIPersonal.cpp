// The card API's part of personalisation: new DFs and new PINs.
#include "cardapi/CnsCardAPI.h"

#include <vector>

#include "cardapi/CardApiInternal.h"
#include "cardapi/FID.h"
#include "cnslib/transport/CardCommands.h"
#include "platform/ckExcept.h"

using CardApiInternal::Verdict;

// Fails with ckeArgumentsBad before any card command unless df is a Path whose DirPath yields its
// parent directory. The parent is selected, and the DF is then created there under the id taken
// from df. ForgetFreeMemory runs before the creation command, as it does before every creation in
// this API.
void CnsCardAPI::CreateDF(const IFID& df, const std::string& name, const IEFAccessCondition& ac)
{
    std::vector<uint16_t> parent;
    if (df.GetKind() != IFID::Path || !df.DirPath(parent))
        throw ckeArgumentsBad();
    const uint16_t id = df.Id();
    SelectDir(parent);
    ForgetFreeMemory();
    std::vector<unsigned char> dfName(name.begin(), name.end());
    unsigned short sw = 0;
    // An empty name is sent as a null pointer with length zero. The secure messaging and access
    // blocks are passed on from the caller's ac unchanged.
    Verdict(CNSCardCreateDF(Send(), Mode(), id, 0, 1, dfName.empty() ? nullptr : dfName.data(),
                            unsigned(dfName.size()), const_cast<unsigned char*>(ac.GetSM()),
                            const_cast<unsigned char*>(ac.GetAC()), &sw),
            sw);
}

// CheckPin refuses an empty value. The CSecureMessaging object lives until the function returns,
// so the selection and the creation command both go through the session.
void CnsCardAPI::CreatePIN(const IFID& pin, const unsigned char* value, unsigned long length, unsigned char tries,
                           unsigned char unblockRef, const IEFAccessCondition& ac)
{
    const unsigned char ref = PinRef(pin);
    CheckPin(value, length, false);
    // A new PIN's value never crosses the reader link in clear.
    CSecureMessaging session(*this);
    SelectHolder(pin);
    ForgetFreeMemory();
    unsigned short sw = 0;
    // Only the low four bits of tries are sent. For example, tries 0x13 becomes 3.
    Verdict(CNSCardCreatePIN(Send(), Mode(), ref, static_cast<unsigned char>(tries & 0x0F), unblockRef,
                             const_cast<unsigned char*>(value), unsigned(length), 0, true,
                             const_cast<unsigned char*>(ac.GetSM()), const_cast<unsigned char*>(ac.GetAC()), &sw),
            sw);
}

// Names the DF by its name bytes instead of selecting it. An empty name fails before any command.
// The secure messaging block is sent as 24 zero bytes; only the access block comes from ac.
void CnsCardAPI::SetDFAccess(const std::string& dfName, const IEFAccessCondition& ac)
{
    if (dfName.empty())
        throw ckeArgumentsBad();
    std::vector<unsigned char> name(dfName.begin(), dfName.end());
    unsigned char sm[24] = {};
    unsigned short sw = 0;
    Verdict(CNSCardManageAC(Send(), Mode(), name.data(), unsigned(name.size()), sm,
                            const_cast<unsigned char*>(ac.GetAC()), &sw),
            sw);
}

// Builds a logical object over the given references. There is one joiner fewer than there are
// entries, and every joiner is kJoinOr. For example, refs {01, 02, 03} gives joiners {02, 02}. A
// single reference leaves no joiners, so a null pointer is sent. The secure messaging block is all
// zero bytes.
void CnsCardAPI::CreateEitherOfObject(const IFID& obj, const std::vector<unsigned char>& refs,
                                      const IEFAccessCondition& ac)
{
    // Joiner 01 would ask for all of the references; any other value for one.
    constexpr unsigned char kJoinOr = 0x02;
    // Between one and eight references are accepted.
    if (refs.empty() || refs.size() > 8)
        throw ckeArgumentsBad();
    const unsigned char ref = PinRef(obj);
    std::vector<unsigned char> entries(refs), joiners(refs.size() - 1, kJoinOr);
    SelectHolder(obj);
    ForgetFreeMemory();
    unsigned char sm[24] = {};
    unsigned short sw = 0;
    Verdict(CNSCardCreateLogicalObject(Send(), Mode(), ref, entries.data(), joiners.empty() ? nullptr : joiners.data(),
                                       static_cast<unsigned short>(entries.size()), sm,
                                       const_cast<unsigned char*>(ac.GetAC()), &sw),
            sw);
}
