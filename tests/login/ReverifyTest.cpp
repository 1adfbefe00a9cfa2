// Presenting the login again inside a transaction, the login lifetime, and
// the tickets kept in the reader's segment.
#include "LoginKit.h"

namespace LoginTest {
namespace {

using CardSim::CnsCard::UserPinValue;

TEST(Reverify, OncePerTransactionAndUndone)
{
    Kit kit;
    kit.Open();
    ASSERT_EQ(CKR_OK, kit.Login(UserPinValue));
    // Discards the login's commands, so the counts below cover only this transaction.
    kit.TakeLog();
    kit.token->BeginTransaction(nullptr, false, false);
    kit.token->VerifyTheToken();
    // A second verification inside the same transaction presents nothing, so the log shows one
    // verify for the two calls.
    kit.token->VerifyTheToken();
    EXPECT_EQ(1u, kit.TakeLog().verifies);
    EXPECT_FALSE(kit.NothingVerified());
    kit.token->UnverifyTheToken();
    EXPECT_EQ(1u, kit.TakeLog().clears);
    EXPECT_TRUE(kit.NothingVerified());
    // Once the verification has been cleared, a second unverify sends no command at all.
    kit.token->UnverifyTheToken();  // nothing left to undo
    EXPECT_EQ(0u, kit.TakeLog().all);
    kit.token->EndTransaction(nullptr, false);
}

TEST(Reverify, NobodyLoggedInPresentsNothing)
{
    Kit kit;
    // With nobody logged in, neither call sends any command to the card.
    kit.token->VerifyTheToken();
    kit.token->UnverifyTheToken();
    EXPECT_EQ(0u, kit.TakeLog().all);
}

TEST(Reverify, LifetimeOverEndsTheLogin)
{
    struct Row {
        std::uint32_t minutes;
        time_t ago;
        CK_RV rv;
        bool expired;
    };
    const Row rows[] = {
        {1, 30, CKR_OK, false}, {1, 61, CKR_QOR_PIN_HAS_CHANGED, true}, {10, 3600, CKR_QOR_PIN_HAS_CHANGED, true}};
    for (const Row& r : rows) {
        Kit kit;
        kit.Open();
        ASSERT_EQ(CKR_OK, kit.Login(UserPinValue));
        kit.token->LifetimeStarted(r.minutes, r.ago);
        EXPECT_EQ(r.expired, kit.token->CheckIfPinHasExpired());
        // An expired login makes both a checked transaction and a reverification fail with
        // CKR_QOR_PIN_HAS_CHANGED.
        EXPECT_EQ(r.rv, Rv([&] {
            kit.token->BeginTransaction(nullptr, true, true);
            kit.token->EndTransaction(nullptr, true);
        }));
        EXPECT_EQ(r.rv, Rv([&] { kit.token->VerifyTheToken(); }));
        kit.token->UnverifyTheToken();
        EXPECT_TRUE(kit.NothingVerified());
        // Whatever the outcome, no PIN stays verified and no card transaction stays open, even
        // after a failed BeginTransaction.
        EXPECT_EQ(0, kit.token->OpenCardTransactions());
    }
}

TEST(SegmentTickets, RoundTripAndOnlyWholeTickets)
{
    Kit kit;
    const std::string ticket(20, '\x7E');
    kit.token->Keep(CBaseToken::eCredUserTicket, ticket);
    kit.token->Keep(CBaseToken::eCredUserPin, UserPinValue);
    kit.token->SetUserPinTicketsInSMNoLocks();
    auto& segment = kit.slot.Segment();
    // A 20-byte ticket is stored with length 24, so the stored form is four bytes longer than the
    // ticket.
    EXPECT_EQ(24, segment.GetUserPinTicketLen());
    // Kept encrypted: the ticket's bytes are not in the segment as they are.
    EXPECT_NE(0, std::memcmp(segment.GetUserPinTicket(), ticket.data(), ticket.size()));
    kit.token->ForgetKept();
    // The user PIN is kept again before reading back. After the read, the kept ticket equals the
    // original, and the kept PIN is expected to be empty.
    kit.token->Keep(CBaseToken::eCredUserPin, UserPinValue);
    kit.token->GetUserTicketsFromSMNoLocks();
    EXPECT_EQ(ticket, kit.token->Kept(CBaseToken::eCredUserTicket));
    EXPECT_EQ("", kit.token->Kept(CBaseToken::eCredUserPin));
    // Any other length in the segment is no ticket.
    for (std::uint8_t length : {0, 20, 23, 25, 255}) {
        kit.token->ForgetKept();
        segment.SetUserPinTicketLen(length);
        kit.token->GetUserTicketsFromSMNoLocks();
        EXPECT_TRUE(kit.token->NothingKept()) << int(length);
    }
}

}  // namespace
}  // namespace LoginTest
