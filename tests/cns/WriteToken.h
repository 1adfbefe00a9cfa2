// A CNS token whose user counts as logged in the way the card sees it:
// each token transaction that presents credentials verifies the user PIN;
// no key name makes a DS key. For the write benchmarks, over any talker;
// the container map's handle for them and the write tests.
#pragma once

#include <string>
#include <vector>

#include "cardsim/CnsContent.h"
#include "cns/CnsToken.h"
#include "cns/layout/CnsLayout.h"
#include "objects/PKCSObject.h"
#include "platform/ckExcept.h"
#include "token/api/TokenTransaction.h"

namespace CnsTest {

class WriteToken : public CCnsToken {
public:
    WriteToken(ISlot& slot, void* talker) : CCnsToken(slot, talker) { CheckValidity(); }
    void LogIn() { m_loginUser = kLoginUser; }
    void VerifyToken() override
    {
        const std::string pin = CardSim::CnsCard::UserPinValue;
        Api().VerifyPIN(BSOInCNSPathDFFID(std::vector<uint16_t>{CnsLayout::kTokenDF}, CnsLayout::kUserPin),
                        reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
    }
    bool DsPrefixMatch(const CK_ATTRIBUTE*, const CK_ATTRIBUTE*) override { return false; }
};

// The container map object as a search finds it: loaded into the token's
// collection and answered by handle; 0 when the card has none.
inline CK_OBJECT_HANDLE MapHandle(CCnsToken& token)
{
    CTokenTransaction transaction(token, nullptr, true);
    std::vector<IObjectId*> ids;
    token.GetObjectIds(IFileSystem::DataObject, ids, IObjectId::ScopeVeltra);
    CK_OBJECT_HANDLE handle = 0;
    for (IObjectId* id : ids) {
        if (handle == 0 && token.IsMapfile(*id)) {
            CPKCSObject* map = nullptr;
            CPKCSObject::CreateExistingObject(&token, &map, IFileSystem::DataObject, *id, 0, true);
            handle = map->GetHandle();
        }
        delete id;
    }
    transaction.End();
    return handle;
}

}  // namespace CnsTest
