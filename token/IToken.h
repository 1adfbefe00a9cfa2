// The token interface that the Cryptoki layer, the objects and the
// cryptographic operations call. Its card-file-system side is IFileSystem.
#pragma once

#include "token/IFileSystem.h"

class IToken : public IFileSystem {
public:
    ~IToken() override {}
};
