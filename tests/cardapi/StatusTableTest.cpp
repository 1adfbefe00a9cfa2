// The one status-word table, row by row.
#include "CardApiKit.h"

#include "cardapi/ICardAPI.h"
#include "cardapi/StatusTable.h"

namespace CardApiTest {
namespace {

struct SwRow {
    const char* table;
    int rc;
    uint16_t sw;
    CK_RV want;
};

TEST(StatusTable, MapsReturnCodesAndStatusWords)
{
    const SwRow rows[] = {
        {"common", 0, 0x9000, CKR_OK},
        {"common", 0, 0x6502, CKR_DEVICE_MEMORY},
        {"common", 0, 0x6A82, CKR_DEVICE_ERROR},
        {"common", 0, 0x6A89, CKR_DEVICE_ERROR},
        {"common", 0, 0x6982, CKR_DEVICE_ERROR},
        {"common", 0, 0x63C2, CKR_DEVICE_ERROR},
        {"common", 0, 0x0000, CKR_DEVICE_ERROR},
        {"common", 1, 0x9000, CKR_DEVICE_ERROR},
        {"common", 18, 0x9000, CKR_DEVICE_ERROR},
        {"common", 27, 0x9000, CKR_DEVICE_ERROR},
        {"verify", 0, 0x9000, CKR_OK},
        {"verify", 0, 0x6983, CKR_PIN_LOCKED},
        {"verify", 0, 0x6300, CKR_PIN_INCORRECT},
        {"verify", 0, 0x63C0, CKR_PIN_INCORRECT},
        {"verify", 0, 0x63C7, CKR_PIN_INCORRECT},
        {"verify", 0, 0x63CF, CKR_PIN_INCORRECT},
        {"verify", 0, 0x63D0, CKR_FUNCTION_FAILED},
        {"verify", 0, 0x6A88, CKR_PIN_INVALID},
        {"verify", 0, 0x6502, CKR_FUNCTION_FAILED},
        {"verify", 0, 0x6982, CKR_FUNCTION_FAILED},
        {"verify", 9, 0x9000, CKR_DEVICE_ERROR},
        {"delete", 0, 0x9000, CKR_OK},
        {"delete", 0, 0x6982, CKR_TOKEN_WRITE_PROTECTED},
        {"delete", 0, 0x6502, CKR_DEVICE_MEMORY},
        {"delete", 0, 0x6A82, CKR_DEVICE_ERROR},
        {"delete", 0, 0x6A89, CKR_DEVICE_ERROR},
    };
    for (const SwRow& r : rows) {
        SCOPED_TRACE(std::string(r.table) + " " + std::to_string(r.rc) + " " +
                     std::to_string(r.sw));
        const std::string t = r.table;
        const CardStatus::Rows over = t == "verify"   ? CardStatus::VerifyPin()
                                      : t == "delete" ? CardStatus::Delete()
                                                      : CardStatus::Common();
        EXPECT_EQ(r.want, Rv([&] { CardStatus::Check(r.rc, r.sw, &over); }));
    }
    // Every table ends in a row that catches everything.
    EXPECT_EQ(CardStatus::Find(0x1234).sw, 0x0000);
    EXPECT_STREQ(CardStatus::Find(0x6502).text, "card memory exhausted");
}

// A file or key object the card already holds is a device error to every
// caller, and of its own class to a caller that can clear the way.
TEST(StatusTable, ExistingObjectIsADeviceErrorOfItsOwnClass)
{
    const CardStatus::Rows common = CardStatus::Common();
    EXPECT_THROW(CardStatus::Check(0, 0x6A89, &common), ckeCardObjectExists);
    EXPECT_THROW(CardStatus::Check(0, 0x6A89, &common), ckeDeviceError);
    EXPECT_NO_THROW({
        try {
            CardStatus::Check(0, 0x6A82, &common);
        } catch (const ckeCardObjectExists&) {
            throw;
        } catch (const ckeDeviceError&) {
        }
    });
}

}  // namespace
}  // namespace CardApiTest
