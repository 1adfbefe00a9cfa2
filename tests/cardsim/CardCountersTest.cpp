// Per-file command counters: each command counts once for the file it acted
// on, by kind, refused ones included; the text dump lists only files touched.
#include "tests/support/CardKit.h"

using CardSim::Bytes;
using CardSim::FileCounters;
using namespace TestSupport;

namespace {

TEST(CardCounters, EachCommandCountsForTheFileItActedOn)
{
    CardKit k;  // the test content
    k.card().resetCounters();
    k.card().clearCommandLog();
    Bytes data(3, 0x41);
    ASSERT_EQ(k.select(0x1100), 0x9000);
    ASSERT_EQ(k.select(0x1101), 0x9000);
    ASSERT_EQ(k.sw(Factory().getCNSCardReadBinaryApdu(0, 4)), 0x9000);
    ASSERT_EQ(k.sw(Factory().getCNSCardReadBinaryApdu(4, 4)), 0x9000);
    // Refused for want of PIN 10: still an update of 1101.
    ASSERT_EQ(k.sw(Factory().getCNSCardUpdateBinaryApdu(0, 0, data.data(), 3)), 0x6982);
    ASSERT_EQ(k.select(0x1102), 0x9000);
    ASSERT_EQ(k.sw(Factory().getCNSCardReadBinaryApdu(0, 4)), 0x6982);
    // A security object is no file: VERIFY counts for none.
    ASSERT_EQ(k.verify(0x10, "12345"), 0x9000);

    EXPECT_EQ(k.card().countersText(),
              "3F00/1100 select=1 read=0 update=0 create=0 remove=0 other=0\n"
              "3F00/1100/1101 select=1 read=2 update=1 create=0 remove=0 other=0\n"
              "3F00/1100/1102 select=1 read=1 update=0 create=0 remove=0 other=0\n"
              "commands 8\n");
    EXPECT_EQ(k.card().fileCounters(0x1101), (FileCounters{1, 2, 1, 0, 0, 0}));  // found by its id
    EXPECT_EQ(k.card().fileCounters(CardSim::FilePath{0x1000}), FileCounters{});  // never touched
    EXPECT_EQ(k.card().commandCount(), k.card().commandLog().size());

    k.card().resetCounters();
    EXPECT_TRUE(k.card().fileCounters().empty());
    EXPECT_EQ(k.card().commandCount(), 0u);
}

TEST(CardCounters, CreationDeletionAndLifeCycleAreCountedApart)
{
    CardKit k;
    ASSERT_EQ(k.select(0x1100), 0x9000);
    k.card().resetCounters();
    Bytes ac = AcAll(0x00), sm(24, 0);
    ASSERT_EQ(k.sw(Factory().getCNSCardCreateBinaryEFApdu(0x1234, 16, 1, sm.data(), ac.data())), 0x9000);
    ASSERT_EQ(k.sw(Factory().getCNSCardDeactivateApdu()), 0x9000);
    ASSERT_EQ(k.sw(Factory().getCNSCardActivateApdu()), 0x9000);
    ASSERT_EQ(k.select(0x1100), 0x9000);
    ASSERT_EQ(k.sw(Factory().getCNSCardDeleteFileApdu(0x1234)), 0x9000);
    EXPECT_EQ(k.card().fileCounters({0x1100, 0x1234}), (FileCounters{0, 0, 0, 1, 1, 2}));
    // Selecting the MF counts for the MF, found by its id too.
    ASSERT_EQ(k.select(0x3F00), 0x9000);
    EXPECT_EQ(k.card().fileCounters(0x3F00), (FileCounters{1, 0, 0, 0, 0, 0}));
}

}  // namespace
