// The command table as a recogniser sees it: splitting command bytes and
// finding the commands that could have produced them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cnslib/apdu/CommandTable.h"
#include "tests/apdu/apdu_fake_talker.h"

using namespace apdutest;
using CNSLib::CommandId;

namespace {

// Collects the id of each descriptor into a set, so comparisons ignore the order and any repeats
// in what findCommands returns.
std::set<CommandId> idsOf(const std::vector<const CNSLib::CommandDescriptor*>& found)
{
    std::set<CommandId> ids;
    for (const auto* d : found) ids.insert(d->id);
    return ids;
}

// Parses the hex text and passes the whole command, not just its header, to the byte-level
// findCommands.
std::set<CommandId> found(const char* apdu)
{
    const Bytes bytes = Hex(apdu);
    return idsOf(CNSLib::findCommands(bytes.data(), static_cast<unsigned int>(bytes.size())));
}

}  // namespace

// Entry i must have id i, and commandDescriptor(id) must return that very entry, so lookup by id
// is an index into the table.
TEST(CommandTable, IndexedByIdWithUniqueNames)
{
    std::set<std::string> classes, operations;
    for (std::size_t i = 0; i < CNSLib::commandCount(); ++i) {
        const CNSLib::CommandDescriptor& d = CNSLib::commandTable()[i];
        EXPECT_EQ(i, static_cast<std::size_t>(d.id));
        EXPECT_EQ(&d, &CNSLib::commandDescriptor(d.id));
        classes.insert(d.className);
        operations.insert(d.factoryOperation);
        const std::string line = d.logLine;
        // Checked first so the substr below never starts before the string begins. Requiring a
        // third character means a log line holds more than its CRLF.
        ASSERT_GE(line.size(), 3u);
        EXPECT_EQ("\r\n", line.substr(line.size() - 2)) << d.className;
        // A descriptor with a body prefix always has a body.
        if (d.bodyPrefix[0] != '\0') {
            EXPECT_EQ(CNSLib::BodyRule::Always, d.body) << d.className;
        }
    }
    // Each set reaches commandCount() entries only if no two descriptors share a class name or a
    // factory operation.
    EXPECT_EQ(CNSLib::commandCount(), classes.size());
    EXPECT_EQ(CNSLib::commandCount(), operations.size());
}

TEST(CommandTable, ByteRules)
{
    // 0x01 and 0x81 both build to 0x81, and 0x85 matches while 0x05 does not, so this rule
    // compares only bit 7.
    const CNSLib::ByteRule ref80{0x80, 0x80};
    EXPECT_EQ(0x81, ref80.build(0x01));
    EXPECT_EQ(0x81, ref80.build(0x81));
    EXPECT_TRUE(ref80.matches(0x85));
    EXPECT_FALSE(ref80.matches(0x05));
    // 0x30 builds to 0x34, and 0xA4 matches while 0xA2 does not, so only the low nibble is
    // compared against 0x04 and the high nibble is left free.
    const CNSLib::ByteRule finger{0x0F, 0x04};
    EXPECT_EQ(0x34, finger.build(0x30));
    EXPECT_TRUE(finger.matches(0xA4));
    EXPECT_FALSE(finger.matches(0xA2));
}

// A short Le of 00 means 256, and an extended Le of 00 00 means 65536. The data field must be
// exactly as long as Lc says, so a command declaring 3 bytes but giving 2 fails, in both the short
// and the extended form. A six-byte command whose extended length is cut off fails too.
TEST(CommandTable, SplittingCommands)
{
    struct Case {
        const char* apdu;
        bool ok;
        bool extended;
        int dataLength;   // -1: no data
        unsigned int le;  // 0: no Le
    } cases[] = {
        {"00 A4 00 00", true, false, -1, 0},
        {"00 B0 00 00 10", true, false, -1, 16},
        {"00 B0 00 00 00", true, false, -1, 256},
        {"00 B0 00 00 00 01 00", true, true, -1, 256},
        {"00 B0 00 00 00 00 00", true, true, -1, 65536},
        {"00 A4 00 00 02 3F 00", true, false, 2, 0},
        {"00 A4 00 00 02 3F 00 00", true, false, 2, 256},
        {"00 A4 00 00 00 00 02 3F 00", true, true, 2, 0},
        {"00 A4 00 00 00 00 02 3F 00 00 00", true, true, 2, 65536},
        {"00 A4 00 00 00 00 02 3F 00 01 02", true, true, 2, 258},
        {"00 A4 00", false, false, 0, 0},
        {"00 A4 00 00 03 3F 00", false, false, 0, 0},
        {"00 A4 00 00 00 00 03 3F 00", false, false, 0, 0},
        {"00 A4 00 00 00 00", false, false, 0, 0},
    };
    for (const Case& c : cases) {
        const Bytes bytes = Hex(c.apdu);
        CNSLib::CommandFields f;
        const bool ok =
            CNSLib::splitCommand(bytes.data(), static_cast<unsigned int>(bytes.size()), f);
        ASSERT_EQ(c.ok, ok) << c.apdu;
        if (!ok) continue;
        EXPECT_EQ(c.extended, f.extended) << c.apdu;
        EXPECT_EQ(c.dataLength >= 0, f.hasData) << c.apdu;
        if (c.dataLength >= 0) {
            EXPECT_EQ(static_cast<unsigned int>(c.dataLength), f.dataLength) << c.apdu;
            // Every case with data starts that data with 3F, so this checks that the data pointer
            // lands right after the length field.
            EXPECT_EQ(0x3F, f.data[0]);
        }
        EXPECT_EQ(c.le != 0, f.hasLe) << c.apdu;
        if (c.le) {
            EXPECT_EQ(c.le, f.le) << c.apdu;
        }
    }
}

