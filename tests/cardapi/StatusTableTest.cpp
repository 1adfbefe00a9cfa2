// The status-word table at the edges the card never shows through the card
// API: failed exchanges, the end of the 63Cx range, the catch-all row, and
// the class a file that already exists is thrown as.
#include "CardApiKit.h"

#include "cardapi/ICardAPI.h"
#include "cardapi/StatusTable.h"

namespace CardApiTest {
namespace {

TEST(StatusTable, MapsReturnCodesAndStatusWords)
{
    const CardStatus::Rows common = CardStatus::Common(), verify = CardStatus::VerifyPin();
    const struct {
        const char* what;
        const CardStatus::Rows* over;
        int rc;
        uint16_t sw;
        CK_RV want;
    } rows[] = {
        {"failed exchange hides a 9000", &common, 18, 0x9000, CKR_DEVICE_ERROR},
        {"failed verification exchange", &verify, 9, 0x9000, CKR_DEVICE_ERROR},
        {"memory full", &common, 0, 0x6502, CKR_DEVICE_MEMORY},
        {"no status word at all", &common, 0, 0x0000, CKR_DEVICE_ERROR},
        {"last try counter", &verify, 0, 0x63CF, CKR_PIN_INCORRECT},
        {"past the try counters", &verify, 0, 0x63D0, CKR_FUNCTION_FAILED},
        {"verification refused otherwise", &verify, 0, 0x6982, CKR_FUNCTION_FAILED},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.want, Rv([&] { CardStatus::Check(r.rc, r.sw, r.over); }));
    }
    EXPECT_EQ(CardStatus::Find(0x1234).sw, 0x0000);  // every table ends in a catch-all
    EXPECT_STREQ(CardStatus::Find(0x6502).text, "card memory exhausted");
}

// A file or key the card already holds is a device error to every caller,
// and of its own class to a caller that can clear the way.
TEST(StatusTable, ExistingObjectIsADeviceErrorOfItsOwnClass)
{
    const CardStatus::Rows common = CardStatus::Common();
    EXPECT_THROW(CardStatus::Check(0, 0x6A89, &common), ckeCardObjectExists);
    EXPECT_THROW(CardStatus::Check(0, 0x6A89, &common), ckeDeviceError);
    bool ownClass = false;
    try {
        CardStatus::Check(0, 0x6A82, &common);
    } catch (const ckeCardObjectExists&) {
        ownClass = true;
    } catch (const ckeDeviceError&) {
    }
    EXPECT_FALSE(ownClass);
}

}  // namespace
}  // namespace CardApiTest
