// The token's container map over the card (see MapFile.h).
#include "token/MapFile.h"

#include <memory>

#include "platform/ckExcept.h"
#include "token/BaseToken.h"

CMapFile::CMapFile(CBaseToken* token) : m_token(token) {}

CMapFile::~CMapFile() = default;

bool CMapFile::FidExists(const IFID& fid) const
{
    try {
        ICardAPI* api = m_token ? m_token->CardAPI() : nullptr;
        if (api == nullptr)
            return false;
        api->SelectEF(fid);
        return true;
    } catch (...) {
        return false;
    }
}

bool CMapFile::FidExists(unsigned short fid) const
{
    try {
        const bool certificate = (fid & 0x0F00) == 0x0400;
        std::unique_ptr<IFID> file(EntryToPathFID(fid & 0x1F, (fid & 0x20) == 0, certificate, (fid & 0x8000) != 0));
        return file && FidExists(*file);
    } catch (...) {
        return false;
    }
}

CCnsMapFile::CCnsMapFile(CBaseToken* token) : CMapFile(token) {}

CCnsMapFile::~CCnsMapFile() = default;

IFID* CCnsMapFile::EntryToPathFID(int entry, bool exchange, bool certificate, bool protectedDir) const
{
    if (m_token == nullptr)
        throw ckeGeneralError();
    const unsigned short fid = EntryToFID(entry, exchange, certificate, protectedDir);
    // The card-specific token knows the directory of each scope: a
    // certificate is public (protected when its identifier says so), a key
    // private.
    return m_token->GetGeneralFID(!certificate, fid, nullptr);
}
