// Card replies and card states that would otherwise escape as a foreign
// exception or leave a directory stuck: each is a ckExcept, or settled.
#include "CardApiKit.h"

namespace CardApiTest {
namespace {

const CnsLayout::Path kPrivate{CnsLayout::kTokenDF, CnsLayout::kPrivateDF};

// A SELECT answered 9000 without control information.
TEST(Mends, UnrecognisedControlInformationIsADeviceError)
{
    // Each row is one call that has to SELECT a file or PIN on the card before it can answer.
    ApiKit k;
    const struct {
        const char* what;
        std::function<void()> call;
    } rows[] = {
        {"GetFileSize", [&] { k.api->GetFileSize(ApiKit::RoleFile(6)); }},
        {"ReadBinary",
         [&] {
             unsigned char b[8];
             unsigned short n = 8;
             k.api->ReadBinary(ApiKit::RoleFile(6), 0, &n, b);
         }},
        {"GetFreeContigMemory", [&] { k.api->GetFreeContigMemory(); }},
        {"CanBeUnlocked", [&] { k.api->CanBeUnlocked(ApiKit::UserPin()); }},
    };
    unsigned char b[8];
    unsigned short n = 8;
    // This read comes before the loop, so that the faults injected below meet each row's own
    // SELECT.
    k.api->ReadBinary(ApiKit::RoleFile(6), 0, &n, b);  // the DF's journal looked at once
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Clearing first keeps a fault a row left unused from reaching the next row.
        k.card.clearFaults();
        // The next SELECT (INS A4) is answered 9000 with no control information.
        k.card.injectFault(CardSim::Fault::statusWord(0x9000, 0xA4));
        if (std::string(r.what) == "CanBeUnlocked")  // its DF first, then the PIN
            k.card.injectFault(CardSim::Fault::statusWord(0x9000, 0xA4));
        EXPECT_EQ(CKR_DEVICE_ERROR, Rv(r.call));
    }
}

TEST(Mends, AnAtomicRewritePastTheEndIsRefusedBeforeTheSwitch)
{
    ApiKit k(CardSim::Personality::shortOnly());
    // 300 bytes sit on the card, and the rewrite below asks for 400 from offset 0.
    const Bytes old = Pattern(300, 1);
    k.card.withState([&](CardSim::CardState& s) { s.find(kPrivate)->addEF(0x0408, old); });
    k.verifyUser();
    k.take();
    const Bytes fresh = Pattern(400, 2);
    const FidInCNSPathDFFID file(kPrivate, 0x0408);
    EXPECT_EQ(CKR_DATA_LEN_RANGE,
              Rv([&] { k.api->UpdateBinaryAtomically(file, 0, 400, fresh.data()); }));
    // No UPDATE BINARY (D6) went out, so the refusal came before any write.
    EXPECT_EQ(k.count(0xD6), 0u);
    // After reconnecting, the file still holds its old 300 bytes.
    k.connect();
    Bytes out(300);
    unsigned short n = 300;
    k.api->ReadBinary(file, 0, &n, out.data());
    EXPECT_EQ(out, old);
}

TEST(Mends, AJournalWhoseFileIsGoneIsSettled)
{
    // 0x0409 is the file being rewritten, and 0x040A is a neighbour whose bytes must survive.
    ApiKit k(CardSim::Personality::shortOnly());
    k.card.withState([&](CardSim::CardState& s) {
        s.find(kPrivate)->addEF(0x0409, Pattern(600, 1));
        s.find(kPrivate)->addEF(0x040A, Pattern(10, 2));
    });
    k.verifyUser();
    const Bytes fresh = Pattern(600, 3);
    const FidInCNSPathDFFID file(kPrivate, 0x0409);
    // The journal's create, its three pieces and the switch, then the card is pulled.
    k.card.stopAfterWrites(5);
    EXPECT_EQ(CKR_DEVICE_ERROR,
              Rv([&] { k.api->UpdateBinaryAtomically(file, 0, 600, fresh.data()); }));
    const CnsLayout::Path journal{CnsLayout::kTokenDF, CnsLayout::kPrivateDF,
                                  CnsLayout::kUpdateJournalEF};
    ASSERT_NE(k.file(journal), nullptr);
    // Once the card is pulled, the journal is left with first byte 0xA5.
    EXPECT_EQ(k.file(journal)->content.at(0), 0xA5);
    // The target file is removed behind the API's back, so the journal now names a file that is
    // gone.
    k.card.withState([&](CardSim::CardState& s) {
        auto& kids = s.find(kPrivate)->children;
        kids.erase(
            std::find_if(kids.begin(), kids.end(), [](const auto& c) { return c->fid == 0x0409; }));
    });
    // Reconnecting and reading in the same DF succeeds. Afterwards the neighbour is unchanged and
    // the journal's first byte is 0x00.
    k.connect();
    Bytes out(10);
    unsigned short n = 10;
    k.api->ReadBinary(FidInCNSPathDFFID(kPrivate, 0x040A), 0, &n, out.data());
    EXPECT_EQ(out, Pattern(10, 2));
    EXPECT_EQ(k.file(journal)->content.at(0), 0x00);
}

}  // namespace
}  // namespace CardApiTest
