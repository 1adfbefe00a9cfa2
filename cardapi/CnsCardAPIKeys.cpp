// The CNS card API: random bytes and key objects (RSA public and private
// keys in plain and CRT form, key-pair generation, secret keys, the public
// key companion file of digital-signature keys).
//
// An RSA key of reference r is two card objects: its modulus (class 20) and
// its exponent (class 21), both with reference r.
#include "cardapi/CnsCardAPI.h"

#include "cardapi/CardApiInternal.h"
#include "cns/layout/CnsLayout.h"
#include "cnslib/apdu/SelectResponse.h"
#include "cnslib/transport/CardCommands.h"
#include "token/storage/DsKeyFile.h"

#include <algorithm>
#include <vector>

using namespace CardApiInternal;

namespace {

constexpr unsigned char kModulusPart = 0x10;
constexpr unsigned char kExponentPart = 0x11;

const unsigned char* AcOf(const IIEFAccessCondition* ac, const CnsLayout::AccessBlock& fallback)
{
    return ac ? ac->GetAC() : fallback.data();
}

// The conditions a key object is created with: the caller's blocks, or the
// layout's default access and secure messaging for the kind of key (a
// private key's parts are written wrapped).
class KeyConditions {
public:
    KeyConditions(const IIEFAccessCondition* given, int defaultKind)
        : m_fallback(CnsLayout::KeyAccess(defaultKind)),
          m_fallbackSm(CnsLayout::KeySm(defaultKind == 0 ? 4 : 6)),
          m_ac(const_cast<unsigned char*>(AcOf(given, m_fallback))),
          m_sm(given ? const_cast<unsigned char*>(given->GetSM()) : m_fallbackSm.data())
    {
    }
    KeyConditions(const KeyConditions&) = delete;
    KeyConditions& operator=(const KeyConditions&) = delete;
    unsigned char* Ac() const { return m_ac; }
    unsigned char* Sm() const { return m_sm; }

private:
    const CnsLayout::AccessBlock m_fallback;
    CnsLayout::ObjectSmBlock m_fallbackSm;
    unsigned char* const m_ac;
    unsigned char* const m_sm;
};

// One of the card commands that create a part of an RSA key.
using CreateKeyPart = int (*)(void*, unsigned char, unsigned char, unsigned char, unsigned char*,
                              unsigned int, unsigned char*, unsigned char*, unsigned short*);

// The key objects one call has made so far, deleted again unless the call
// finishes: a key refused at a later step leaves nothing of itself behind,
// and an object the card refused to make (which may be another key's) is
// never among them. A card gone meanwhile keeps them for the token's
// recovery.
class MadeParts {
public:
    MadeParts(ICardAPI& api, const IFID& holder) : m_api(api) { holder.DirPath(m_dir); }
    MadeParts(const MadeParts&) = delete;
    MadeParts& operator=(const MadeParts&) = delete;
    ~MadeParts()
    {
        for (auto part = m_made.rbegin(); part != m_made.rend(); ++part) {
            try {
                m_api.DeleteFile(BSOInCNSPathDFFID(m_dir, *part));
            } catch (...) {
            }
        }
    }
    void Made(unsigned short part) { m_made.push_back(part); }
    void Keep() { m_made.clear(); }

private:
    ICardAPI& m_api;
    std::vector<uint16_t> m_dir;
    std::vector<unsigned short> m_made;
};

// The two objects of the RSA key of reference ref, modulus first; a null
// value leaves the card to fill an object of that length later.
void CreateRsaParts(void* talker, unsigned char mode, unsigned char ref, CreateKeyPart createModulus,
                    const unsigned char* modulus, unsigned long modulusLength,
                    CreateKeyPart createExponent, const unsigned char* exponent,
                    unsigned long exponentLength, const KeyConditions& conditions, MadeParts& made)
{
    unsigned short sw = 0;
    Verdict(createModulus(talker, mode, ref, 0, const_cast<unsigned char*>(modulus),
                          unsigned(modulusLength), conditions.Sm(), conditions.Ac(), &sw),
            sw);
    made.Made(static_cast<unsigned short>(0x2000 | ref));
    Verdict(createExponent(talker, mode, ref, 0, const_cast<unsigned char*>(exponent),
                           unsigned(exponentLength), conditions.Sm(), conditions.Ac(), &sw),
            sw);
    made.Made(static_cast<unsigned short>(0x2100 | ref));
}

// The companion file's content, in the key-file format the token loads
// digital-signature keys from; the file's own id goes into its header.
Bytes CompanionImage(const IFID& file, unsigned int cacheCounter, const unsigned char* id,
                     unsigned long idLength, const unsigned char* label, unsigned long labelLength,
                     const unsigned char* modulus, unsigned long modulusLength,
                     const unsigned char* exponent, unsigned long exponentLength)
{
    NeedBuffer(id, idLength);
    NeedBuffer(label, labelLength);
    NeedBuffer(modulus, modulusLength);
    NeedBuffer(exponent, exponentLength);
    NeedAtMost(idLength, 255);
    NeedAtMost(labelLength, 255);
    NeedAtMost(modulusLength, kMaxModulus);
    NeedAtMost(exponentLength, kMaxExponent);
    storage::DsKeyFileContents contents;
    if (idLength)
        contents.id.assign(id, id + idLength);
    if (labelLength)
        contents.label.assign(label, label + labelLength);
    if (modulusLength)
        contents.modulus.assign(modulus, modulus + modulusLength);
    if (exponentLength)
        contents.publicExponent.assign(exponent, exponent + exponentLength);
    contents.cacheCounter = cacheCounter;
    return storage::EncodeDsKeyFile(file.Id(), contents);
}

}  // namespace

