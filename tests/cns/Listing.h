// A client's listing of the demonstration card holding n public data objects
// of 500 bytes, counted in card commands: a fresh module logs in, finds every
// object and reads CKA_CLASS, CKA_LABEL and CKA_ID of each (cold), then finds
// and reads them again (warm). Shared by the cns tests and bench_cns.
#pragma once

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "cardsim/Card.h"
#include "cardsim/CnsContent.h"
#include "cardsim/SimulatedPcsc.h"
#include "cardsim/demo/DemoContent.h"
#include "cryptoki/module/QorPkcs11Ext.h"
#include "platform/cryptoki.h"

namespace CnsTest {

struct ListingCounts {
    unsigned long objects = 0;  // found by the cold listing
    unsigned long cold = 0, coldChecks = 0;  // commands, and those of them that looked at the counter
    unsigned long warm = 0, warmChecks = 0;
    unsigned long calls = 0;  // Cryptoki calls of the warm listing
    double coldMs = 0;  // wall time of the cold login and listing
    std::vector<CardSim::Bytes> coldCommands;  // as the card received them
    // One SELECT and one READ BINARY per object file, and the login's two commands.
    unsigned long Minimum() const { return 2 * objects + 2; }
};

namespace Listing {

inline void Check(CK_RV rv, const char* step)
{
    if (rv != CKR_OK)
        throw std::runtime_error(std::string(step) + " answered " + std::to_string(rv));
}

inline std::string Reader(const char* what)
{
    static unsigned made = 0;
    return std::string("QOR listing ") + what + " " + std::to_string(getpid()) + "." + std::to_string(++made);
}

// C_Initialize and a session on the only slot (the user logged in when asked).
inline CK_SESSION_HANDLE Open(bool login)
{
    Check(C_Initialize(nullptr), "C_Initialize");
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_SESSION_HANDLE s = 0;
    Check(C_GetSlotList(CK_TRUE, &slot, &count), "C_GetSlotList");
    Check(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), "C_OpenSession");
    if (login) {
        std::string pin = CardSim::CnsCard::UserPinValue;
        Check(C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()), "C_Login");
    }
    return s;
}

// The commands among the card's log that looked at the counter: the read of
// PIN freshness and counter together (offset 3, 5 bytes) and its SELECT.
inline unsigned long CheckCommands(const CardSim::Card& card)
{
    unsigned long n = 0;
    for (const CardSim::LoggedCommand& c : card.commandLog()) {
        const CardSim::Bytes& a = c.plain;
        if ((a.size() == 5 || a.size() == 7) && a[1] == 0xB0 && a[2] == 0 && a[3] == 3 && a.back() == 5)
            n += 2;
    }
    return n;
}

// Finds every object and reads three attributes of each; answers the calls made.
inline unsigned long ListAll(CK_SESSION_HANDLE s, unsigned long& found)
{
    Check(C_FindObjectsInit(s, nullptr, 0), "C_FindObjectsInit");
    CK_OBJECT_HANDLE handles[128];
    CK_ULONG n = 0;
    Check(C_FindObjects(s, handles, 128, &n), "C_FindObjects");
    Check(C_FindObjectsFinal(s), "C_FindObjectsFinal");
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_OBJECT_CLASS cls = 0;
        unsigned char label[128], id[128];
        CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label}, {CKA_ID, id, sizeof id}};
        const CK_RV rv = C_GetAttributeValue(s, handles[i], a, 3);
        if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID)
            Check(rv, "C_GetAttributeValue");
    }
    found = n;
    return 3 + n;
}

}  // namespace Listing

// The demonstration card (a 1024-bit key) with n public data objects of 500
// bytes written through the module, the user logged in.
inline void MakeListingCard(CardSim::Card& card, unsigned n)
{
    DemoContent::Build(card, 1024);
    CardSim::InProcessReader reader(card, Listing::Reader("writer"));
    try {
        const CK_SESSION_HANDLE s = Listing::Open(true);
        std::vector<unsigned char> value(500, 0x5A);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        for (unsigned i = 0; i < n; ++i) {
            std::string label = "object " + std::to_string(i);
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &no, 1},
                                {CKA_LABEL, &label[0], label.size()},
                                {CKA_VALUE, value.data(), value.size()}};
            CK_OBJECT_HANDLE h = 0;
            Listing::Check(C_CreateObject(s, t, 5, &h), "C_CreateObject");
        }
    } catch (...) {
        C_Finalize(nullptr);
        throw;
    }
    C_Finalize(nullptr);
}

// The cold and the warm listing of a fresh module on a reader of its own
// (nothing of the card known in this process or the user's shared area);
// with memoryCounter the warm one runs after C_StartUsingMemoryCacheCounter.
// Without ownReader the module finds the card where PC/SC shows it.
inline ListingCounts CountListing(CardSim::Card& card, bool memoryCounter = false, bool ownReader = true)
{
    ListingCounts out;
    std::unique_ptr<CardSim::InProcessReader> reader;
    if (ownReader)
        reader.reset(new CardSim::InProcessReader(card, Listing::Reader("client")));
    try {
        card.clearCommandLog();
        card.resetCounters();
        const CK_SESSION_HANDLE s = Listing::Open(false);
        card.clearCommandLog();
        card.resetCounters();
        std::string pin = CardSim::CnsCard::UserPinValue;
        const auto start = std::chrono::steady_clock::now();
        Listing::Check(C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()), "C_Login");
        Listing::ListAll(s, out.objects);
        out.coldMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        out.cold = card.commandCount();
        for (const CardSim::LoggedCommand& c : card.commandLog())
            out.coldCommands.push_back(c.raw);
        out.coldChecks = Listing::CheckCommands(card);
        if (memoryCounter)
            Listing::Check(C_StartUsingMemoryCacheCounter(s), "C_StartUsingMemoryCacheCounter");
        card.clearCommandLog();
        card.resetCounters();
        unsigned long again = 0;
        out.calls = Listing::ListAll(s, again);
        out.warm = card.commandCount();
        out.warmChecks = Listing::CheckCommands(card);
    } catch (...) {
        C_Finalize(nullptr);
        throw;
    }
    C_Finalize(nullptr);
    return out;
}

}  // namespace CnsTest
