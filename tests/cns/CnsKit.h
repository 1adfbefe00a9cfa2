// A CNS token over the module's own talker and the simulated PC/SC, with a
// simulated card in the reader (a freshly personalised CNS card unless
// asked otherwise), a test slot and the handle registry the token
// registers its objects with.
#pragma once

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cardsim/Card.h"
#include "cardsim/CnsContent.h"
#include "cardsim/InProcessTalker.h"
#include "cns/CnsToken.h"
#include "cns/TokenLibrary.h"
#include "cryptoki/handles/SuperCollection.h"
#include "platform/IpcKey.h"
#include "platform/ckExcept.h"
#include "platform/cryptoki.h"
#include "objects/PKCSObject.h"
#include "token/storage/SharedLayout.h"
#include "tests/support/TestToken.h"
#include "tests/support/CodeOf.h"
#include "tests/support/Scopes.h"

namespace CnsTest {

// The module's function list, as C_GetFunctionList hands it out.
inline CK_FUNCTION_LIST* Module()
{
    CK_FUNCTION_LIST* list = nullptr;
    C_GetFunctionList(&list);
    return list;
}

// A slot whose reader name is this process's own, so that test processes
// running side by side never share a token shared area.
class KitSlot : public TestSupport::TestSlot {
public:
    // name: the reader name the processes of one test share (empty: this
    // process's own).
    explicit KitSlot(const std::string& name = "")
        : m_name(name.empty() ? "QOR_CNS_Test_" + std::to_string(getpid()) : name), m_own(name.empty())
    {
    }
    ~KitSlot() override
    {
        // The shared area's lock and key files outlive the area itself.
        // Another slot of the same reader may have removed them already.
        // A reader named by the test may be in use by its other processes:
        // the test cleans up after them.
        if (!m_own)
            return;
        const std::string name = std::string(storage::kSharedAreaTag) + m_name;
        try {
            qor_platform_detail::RemoveUsersIpc(name, true);
            qor_platform_detail::RemoveUsersIpc(name, false);
        } catch (...) {
        }
    }
    const char* ReaderName() const override { return m_name.c_str(); }

private:
    std::string m_name;
    bool m_own;
};

class CnsKit {
public:
    enum class Content { Personalised, Blank, Demo, Test };

    explicit CnsKit(Content content = Content::Personalised, const std::string& readerName = "")
        : slot(readerName)
    {
        if (content == Content::Personalised)
            card.loadPersonalisedContent();
        else if (content == Content::Blank)
            card.loadBlankContent();
        else if (content == Content::Demo)
            card.loadDemoContent(1024);
        talker = std::make_unique<CardSim::InProcessTalker>(card);
        char name[] = "QOR Simulated Reader 00";
        talker->setReaderName(name);
        talker->open(2, 1, 1);
    }
    ~CnsKit()
    {
        token.reset();
        talker.reset();
    }

    void* Talker() { return static_cast<CNSLib::IApduTalker*>(talker.get()); }

    // The token as the slot gets it; fails the test when none is made.
    CCnsToken& Build()
    {
        IToken* t = nullptr;
        try {
            t = CnsTokenLibrary::GetLibToken(slot, Talker());
        } catch (const ckExcept& e) {
            ADD_FAILURE() << "token not built: CK_RV 0x" << std::hex << e.code();
            throw;
        }
        token.reset(dynamic_cast<CCnsToken*>(t));
        EXPECT_NE(nullptr, token);
        if (token == nullptr)
            throw std::runtime_error("no CNS token");
        card.clearCommandLog();
        return *token;
    }

    // Commands the card received since the last call.
    size_t TakeCommands()
    {
        const size_t n = card.commandLog().size();
        card.clearCommandLog();
        return n;
    }

    TestSupport::RegistryScope registry;
    CardSim::Card card;
    std::unique_ptr<CardSim::InProcessTalker> talker;
    KitSlot slot;
    std::unique_ptr<CCnsToken> token;
};

// The CK_RV a call throws (CKR_OK when it returns).
using TestSupport::Rv;

using Bytes = std::vector<unsigned char>;

// The value of an attribute as bytes (empty when missing).
inline Bytes ValueOf(const IPKCSObject& object, CK_ATTRIBUTE_TYPE type)
{
    const CAttribute* attr = object.GetAttribute(type);
    if (attr == nullptr || attr->pValue == nullptr)
        return {};
    const unsigned char* p = static_cast<const unsigned char*>(attr->pValue);
    return Bytes(p, p + attr->ulValueLen);
}

inline Bytes BytesOf(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

inline std::string TextOf(const IPKCSObject& object, CK_ATTRIBUTE_TYPE type)
{
    const Bytes b = ValueOf(object, type);
    return std::string(b.begin(), b.end());
}

}  // namespace CnsTest