unsigned char CnsCardAPI::SelectKeyHolder(const IFID& key)
{
    if (!key.IsBSO())
        throw ckeArgumentsBad();
    SelectHolder(key);
    return static_cast<unsigned char>(key.Id() & 0xFF);
}

void CnsCardAPI::GetRandom(unsigned long length, unsigned char* buffer)
{
    NeedBuffer(buffer, length);
    for (unsigned long done = 0; done < length;) {
        unsigned int n = unsigned(std::min(kRandomPiece, length - done));
        const unsigned int asked = n;
        unsigned short sw = 0;
        // Inside a session the challenge goes with the session's protection
        // (a bare GET CHALLENGE would meet a stale MAC chain in the talker),
        // its reply enciphered too: bytes drawn there become keys.
        const int rc = m_smDepth > 0
                           ? CNSCardGetChallenge(Send(), SecretMode(), buffer + done, &n, &sw)
                           : QORCardGetChallenge(Send(), buffer + done, &n, &sw);
        Verdict(rc, sw);
        if (n != asked)
            throw ckeDeviceError();
        done += n;
    }
}

void CnsCardAPI::ReadKeyPart(const IFID& key, unsigned char part, unsigned char* buffer,
                             unsigned long* length)
{
    NeedPointer(length);
    NeedBuffer(buffer, *length);
    const unsigned char ref = SelectKeyHolder(key);
    unsigned short sw = 0;
    Verdict(CNSCardSelectKey(Send(), Mode(), static_cast<unsigned short>(0x2000 | ref), &sw), sw);
    Bytes reply(kMaxModulus + 16);
    unsigned int n = unsigned(reply.size());
    Verdict(CNSCardRsaGetKeyData(Send(), Mode(), part, 1, reply.data(), &n, &sw), sw);
    if (n > *length)
        throw ckeBufferTooSmall();
    std::copy(reply.begin(), reply.begin() + n, buffer);
    *length = n;
}

void CnsCardAPI::GetRSAModulus(const IFID& key, unsigned char* buffer, unsigned long* length)
{
    ReadKeyPart(key, kModulusPart, buffer, length);
}

void CnsCardAPI::GetRSAPubExp(const IFID& key, unsigned char* buffer, unsigned long* length)
{
    ReadKeyPart(key, kExponentPart, buffer, length);
}

void CnsCardAPI::GetRSAModulusAndPubExp(const IFID& key, unsigned char* modulus,
                                        unsigned long* modulusLength, unsigned char* exponent,
                                        unsigned long* exponentLength)
{
    NeedPointer(exponentLength);
    NeedBuffer(exponent, *exponentLength);
    ReadKeyPart(key, kModulusPart, modulus, modulusLength);
    ReadKeyPart(key, kExponentPart, exponent, exponentLength);
}

unsigned long CnsCardAPI::GetSymmetricKeyLen(const IFID& key)
{
    const unsigned char ref = SelectKeyHolder(key);
    Bytes fci;
    Select(BSOFID(static_cast<unsigned short>(0x2000 | ref)), &fci);
    return Parse<CNSLib::SelectBSOResponseStruct>(fci).dataSize;
}

void CnsCardAPI::CreateSecretKey(const IFID& key, const unsigned char* value, unsigned long length,
                                 const unsigned char* allowed)
{
    NeedPointer(value);
    if (std::find(allowed, allowed + 3, length) == allowed + 3)
        throw ckeKeySizeRange();
    const unsigned char ref = SelectKeyHolder(key);
    const CnsLayout::AccessBlock ac = CnsLayout::KeyAccess(1);
    CnsLayout::ObjectSmBlock sm = CnsLayout::SecretKeySm();
    unsigned short sw = 0;
    ForgetFreeMemory();
    Verdict(CNSCardCreateDESKey(Send(), Mode(), ref, const_cast<unsigned char*>(value),
                                unsigned(length), sm.data(), const_cast<unsigned char*>(ac.data()),
                                &sw),
            sw);
}

