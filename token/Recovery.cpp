// Completing a rewrite that a crash interrupted. A large object file is
// rewritten through its scope's backup file: the new image is saved there,
// marked complete, and only then is the object file replaced. Whoever next
// starts an update, or finds an object file that is not what its header
// says, finishes the job from the backup or, when the backup cannot be
// trusted, throws the backup away and keeps the object file as it is.
#include <memory>
#include <vector>

#include "objects/PKCSObject.h"
#include "platform/ckExcept.h"
#include "token/BaseToken.h"
#include "token/api/ISharedMemory.h"
#include "token/api/ISlot.h"
#include "token/storage/BackupFile.h"

unsigned long CBaseToken::BeginObjectUpdating(IPKCSObject* object, bool)
{
    if (object == nullptr)
        throw ckeGeneralError();
    if (object->IsVeltraProtected()) {
        ISharedMemory& segment = m_slot.SharedMemory();
        segment.LockSM();
        RecoverVeltraObjectUpdating();
        segment.UnlockSM();
    } else if (object->IsPrivate()) {
        RecoverPrivateObjectUpdating();
    } else {
        RecoverPublicObjectUpdating();
    }
    return 0;
}

void CBaseToken::EndObjectUpdating(IPKCSObject*, bool, unsigned short) {}

namespace {

void DeleteQuietly(ICardAPI& api, const IFID& file)
{
    try {
        api.DeleteFile(file);
    } catch (...) {
    }
}

}  // namespace

void CBaseToken::RecoverObjectUpdating(bool isPrivate, IEFAccessCondition::ETypes /* the directory decides */)
{
    try {
        if (m_cardAPI == nullptr)
            return;
        ICardAPI& api = *m_cardAPI;
        std::unique_ptr<IFID> backup(GetGeneralFID(isPrivate, GetBackupId(nullptr), nullptr));
        unsigned char head[storage::kBackupJudgeBytes] = {};
        unsigned short headLength = sizeof(head);
        api.ReadBinary(*backup, 0, &headLength, head);  // no backup file: nothing to finish
        const unsigned long size = headLength != 0 && head[0] != 0 ? api.GetFileSize(*backup) : 0;
        const storage::BackupInfo info = storage::JudgeBackup(head, headLength, size);
        if (info.verdict != storage::BackupVerdict::Replace) {
            // Never completed, or not a backup to trust: it goes, the
            // object file stays as it is.
            api.DeleteFile(*backup);
            return;
        }
        // A secret key's image may hold its value: it goes enciphered.
        IBaseCardAPI::CSecureMessaging sm(api, (info.fileId & 0x7F00) == SecretKeyObject);
        // The whole image is read before anything is deleted: a backup that
        // cannot give all of it is not used.
        std::vector<unsigned char> image(info.imageLength);
        unsigned short imageLength = static_cast<unsigned short>(image.size());
        api.ReadBinary(*backup, storage::kBackupHeaderSize, &imageLength, image.data());
        if (imageLength != info.imageLength) {
            api.DeleteFile(*backup);
            return;
        }
        const unsigned char* name =
            info.name.empty() ? nullptr : reinterpret_cast<const unsigned char*>(info.name.c_str());
        std::unique_ptr<IFID> object(GetGeneralFID(isPrivate, info.fileId, name));
        DeleteQuietly(api, *object);
        std::unique_ptr<IEFAccessCondition> ac(GetFileAc(*object));
        api.CreateBinary(*object, imageLength, *ac);
        api.UpdateBinary(*object, 0, imageLength, image.data(), false);
        api.DeleteFile(*backup);
    } catch (...) {
    }
}

void CBaseToken::RecoverPrivateObjectUpdating()
{
    RecoverObjectUpdating(true, IEFAccessCondition::Type2);
}

void CBaseToken::RecoverPublicObjectUpdating()
{
    RecoverObjectUpdating(false, IEFAccessCondition::Type2);
}

void CBaseToken::RecoverVeltraObjectUpdating()
{
    RecoverObjectUpdating(false, IEFAccessCondition::Type3);
}

bool CBaseToken::RecoverOnFirstAccess(bool isPrivate)
{
    // The backup and the object files it mends change under the user's PIN
    // alone: before the user logs in, the directory waits for that.
    if (m_cardAPI == nullptr || (m_loginUser != kLoginUser && !m_loginVerifying))
        return false;
    // A transaction that has not presented the PIN looks first, without it:
    // the PIN goes to the card only when there is something to mend.
    const bool present = !m_credentialsPresented && !m_tokenVerified && !m_loginVerifying;
    if (present) {
        try {
            std::unique_ptr<IFID> backup(GetGeneralFID(isPrivate, GetBackupId(nullptr), nullptr));
            unsigned char head = 0;
            unsigned short length = 1;
            m_cardAPI->ReadBinary(*backup, 0, &length, &head);
        } catch (const ckExcept&) {
            return true;  // no backup file: nothing left half done
        }
        VerifyTheToken();
    }
    if (isPrivate)
        RecoverPrivateObjectUpdating();
    else
        RecoverPublicObjectUpdating();
    if (present) {
        try {
            UnverifyTheToken();
        } catch (...) {
        }
    }
    return true;
}