// An empty expected set means no command fits. Several ids mean the bytes alone cannot decide
// between those commands.
TEST(CommandTable, RecognisingCommands)
{
    using I = CommandId;
    struct Case {
        const char* apdu;
        std::set<CommandId> expected;
    } cases[] = {
        // One header, several commands: the body tells them apart.
        {"00 A4 00 00", {I::CNSCardSelectMF}},
        {"00 A4 00 00 00 00 02 3F 00", {I::CNSCardSelect}},
        {"00 A4 00 00 02 3F 00", {I::CNSCardSelect}},  // short form
        {"00 E4 00 00", {I::CNSCardDeleteFile, I::CNSCardDeleteDF, I::CNSCardEraseCard}},
        {"00 DA 01 66 00 00 00", {I::CNSCardPutData}},  // an empty data field
        {"00 DA 01 66", {}},
        // P1 00 is also the delete-DF command's "no name" form.
        {"00 E4 00 00 00 00 02 2F 01", {I::CNSCardDeleteFile, I::CNSCardDeleteDF}},
        {"00 E4 04 00 00 00 02 41 42", {I::CNSCardDeleteDF}},
        {"00 DA 01 6E 00 00 10 83 02 20 10 85 08 22 00 77 0F FF FF 00 00 86 09",
         {I::CNSCardCreatePrivateRSAModKey, I::CNSCardPutData}},
        {"00 DA 01 6E 00 00 09 83 02 20 10 85 08 83 0F 03", {I::CNSCardPutData}},  // cut short
        {"00 DA 01 6E 00 00 04 83 02 30 19", {I::CNSCardPutData}},
        {"00 DA 01 6D 00 00 0F 83 01 05 8F 06 00 00 00 00 00 00 86 02 00 00",
         {I::CNSCardCreateEmptySE, I::CNSCardCreateSE, I::CNSCardPutData}},
        {"00 DA 01 6D 00 00 0F 83 01 05 8F 06 00 00 00 00 00 01 86 02 00 00",
         {I::CNSCardCreateSE, I::CNSCardPutData}},
        {"00 DA 01 6E 00 00 03 01 02 03", {I::CNSCardPutData}},
        {"00 2A 8A 21 00 00 00", {I::CNSCardRsaGetKeyData, I::CNSCardECCGetKeyData}},
        {"00 2A 8B 21 00 00 00", {I::CNSCardRsaGetKeyData, I::CNSCardECCGetKeyData}},
        {"00 2A 8C 21 00 00 00", {}},
        {"80 20 34 23 00 00 02 01 02", {I::CNSCardTestBiometricTicket}},
        {"80 20 32 23 00 00 02 01 02 00 00", {I::CNSCardVerifyBiometricWithTicket}},
        {"80 20 01 23 00 00 02 01 02", {I::CNSCardUseBiometricTicket}},
        {"00 20 00 81", {I::CNSCardVerifyPIN}},
        {"00 20 00 01", {}},  // the reference always has bit 7 set
        {"90 24 20 94 00 00 02 01 02",
         {I::CNSCardChangePrivateRSAModKey, I::CNSCardChangePrivateECCKey}},
        {"00 D6 80 05 00 00 01 01", {}},
        {"00 22 F1 81 00 00 04 83 02 12 34", {I::CNSCardSelectKey}},
        {"00 22 F1 B6 00 00 03 83 01 1A", {I::CNSCardSetSEKey}},
        {"00 46 00 00 00 00 04 20 28 00 00",
         {I::CNSCardGenerateRSAKeyPair, I::CNSCardGenerateECCKeyPair}},
        {"FF FF FF FF", {}},
        {"00 A4", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, found(c.apdu)) << c.apdu;
}

TEST(CommandTable, HeaderLookup)
{
    // Lookup by the four header bytes alone returns both select commands, which the byte-level
    // cases above tell apart by whether a body follows.
    const auto byHeader = idsOf(CNSLib::findCommands(0x00, 0xA4, 0x00, 0x00));
    EXPECT_EQ((std::set<CommandId>{CommandId::CNSCardSelectMF, CommandId::CNSCardSelect}),
              byHeader);
    EXPECT_TRUE(CNSLib::findCommands(0x00, 0xFF, 0x00, 0x00).empty());
    const auto creations = idsOf(CNSLib::findCommands(0x00, 0xDA, 0x01, 0x6E));
    EXPECT_EQ(16u, creations.size());  // 15 object creations and PUT DATA
}
