// The CNS token's part in writing objects: its overrides of creation,
// deletion and key-pair generation (all objects go the generic way), and
// the mechanisms the card offers for making keys.
#include <iterator>
#include <memory>
#include <vector>

#include "cns/CnsToken.h"
#include "objects/PKCSObject.h"
#include "platform/ckExcept.h"
#include "token/api/TokenTransaction.h"

namespace {

struct MechanismRow {
    CK_MECHANISM_TYPE type;
    CK_ULONG minSize;
    CK_ULONG maxSize;  // 0: the card's largest RSA modulus
    CK_FLAGS flags;
};

// Key sizes: RSA in bits, AES in bytes, DES fixed (as its key length).
constexpr MechanismRow kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 0, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_DES_KEY_GEN, 8, 8, CKF_HW | CKF_GENERATE},
    {CKM_DES2_KEY_GEN, 16, 16, CKF_HW | CKF_GENERATE},
    {CKM_DES3_KEY_GEN, 24, 24, CKF_HW | CKF_GENERATE},
    {CKM_AES_KEY_GEN, 16, 32, CKF_HW | CKF_GENERATE},
};

}  // namespace

void CCnsToken::CreateObject(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, ObjectType_t type,
                             IPKCSObject* object, unsigned char* pData, unsigned long dataLen)
{
    CBaseToken::CreateObject(hMapFile, factory, type, object, pData, dataLen);
}

void CCnsToken::DeleteObject(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, IPKCSObject* object)
{
    CBaseToken::DeleteObject(hMapFile, factory, object);
}

void CCnsToken::DeleteKeyQuietly(ObjectType_t type, const BaseObjectId& id, unsigned char keyReference) noexcept
{
    // An RSA key lies on the card in two security objects: the modulus
    // under the key's reference and the exponent under the next class. Both
    // go, or a new key under the same reference would find one in the way.
    CBaseToken::DeleteKeyQuietly(type, id, keyReference);
    if (type != PublicKeyObject && type != PrivateKeyObject)
        return;
    try {
        std::unique_ptr<IFID> key(GetFIDFromObjectId(id, keyReference, true));
        std::vector<uint16_t> dir;
        key->DirPath(dir);
        BSOInCNSPathDFFID exponentPart(dir, static_cast<unsigned short>(0x2100 | (key->Id() & 0xFF)));
        m_api->DeleteFile(exponentPart);
    } catch (...) {
    }
}

void CCnsToken::GenerateKeyPairObjects(CK_OBJECT_HANDLE hMapFile, IObjectFactory& factory, IPKCSObject* publicKey,
                                       IPKCSObject* privateKey, unsigned char* pData, unsigned long dataLen)
{
    CBaseToken::GenerateKeyPairObjects(hMapFile, factory, publicKey, privateKey, pData, dataLen);
}

void CCnsToken::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count)
{
    if (count == nullptr)
        throw ckeArgumentsBad();
    const CK_ULONG n = std::size(kMechanisms);
    if (list == nullptr) {
        *count = n;
        return;
    }
    if (*count < n) {
        *count = n;
        throw ckeBufferTooSmall();
    }
    for (CK_ULONG i = 0; i < n; ++i)
        list[i] = kMechanisms[i].type;
    *count = n;
}

void CCnsToken::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info)
{
    if (info == nullptr)
        throw ckeArgumentsBad();
    for (const MechanismRow& row : kMechanisms) {
        if (row.type != type)
            continue;
        CK_ULONG maxSize = row.maxSize;
        if (maxSize == 0) {
            CTokenTransaction transaction(*this, nullptr, false);
            maxSize = m_api->GetMaxRSAPublicKeySizeInBits();
            transaction.End();
        }
        info->ulMinKeySize = row.minSize;
        info->ulMaxKeySize = maxSize;
        info->flags = row.flags;
        return;
    }
    throw ckeMechanismInvalid();
}
