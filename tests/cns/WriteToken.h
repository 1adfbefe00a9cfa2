// The container map object as a search finds it, for the write tests and
// benchmarks: loaded into the token's collection and answered by handle; 0
// when the card has none.
#pragma once

#include <vector>

#include "cns/CnsToken.h"
#include "objects/PKCSObject.h"
#include "token/api/TokenTransaction.h"

namespace CnsTest {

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
