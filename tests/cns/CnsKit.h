// A CNS token as the token library makes it, over the module's own talker
// and a simulated card in the reader (a freshly personalised CNS card
// unless asked otherwise), a slot of this process's own reader and the
// handle registry the token registers its objects with.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cardsim/Card.h"
#include "cardsim/CnsContent.h"
#include "cardsim/InProcessTalker.h"
#include "cns/CnsToken.h"
#include "cns/TokenLibrary.h"
#include "objects/PKCSObject.h"
#include "platform/ckExcept.h"
#include "platform/cryptoki.h"
#include "tests/support/CodeOf.h"
#include "tests/support/Scopes.h"
#include "tests/support/TokenDouble.h"

namespace CnsTest {

// The module's function list, as C_GetFunctionList hands it out.
inline CK_FUNCTION_LIST* Module()
{
    CK_FUNCTION_LIST* list = nullptr;
    C_GetFunctionList(&list);
    return list;
}

// A slot whose reader name is this process's own (so that test processes
// running side by side never share a token shared area) unless named.
using KitSlot = TestSupport::DoubleSlot;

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
        talker = TestSupport::TokenKit::NewTalker(card);
    }
    ~CnsKit() { token.reset(); }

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
