// A fresh module's cold and warm listing (class, label, id) of the demonstration card in card commands; for bench_cns.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cardsim/CnsContent.h"
#include "cardsim/SimulatedPcsc.h"
#include "cardsim/demo/DemoContent.h"
#include "cryptoki/module/QorPkcs11Ext.h"

namespace CnsTest {

struct ListingCounts {
    unsigned long objects = 0, cold = 0, coldChecks = 0, warm = 0, warmChecks = 0;  // checks: looks at the counter
    double coldMs = 0;                           // the cold login and listing
    std::vector<CardSim::Bytes> coldCommands;    // as the card received them
    // One SELECT and one READ BINARY per object file, and the login's two commands.
    unsigned long Minimum() const { return 2 * objects + 2; }
};

namespace Listing {

inline void Check(CK_RV rv, const char* step)
{
    if (rv != CKR_OK) throw std::runtime_error(std::string(step) + " answered " + std::to_string(rv));
}

// C_Finalize however the listing ends.
struct Finalizer { ~Finalizer() { C_Finalize(nullptr); } };

// A reader name no earlier module of this process met (so nothing of the card is known).
inline std::string Reader()
{
    static unsigned made = 0;
    return "QOR listing " + std::to_string(getpid()) + "." + std::to_string(++made);
}

// C_Initialize, a session on the only slot, the user logged in; the card's counters cleared as the login starts.
inline CK_SESSION_HANDLE Open(CardSim::Card& card, std::chrono::steady_clock::time_point* login = nullptr)
{
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_SESSION_HANDLE s = 0;
    std::string pin = CardSim::CnsCard::UserPinValue;
    Check(C_Initialize(nullptr), "C_Initialize");
    Check(C_GetSlotList(CK_TRUE, &slot, &count), "C_GetSlotList");
    Check(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), "C_OpenSession");
    card.clearCommandLog();
    card.resetCounters();
    if (login != nullptr) *login = std::chrono::steady_clock::now();
    Check(C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()), "C_Login");
    return s;
}

// The commands that looked at the counter: the read of PIN freshness and counter together and its SELECT.
inline unsigned long CheckCommands(const CardSim::Card& card)
{
    unsigned long n = 0;
    for (const CardSim::LoggedCommand& c : card.commandLog()) {
        const CardSim::Bytes& a = c.plain;
        n += (a.size() == 5 || a.size() == 7) && a[1] == 0xB0 && a[2] == 0 && a[3] == 3 && a.back() == 5 ? 2 : 0;
    }
    return n;
}

// Finds every object and reads three attributes of each; answers the number found.
inline unsigned long ListAll(CK_SESSION_HANDLE s)
{
    CK_OBJECT_HANDLE handles[128];
    CK_ULONG n = 0;
    Check(C_FindObjectsInit(s, nullptr, 0), "C_FindObjectsInit");
    Check(C_FindObjects(s, handles, 128, &n), "C_FindObjects");
    Check(C_FindObjectsFinal(s), "C_FindObjectsFinal");
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_OBJECT_CLASS cls = 0;
        unsigned char label[128], id[128];
        CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label}, {CKA_ID, id, sizeof id}};
        if (const CK_RV rv = C_GetAttributeValue(s, handles[i], a, 3); rv != CKR_ATTRIBUTE_TYPE_INVALID)
            Check(rv, "C_GetAttributeValue");
    }
    return n;
}

}  // namespace Listing

// The demonstration card (a 1024-bit key) with n public data objects of 500 bytes written through the module.
inline void MakeListingCard(CardSim::Card& card, unsigned n)
{
    DemoContent::Build(card, 1024);
    CardSim::InProcessReader reader(card, Listing::Reader());
    std::vector<unsigned char> value(500, 0x5A);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    Listing::Finalizer finalize;
    const CK_SESSION_HANDLE s = Listing::Open(card);
    for (unsigned i = 0; i < n; ++i) {
        std::string label = "object " + std::to_string(i);
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &no, 1},
                            {CKA_LABEL, &label[0], label.size()}, {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE h = 0;
        Listing::Check(C_CreateObject(s, t, 5, &h), "C_CreateObject");
    }
}

// memoryCounter: C_StartUsingMemoryCacheCounter before the warm listing; no ownReader: the card where PC/SC has it.
inline ListingCounts CountListing(CardSim::Card& card, bool memoryCounter = false, bool ownReader = true)
{
    ListingCounts out;
    std::unique_ptr<CardSim::InProcessReader> reader;
    if (ownReader) reader.reset(new CardSim::InProcessReader(card, Listing::Reader()));
    Listing::Finalizer finalize;
    std::chrono::steady_clock::time_point start;
    const CK_SESSION_HANDLE s = Listing::Open(card, &start);
    out.objects = Listing::ListAll(s);
    out.coldMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    out.cold = card.commandCount();
    out.coldChecks = Listing::CheckCommands(card);
    for (const CardSim::LoggedCommand& c : card.commandLog()) out.coldCommands.push_back(c.raw);
    if (memoryCounter) Listing::Check(C_StartUsingMemoryCacheCounter(s), "C_StartUsingMemoryCacheCounter");
    card.clearCommandLog();
    card.resetCounters();
    Listing::ListAll(s);
    out.warm = card.commandCount();
    out.warmChecks = Listing::CheckCommands(card);
    return out;
}

}  // namespace CnsTest