void CnsCardAPI::CreateDESKey(const IFID& key, const unsigned char* value, unsigned long length,
                              bool)
{
    static const unsigned char lengths[3] = {8, 16, 24};
    CreateSecretKey(key, value, length, lengths);
}

void CnsCardAPI::CreateDivDESKey(const IFID& key, const unsigned char* value, unsigned long length,
                                 bool extractable)
{
    CreateDESKey(key, value, length, extractable);
}

void CnsCardAPI::CreateAESKey(const IFID& key, const unsigned char* value, unsigned long length,
                              bool)
{
    static const unsigned char lengths[3] = {16, 24, 32};
    CreateSecretKey(key, value, length, lengths);
}

void CnsCardAPI::CreatePublicRSAKey(const IFID& key, const unsigned char* modulus,
                                    unsigned long modulusLength, const unsigned char* exponent,
                                    unsigned long exponentLength, const IIEFAccessCondition* ac)
{
    NeedPointer(modulus);
    NeedPointer(exponent);
    if (modulusLength == 0 || exponentLength == 0)
        throw ckeArgumentsBad();
    NeedAtMost(modulusLength, kMaxModulus);
    NeedAtMost(exponentLength, kMaxExponent);
    const unsigned char ref = SelectKeyHolder(key);
    const KeyConditions conditions(ac, 0);
    ForgetFreeMemory();
    MadeParts made(*this, key);
    CreateRsaParts(Send(), Mode(), ref, CNSCardCreatePublicRSAModKey, modulus, modulusLength,
                   CNSCardCreatePublicRSAExpKey, exponent, exponentLength, conditions, made);
    made.Keep();
}

void CnsCardAPI::CreatePrivateRSAKey2(const IFID& key, const unsigned char* modulus,
                                      unsigned long modulusLength, const unsigned char*,
                                      unsigned long, const unsigned char* privateExponent,
                                      unsigned long privateExponentLength, const unsigned char*,
                                      unsigned long, const IIEFAccessCondition* ac, bool,
                                      const unsigned char*, unsigned long)
{
    NeedPointer(modulus);
    NeedPointer(privateExponent);
    if (modulusLength == 0 || privateExponentLength == 0)
        throw ckeArgumentsBad();
    NeedAtMost(modulusLength, kMaxModulus);
    NeedAtMost(privateExponentLength, kMaxModulus);
    const unsigned char ref = SelectKeyHolder(key);
    const KeyConditions conditions(ac, 1);
    ForgetFreeMemory();
    MadeParts made(*this, key);
    CreateRsaParts(Send(), Mode(), ref, CNSCardCreatePrivateRSAModKey, modulus, modulusLength,
                   CNSCardCreatePrivateRSAExpKey, privateExponent, privateExponentLength,
                   conditions, made);
    made.Keep();
}

void CnsCardAPI::CreatePrivateCRTRSAKey(const IFID& key, const unsigned char*, unsigned long,
                                        const unsigned char* modulus, unsigned long modulusLength,
                                        const unsigned char* pq, unsigned long pqLength,
                                        const unsigned char* crt, unsigned long crtLength,
                                        const unsigned char*, unsigned long,
                                        const IIEFAccessCondition* ac, bool)
{
    NeedPointer(modulus);
    NeedPointer(pq);
    NeedPointer(crt);
    // p and q of equal length; dP, dQ and qInv each as long as a prime.
    if (modulusLength == 0 || pqLength == 0 || pqLength % 2 || crtLength != pqLength / 2 * 3)
        throw ckeArgumentsBad();
    NeedAtMost(modulusLength, kMaxModulus);
    NeedAtMost(pqLength, kMaxModulus);
    const unsigned char ref = SelectKeyHolder(key);
    const KeyConditions conditions(ac, 1);
    ForgetFreeMemory();
    // The modulus, room for the exponent, then the CRT parts replace it.
    MadeParts made(*this, key);
    CreateRsaParts(Send(), Mode(), ref, CNSCardCreatePrivateRSAModKey, modulus, modulusLength,
                   CNSCardCreatePrivateRSAExpKey, nullptr, modulusLength, conditions, made);
    unsigned short sw = 0;
    Verdict(CNSCardChangePrivateRSAModKey2(
                Send(), Mode(), ref, const_cast<unsigned char*>(pq), unsigned(pqLength), nullptr,
                0, nullptr, 0, const_cast<unsigned char*>(crt), unsigned(crtLength), &sw),
            sw);
    made.Keep();
}

