// The container map object's handle as a search finds it (0: none), for tests and benchmarks.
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
