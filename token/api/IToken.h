// The token interface that the Cryptoki frame, the objects and the
// cryptographic operations call. Its first base is the token lock, its
// second the card-file-system side (IFileSystem). Every operation is pure.
#pragma once

#include "cryptoki/handles/HandleCollection.h"
#include "platform/Lockable.h"
#include "token/api/IFileSystem.h"
#include "token/api/ObjectId.h"

class IBaseCardAPI;
class ISlot;

class IToken : public CLockable, public IFileSystem {
public:
    // Login user values.
    enum : unsigned long { kLoginSO = 0, kLoginUser = 1, kLoginNobody = 3 };

    ~IToken() override {}

    // The token's open sessions and the token objects made for it; the
    // object collection is registered with the super collection for the
    // token's whole life. Where both are taken, sessions first, then
    // objects, then the token lock.
    virtual CHandleCollection& SessionCollection() = 0;
    virtual CHandleCollection& ObjectCollection() = 0;
    virtual ISlot& Slot() = 0;

    virtual IBaseCardAPI* GetCardAPI() = 0;
    // Deletes the token objects whose valid flag is clear.
    virtual void DestroyInvalidObjects() = 0;
    // Deletes every session and token-object handle and logs out; the
    // caller holds both collections exclusively and the token lock. Answers
    // the login user that was in force.
    virtual unsigned long InvalidateAllHandles() = 0;
    virtual unsigned long LoginUser() const = 0;
    virtual bool Valid() const = 0;

    // A token transaction: the token lock and a card transaction, with the
    // kept credentials presented again when presentCredentials is set and
    // somebody is logged in. Every BeginTransaction that returns is paired
    // with one EndTransaction; one that throws has taken nothing.
    virtual bool BeginTransaction(IPKCSObject* object, bool presentCredentials, bool checkPinExpiry) = 0;
    virtual void EndTransaction(IPKCSObject* object, bool clearPinStatus) = 0;
    virtual void AbortTransaction() = 0;
    virtual void SetReaderAsDisconnected() = 0;

    // Opens a session on this token: sets its token and info and adds it to
    // the session collection, which gives it its handle. The collection owns
    // the session from the call on (it is deleted when adding fails).
    virtual void AddSession(ISession* session, CK_FLAGS flags) = 0;
    // Gives back the caller's reference on session, then removes and deletes
    // it (the last session with somebody logged in drops every handle).
    virtual void CloseSession(ISession* session, CK_SESSION_HANDLE handle) = 0;

    // Asked of the identifier unless a token knows better.
    virtual bool IsPrivateId(IObjectId* id) { return id != nullptr && id->IsPrivate(); }
    // The object's image was read at login: making it needs no credentials.
    virtual bool HasImageFromLogin(IObjectId*) { return false; }
    virtual bool IsPublicId(IObjectId* id) { return id != nullptr && id->IsPublic(); }
    virtual bool IsVeltraId(IObjectId* id) { return id != nullptr && id->IsVeltra(); }
    virtual bool IsDSId(IObjectId* id) { return id != nullptr && id->IsDS(); }
    // Re-presenting the login and the signature PIN: nothing by default.
    virtual void VerifyTheToken() {}
    virtual void UnverifyTheToken() {}
    virtual void VerifySignaturePin() = 0;
    virtual void ClearSignaturePin() = 0;
    // The token's one signing operation: nothing to reserve by default.
    virtual void SignInit() {}
    virtual void SignFinish() {}
};