void CnsCardAPI::GenerateRSAKeyPair(const IFID& publicKey, const IFID& privateKey,
                                    unsigned long modulusLength, const unsigned char* exponent,
                                    unsigned long exponentLength, const unsigned char*,
                                    unsigned long, const IIEFAccessCondition* privateAc,
                                    const IIEFAccessCondition* publicAc)
{
    if (publicKey.GetKind() != IFID::BSOInCNSPathDF || privateKey.GetKind() != IFID::BSOInCNSPathDF)
        throw ckeFunctionFailed();
    NeedBuffer(exponent, exponentLength);
    NeedAtMost(exponentLength, kMaxExponent);
    if (modulusLength < 64 || modulusLength > kMaxModulus || modulusLength % 8)
        throw ckeKeySizeRange();
    static const unsigned char f4[3] = {0x01, 0x00, 0x01};
    if (exponentLength == 0) {
        exponent = f4;
        exponentLength = sizeof f4;
    }
    const unsigned char ref = SelectKeyHolder(privateKey);
    // The public half goes beside the private one when both live in the
    // same DF; a public key id of 0 asks for none.
    std::vector<uint16_t> privDir, pubDir;
    privateKey.DirPath(privDir);
    publicKey.DirPath(pubDir);
    const unsigned char pubRef =
        pubDir == privDir ? static_cast<unsigned char>(publicKey.Id() & 0xFF) : 0;

    const KeyConditions privateConditions(privateAc, 1);
    const KeyConditions publicConditions(publicAc, 0);
    const unsigned int n = unsigned(modulusLength);
    ForgetFreeMemory();
    MadeParts made(*this, privateKey);
    CreateRsaParts(Send(), Mode(), ref, CNSCardCreatePrivateRSAModKey, nullptr, n,
                   CNSCardCreatePrivateRSAExpKey, nullptr, n, privateConditions, made);
    if (pubRef)
        CreateRsaParts(Send(), Mode(), pubRef, CNSCardCreatePublicRSAModKey, nullptr, n,
                       CNSCardCreatePublicRSAExpKey, exponent, exponentLength, publicConditions, made);
    unsigned short sw = 0;
    const unsigned short parameters = static_cast<unsigned short>(((n * 8) & 0xFF00) | pubRef);
    Verdict(CNSCardGenerateRSAKeyPair(Send(), Mode(), ref, parameters,
                                      const_cast<unsigned char*>(exponent),
                                      unsigned(exponentLength), &sw),
            sw);
    made.Keep();
}

void CnsCardAPI::CreateHPKC(const IFID& file, unsigned int cacheCounter, const unsigned char* id,
                            unsigned long idLength, const unsigned char* label,
                            unsigned long labelLength, const unsigned char* modulus,
                            unsigned long modulusLength, const unsigned char* exponent,
                            unsigned long exponentLength, const IEFAccessCondition& ac, bool)
{
    const Bytes image = CompanionImage(file, cacheCounter, id, idLength, label, labelLength,
                                       modulus, modulusLength, exponent, exponentLength);
    // The records' length fields do not depend on the lengths: the room is
    // what the two values lack of their largest size.
    const unsigned long room = (storage::kDsKeyIdRoom - std::min(idLength, storage::kDsKeyIdRoom)) +
                               (storage::kDsKeyLabelRoom - std::min(labelLength, storage::kDsKeyLabelRoom));
    CreateBinary(file, static_cast<unsigned short>(image.size() + room), ac);
    UpdateBinary(file, 0, static_cast<unsigned short>(image.size()), image.data(), false);
}

void CnsCardAPI::UpdateHPKCAtomically(const IFID& file, unsigned int cacheCounter,
                                      const unsigned char* id, unsigned long idLength,
                                      const unsigned char* label, unsigned long labelLength,
                                      const unsigned char* modulus, unsigned long modulusLength,
                                      const unsigned char* exponent, unsigned long exponentLength,
                                      const IEFAccessCondition*, bool)
{
    Bytes image = CompanionImage(file, cacheCounter, id, idLength, label, labelLength, modulus,
                                 modulusLength, exponent, exponentLength);
    const unsigned long size = GetFileSize(file);
    if (image.size() > size)
        throw ckeDeviceMemory();  // the file keeps its size: no room for this image
    image.resize(size, 0);
    UpdateBinaryAtomically(file, 0, static_cast<unsigned short>(size), image.data());
}
