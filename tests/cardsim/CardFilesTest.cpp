// The card's file system driven by factory-built commands over the
// in-process talker: selection and control information, creation and
// deletion, transparent and record files, data objects, listings, life cycle
// and memory.
#include "CardKit.h"

#include "cnslib/apdu/SelectResponse.h"

#include <functional>

using CardSim::Bytes;
using CardSim::CardFile;
using namespace CardSimTest;

namespace {

using Build = std::function<SmartPtr<CNSLib::IApdu>()>;

// One command of a script for run: a label for the trace, a builder called only when its turn
// comes, the expected status word and, optionally, the expected reply data.
struct Step {
    const char* what;
    Build command;
    uint16_t sw;
    // An empty string is checked too and demands an empty reply, as in the update with the reply
    // flag below.
    const char* data;  // expected reply data in hex; null: not checked
};

// Sends the steps in order to the same card, so each step sees the files, selection and memory the
// earlier steps left; the checks are EXPECTs, so one failing step does not stop the later ones.
void run(CardKit& k, const std::vector<Step>& steps)
{
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        // The command is built only now, so lambdas that capture buffers by reference read them at
        // this point; rv 0 means the talker carried the command, whatever the card answered.
        const Answer a = k.send(st.command());
        EXPECT_EQ(a.rv, 0);
        EXPECT_EQ(a.sw, st.sw) << std::hex << a.sw;
        if (st.data) {
            // Both sides go through toHex, so the expected hex may be written with or without
            // spaces and a mismatch prints readably.
            EXPECT_EQ(toHex(a.data), toHex(hex(st.data)));
        }
    }
}

// Twenty-four zero bytes handed as the secure-messaging conditions to every creation in this file;
// nothing writes to it.
Bytes sm24(24, 0);

// Besides the status word, each row checks the current DF and EF afterwards, which is how a
// refused selection is shown to leave the previous selection in place.
TEST(CardFiles, SelectionMovesTheCurrentFile)
{
    struct Row {
        const char* what;
        Build command;
        uint16_t sw;
        // Compared with the fid of the state's current DF after the row's command.
        uint16_t df;  // current DF afterwards
        uint16_t ef;  // current EF afterwards (0: none)
    };
    Bytes name = CardSimTest::hex("514F522D53494D2D4150502D3031");  // "QOR-SIM-APP-01"
    // A three-id path (6 bytes, as passed below) ending at EF 1102, and a two-id path whose second
    // id is unknown.
    Bytes path = hex("3F00 1100 1102"), badPath = hex("1100 9999");
    // The rows run in order on one card: "parent" from DF 1100 lands on the MF with no EF, so the
    // next "parent" has nothing above and is refused with 6A82.
    const Row rows[] = {
        {"EF in the MF", [] { return F().getCNSCardSelectApdu(0x1000, 0x0C); }, 0x9000, 0x3F00,
         0x1000},
        {"DF by id", [] { return F().getCNSCardSelectApdu(0x1100, 4); }, 0x9000, 0x1100, 0},
        {"child EF", [] { return F().getCNSCardSelectApdu(0x1101, 0x0C); }, 0x9000, 0x1100, 0x1101},
        {"sibling EF", [] { return F().getCNSCardSelectApdu(0x1102, 0x0C); }, 0x9000, 0x1100,
         0x1102},
        {"unknown id keeps the selection", [] { return F().getCNSCardSelectApdu(0x4242, 0x0C); },
         0x6A82, 0x1100, 0x1102},
        {"parent", [] { return F().getCNSCardSelectParentApdu(); }, 0x9000, 0x3F00, 0},
        {"no parent above the MF", [] { return F().getCNSCardSelectParentApdu(); }, 0x6A82, 0x3F00,
         0},
        {"by name", [&] { return F().getCNSCardSelectByNameApdu(name.data(), 14, 0x0C); }, 0x9000,
         0x1100, 0},
        {"MF", [] { return F().getCNSCardSelectMFApdu(); }, 0x9000, 0x3F00, 0},
        {"by path", [&] { return F().getCNSCardSelectWithPathApdu(path.data(), 6, 4); }, 0x9000,
         0x1100, 0x1102},
        {"bad path", [&] { return F().getCNSCardSelectWithPathApdu(badPath.data(), 4, 4); },
         0x6A82, 0x1100, 0x1102},
        {"object keeps the file", [] { return F().getCNSCardSelectBSOApdu(0x0010, 4); }, 0x9000,
         0x1100, 0x1102},
        {"unknown object", [] { return F().getCNSCardSelectBSOApdu(0x0042, 4); }, 0x6A88, 0x1100,
         0x1102},
    };
    CardKit k;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(k.sw(r.command()), r.sw);
        const CardSim::CardState& s = k.card.state();
        EXPECT_EQ(s.currentDF->fid, r.df);
        // An absent current EF is written as 0 in the rows.
        EXPECT_EQ(s.currentEF ? s.currentEF->fid : 0, r.ef);
    }
}

// The replies are parsed with the module's own response structs, so a reply layout the module
// cannot read fails here.
TEST(CardFiles, ControlInformationParsesAsTheModuleReadsIt)
{
    CardKit k;
    Answer mf = k.send(F().getCNSCardSelectApdu(0x3F00, 4));
    ASSERT_EQ(mf.sw, 0x9000);
    CNSLib::SelectDFResponseStruct df(mf.data.data(), unsigned(mf.data.size()));
    EXPECT_EQ(df.fid, 0x3F00);
    EXPECT_EQ(df.descriptor, 0x38);
    EXPECT_EQ(df.totalMemory, 65536u);
    // The free memory in the MF's control information must agree with the card state's own count.
    EXPECT_EQ(df.freeContigMemory, k.card.state().freeMemory());
    // Going by these expectations, word 2 of the A5 list holds the first child EF and word 3 the
    // first security object.
    EXPECT_EQ(df.a5Words[2], 0x1000);  // first EF
    EXPECT_EQ(df.a5Words[3], 0x0010);  // first object: PIN 10

    Bytes name = hex("514F522D53494D2D4150502D3031");
    Answer app = k.send(F().getCNSCardSelectByNameApdu(name.data(), 14, 4));
    CNSLib::SelectDFResponseStruct appDf(app.data.data(), unsigned(app.data.size()));
    EXPECT_EQ(appDf.fid, 0x1100);
    EXPECT_EQ(appDf.nameLength, 14u);
    EXPECT_EQ(appDf.a5Words[2], 0x1101);

    Answer ef = k.send(F().getCNSCardSelectApdu(0x1101, 4));
    CNSLib::SelectEFResponseStruct e(ef.data.data(), unsigned(ef.data.size()));
    EXPECT_EQ(e.fid, 0x1101);
    EXPECT_EQ(e.descriptor, 0x01);
    EXPECT_EQ(e.fileSize, 33);
    // EF 1101 points on to 1102; the last EF of the DF points to 0, checked just below.
    EXPECT_EQ(e.nextFid, 0x1102);  // the chain of the DF's EFs
    EXPECT_EQ(toHex(Bytes(e.securityAttributes, e.securityAttributes + 9)),
              "00 10 10 00 00 00 00 00 00");  // update and append after PIN 10
    Answer last = k.send(F().getCNSCardSelectApdu(0x1102, 4));
    EXPECT_EQ(CNSLib::SelectEFResponseStruct(last.data.data(), unsigned(last.data.size())).nextFid,
              0);

    // A PIN's try counter: limit and used.
    Answer bso = k.send(F().getCNSCardSelectBSOApdu(0x0010, 4));
    CNSLib::SelectBSOResponseStruct pin(bso.data.data(), unsigned(bso.data.size()));
    EXPECT_EQ(pin.bsoId, 0x0010);
    EXPECT_EQ(pin.retryLimit, 3);
    EXPECT_EQ(pin.retryUsed, 0);
    EXPECT_EQ(pin.nextBsoId, 0x0011);
    // A wrong PIN answers 63C2, two tries left of three, and selecting the object again shows one
    // try used.
    EXPECT_EQ(k.verify(0x10, "00000"), 0x63C2);
    bso = k.send(F().getCNSCardSelectBSOApdu(0x0010, 4));
    EXPECT_EQ(CNSLib::SelectBSOResponseStruct(bso.data.data(), unsigned(bso.data.size())).retryUsed,
              1);

    // Without a reply buffer no control information comes back.
    EXPECT_TRUE(k.send(F().getCNSCardSelectApdu(0x1000, 0x0C)).data.empty());
}

TEST(CardFiles, CreateAndDelete)
{
    Bytes ac = acAll(0x00);
    Bytes dfName = hex("4E45572D4446");  // "NEW-DF"
    CardKit k;
    // A created file becomes the current one, so reading with length 0 right after returns all 40
    // bytes of the new EF, zeroed.
    run(k, {
               {"binary EF",
                [&] { return F().getCNSCardCreateBinaryEFApdu(0x2000, 40, 1, sm24.data(), ac.data()); },
                0x9000, nullptr},
               {"created file is selected and empty",
                [] { return F().getCNSCardReadBinaryApdu(0, 0); }, 0x9000,
                "00000000000000000000000000000000000000000000000000000000000000000000000000000000"},
               {"same id again",
                [&] { return F().getCNSCardCreateBinaryEFApdu(0x2000, 4, 1, sm24.data(), ac.data()); },
                0x6A89, nullptr},
               {"DF with a name",
                [&] {
                    // DF 2100 is created with size 0x1000 and a 6-byte name and becomes current,
                    // so the record file that follows is created inside it.
                    return F().getCNSCardCreateDFApdu(0x2100, 0x1000, 1, dfName.data(), 6,
                                                      sm24.data(), ac.data());
                },
                0x9000, nullptr},
               {"record file inside the new DF",
                [&] {
                    return F().getCNSCardCreateRecordApdu(0x2101, 0x05, 200, 0, 1, sm24.data(),
                                                          ac.data());
                },
                0x9000, nullptr},
               {"cyclic file needs a record length",
                [&] {
                    // A cyclic file with record length 0 is refused, whereas the same call with
                    // kind 05 and length 0 above succeeds.
                    return F().getCNSCardCreateRecordApdu(0x2102, 0x06, 100, 0, 1, sm24.data(),
                                                          ac.data());
                },
                0x6A80, nullptr},
               {"back to the MF", [] { return F().getCNSCardSelectMFApdu(); }, 0x9000, nullptr},
               {"delete the EF", [] { return F().getCNSCardDeleteFileApdu(0x2000); }, 0x9000,
                nullptr},
               {"it is gone", [] { return F().getCNSCardSelectApdu(0x2000, 0x0C); }, 0x6A82, nullptr},
               {"delete a missing file", [] { return F().getCNSCardDeleteFileApdu(0x2000); }, 0x6A82,
                nullptr},
               {"delete the DF by name",
                [&] { return F().getCNSCardDeleteDFApdu(dfName.data(), 6); }, 0x9000, nullptr},
               {"its name is gone",
                [&] { return F().getCNSCardSelectByNameApdu(dfName.data(), 6, 0x0C); }, 0x6A82,
                nullptr},
           });
    // After the deletions the MF is back to its two starting children, EF 1000 and DF 1100.
    EXPECT_EQ(k.card.state().mf->children.size(), 2u);

    // Deleting the current file (no identifier): the EF, then the DF.
    EXPECT_EQ(k.sw(F().getCNSCardCreateDFApdu(0x2200, 0, 1, nullptr, 0, sm24.data(), ac.data())),
              0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardCreateBinaryEFApdu(0x2201, 4, 1, sm24.data(), ac.data())), 0x9000);
    // Identifier 0 deletes the current file: the new EF 2201, leaving DF 2200 current.
    EXPECT_EQ(k.sw(F().getCNSCardDeleteFileApdu(0)), 0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardDeleteFileApdu");
    EXPECT_EQ(k.card.state().currentDF->fid, 0x2200);
    // With no name the current DF goes, and the selection falls back to its parent, the MF.
    EXPECT_EQ(k.sw(F().getCNSCardDeleteDFApdu(nullptr, 0)), 0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardDeleteDFApdu");
    EXPECT_EQ(k.card.state().currentDF->fid, 0x3F00);
    EXPECT_EQ(k.select(0x2200), 0x6A82);
}

// Creation bodies sent raw, bypassing the factory, so that each malformed template reaches the
// card's parser as written.
TEST(CardFiles, MalformedCreationBodiesAreRefused)
{
    struct Row {
        const char* what;
        const char* body;
        uint16_t sw;
    };
    const Row rows[] = {
        {"template length wrong", "62 10 80 02 00 10", 0x6A80},
        {"not a template", "63 04 80 02 00 10", 0x6A80},
        {"element past the end", "62 04 80 05 00 10", 0x6A80},
        {"no identifier", "62 07 80 02 00 10 82 01 01", 0x6A80},
        {"MF identifier", "62 0D 80 02 00 10 82 03 01 00 00 83 02 3F 00", 0x6A80},
        {"short access conditions", "62 0F 80 02 00 10 82 03 01 00 00 83 02 20 00 86 00", 0x6A80},
        {"EF with a name", "62 0F 80 02 00 10 82 03 01 00 00 83 02 20 00 84 00", 0x6A80},
        {"no conditions: not a body the module sends",
         "62 0D 80 02 00 10 82 03 01 00 00 83 02 20 00", 0x6A80},
        {"secure-messaging conditions past the end",
         "62 35 80 02 00 10 82 03 01 00 00 83 02 20 00 85 01 01 86 09 000000000000000000"
         "CB 20 000000000000000000000000000000000000000000000000",
         0x6A80},
        {"record file of unknown kind",
         "62 35 80 02 00 10 82 03 09 00 10 83 02 20 00 85 01 01 86 09 000000000000000000"
         "CB 18 000000000000000000000000000000000000000000000000",
         0x6A80},
        {"DF without a size", "62 0A 81 00 82 01 38 83 02 20 00", 0x6A80},
        {"good",
         "62 35 80 02 00 10 82 03 01 00 00 83 02 20 00 85 01 01 86 09 000000000000000000"
         "CB 18 000000000000000000000000000000000000000000000000",
         0x9000},
    };
    CardKit k;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // CLA 00, INS E0, P1 P2 00 00, then a zero byte opening a three-byte extended Lc. For
        // example "62 10 80 02 00 10" is 6 bytes, giving Lc 00 00 06, while its template claims
        // 0x10 bytes, so it is refused.
        Bytes cmd = hex("00E00000 00");
        const Bytes body = hex(r.body);
        cmd.push_back(uint8_t(body.size() >> 8));
        cmd.push_back(uint8_t(body.size()));
        cmd.insert(cmd.end(), body.begin(), body.end());
        EXPECT_EQ(CardSimTest::swOf(k.card.transmit(cmd)), r.sw);
        // The MF is selected again after every row, so each body is created in the MF whatever the
        // row before did; the answer is not checked.
        k.card.transmit(hex("00A40000 000002 3F00"));
    }
}

TEST(CardFiles, RecordFiles)
{
    Bytes ac = acAll(0x00);
    // Records are tag, length, value: rec1 is tag 01 with three bytes. bad claims five bytes of
    // value but carries only one.
    Bytes rec1 = hex("01 03 414243"), rec2 = hex("02 02 5859"), rec3 = hex("01 01 7A");
    Bytes bad = hex("01 05 41"), fixed20(20, 0xA5), fixed19(19, 0x5A);
    Bytes label = hex("4C4142454C");
    CardKit k;
    // A 12-byte record file. rec1 (5 bytes) plus rec2 (4) fill 9; updating record 1 to 3 bytes
    // leaves 7, so the 7-byte label record would make 14 and is refused, but after erasing record
    // 1 there are 4 + 7 = 11 and it fits.
    ASSERT_EQ(k.sw(F().getCNSCardCreateRecordApdu(0x3000, 0x05, 12, 0, 1, sm24.data(), ac.data())),
              0x9000);
    // "next record" follows on from the record read just before, so after record 1 it gives record
    // 2 and then finds nothing.
    run(k, {
               {"append a TLV record", [&] { return F().getCNSCardAppendTLVRecordApdu(0x01, rec1.data() + 2, 3); },
                0x9000, nullptr},
               {"append raw", [&] { return F().getCNSCardAppendRecordApdu(rec2.data(), 4); }, 0x9000,
                nullptr},
               {"a malformed TLV record", [&] { return F().getCNSCardAppendRecordApdu(bad.data(), 3); },
                0x6A80, nullptr},
               {"read by number", [] { return F().getCNSCardReadRecordApdu(2, false, 0); }, 0x9000,
                "02 02 5859"},
               {"read by identifier", [] { return F().getCNSCardReadRecordApdu(1, true, 5); }, 0x9000,
                "01 03 414243"},
               {"next record", [] { return F().getCNSCardReadRecordNextApdu(0, 4); }, 0x9000,
                "02 02 5859"},
               {"no record after the last", [] { return F().getCNSCardReadRecordNextApdu(0, 4); },
                0x6A83, nullptr},
               {"unknown tag", [] { return F().getCNSCardReadRecordApdu(7, true, 0); }, 0x6A83,
                nullptr},
               {"update record 1", [&] { return F().getCNSCardUpdateRecordApdu(1, rec3.data(), 3); },
                0x9000, nullptr},
               {"read it back", [] { return F().getCNSCardReadRecordApdu(1, false, 0); }, 0x9000,
                "01 01 7A"},
               {"file full (12 bytes)",
                [&] { return F().getCNSCardAppendTLVRecordApdu(0x03, label.data(), 5); }, 0x6A84,
                nullptr},
               {"erase record 1", [] { return F().getCNSCardEraseRecordApdu(1); }, 0x9000, nullptr},
               {"the rest moves up", [] { return F().getCNSCardReadRecordApdu(1, false, 0); }, 0x9000,
                "02 02 5859"},
               {"erase a missing record", [] { return F().getCNSCardEraseRecordApdu(5); }, 0x6A83,
                nullptr},
               {"room again", [&] { return F().getCNSCardAppendTLVRecordApdu(0x03, label.data(), 5); },
                0x9000, nullptr},
               {"read binary on a record file", [] { return F().getCNSCardReadBinaryApdu(0, 4); },
                0x6981, nullptr},
           });

    // Cyclic file of 20-byte records, room for two: the newest is record 1.
    ASSERT_EQ(k.sw(F().getCNSCardCreateRecordApdu(0x3001, 0x06, 40, 20, 1, sm24.data(), ac.data())),
              0x9000);
    // Three 20-byte records in room for two: the one filled with 01 is pushed out, leaving 03 as
    // record 1 and 02 as record 2.
    for (uint8_t i = 1; i <= 3; ++i) {
        Bytes r(20, i);
        EXPECT_EQ(k.sw(F().getCNSCardAppendRecordApdu(r.data(), 20)), 0x9000);
    }
    // Every record of this file is 20 bytes, so 19 bytes are refused with 6700.
    EXPECT_EQ(k.sw(F().getCNSCardAppendRecordApdu(fixed19.data(), 19)), 0x6700);
    EXPECT_EQ(toHex(k.send(F().getCNSCardReadRecordApdu(1, false, 0)).data), toHex(Bytes(20, 3)));
    EXPECT_EQ(toHex(k.send(F().getCNSCardReadRecordApdu(2, false, 0)).data), toHex(Bytes(20, 2)));
    EXPECT_EQ(k.sw(F().getCNSCardReadRecordApdu(3, false, 0)), 0x6A83);
    EXPECT_EQ(k.card.state().currentEF->records.size(), 2u);

    // Linear fixed: the record length is fixed.
    ASSERT_EQ(k.sw(F().getCNSCardCreateRecordApdu(0x3002, 0x02, 40, 20, 1, sm24.data(), ac.data())),
              0x9000);
    // 40 bytes of 20-byte records: two appends fit and the third finds the file full.
    EXPECT_EQ(k.sw(F().getCNSCardAppendRecordApdu(fixed20.data(), 20)), 0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardUpdateRecordApdu(1, fixed19.data(), 19)), 0x6700);
    EXPECT_EQ(k.sw(F().getCNSCardAppendRecordApdu(fixed20.data(), 20)), 0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardAppendRecordApdu(fixed20.data(), 20)), 0x6A84);
}

TEST(CardFiles, TransparentFiles)
{
    Bytes data = hex("A1A2A3");
    CardKit k;
    // EF 1000 holds the 32 bytes 00 to 1F; the status of this select is not checked.
    k.select(0x1000);
    // With 32 bytes, 8 from offset 30 runs past the end and answers the 6282 warning, while offset
    // 33 is refused. Writing 3 bytes at 29 ends exactly at the end, but 3 at 30 does not fit.
    run(k, {
               {"read 4 at 4", [] { return F().getCNSCardReadBinaryApdu(4, 4); }, 0x9000, "04050607"},
               {"read everything", [] { return F().getCNSCardReadBinaryApdu(0, 0); }, 0x9000,
                "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"},
               {"read past the end", [] { return F().getCNSCardReadBinaryApdu(30, 8); }, 0x6282,
                nullptr},
               {"offset outside", [] { return F().getCNSCardReadBinaryApdu(33, 1); }, 0x6B00, nullptr},
               {"update", [&] { return F().getCNSCardUpdateBinaryApdu(0, 29, data.data(), 3); }, 0x9000,
                nullptr},
               {"read it back", [] { return F().getCNSCardReadBinaryApdu(28, 4); }, 0x9000, "1CA1A2A3"},
               {"update past the end", [&] { return F().getCNSCardUpdateBinaryApdu(0, 30, data.data(), 3); },
                0x6700, nullptr},
               {"update with the reply flag", [&] { return F().getCNSCardUpdateBinaryApdu(1, 0, data.data(), 3); },
                0x9000, ""},
           });
}

TEST(CardFiles, DataObjectsAndListings)
{
    Bytes mine = hex("CAFE01");
    CardKit k;
    // Taken before the steps run, to show below that storing an object used up memory.
    const size_t free = k.card.state().freeMemory();
    run(k, {
               {"serial number", [] { return F().getCNSCardGetSerialNumberApdu(); }, 0x9000,
                "5153494D30303031"},
               {"free memory", [] { return F().getCNSCardGetDataApdu(0x0116); }, 0x9000, nullptr},
               {"capabilities", [] { return F().getCNSCardGetDataApdu(0x0117); }, 0x9000,
                "01 01 01 01 00 1000"},
               {"only the low byte of the tag counts", [] { return F().getCNSCardGetDataApdu(0x0018); },
                0x9000, "010101 97020800"},
               {"unknown object", [] { return F().getCNSCardGetDataApdu(0x0155); }, 0x6A88, nullptr},
               {"store an object", [&] { return F().getCNSCardPutDataApdu(0x55, mine.data(), 3); },
                0x9000, nullptr},
               {"read it back", [] { return F().getCNSCardGetDataApdu(0x0155); }, 0x9000, "CAFE01"},
               {"the serial number is the card's",
                [&] { return F().getCNSCardPutDataApdu(0x81, mine.data(), 3); }, 0x6985, nullptr},
               {"child EFs of the MF", [] { return F().getCNSCardGetChildEFsApdu(0); }, 0x9000, "1000"},
               {"child DFs of the MF", [] { return F().getCNSCardGetChildDFsApdu(0); }, 0x9000, "1100"},
           });
    Answer a = k.send(F().getCNSCardGetDataApdu(0x0116));
    ASSERT_EQ(a.data.size(), 4u);
    // The free memory comes back as four bytes, most significant first.
    const size_t reported = size_t(a.data[0]) << 24 | a.data[1] << 16 | a.data[2] << 8 | a.data[3];
    EXPECT_EQ(reported, k.card.state().freeMemory());
    EXPECT_LT(reported, free);  // the stored object took room
}

TEST(CardFiles, DeactivatedFiles)
{
    CardKit k;
    ASSERT_EQ(k.select(0x1000), 0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardDeactivateApdu()), 0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardReadBinaryApdu(0, 1)), 0x6985);
    // The select still moves the selection to the deactivated file and warns with 6283, with or
    // without control information; that is why the activation below finds its file.
    EXPECT_EQ(k.select(0x1000), 0x6283);  // still selected, with a warning
    Answer fci = k.send(F().getCNSCardSelectApdu(0x1000, 4));
    EXPECT_EQ(fci.sw, 0x6283);
    EXPECT_EQ(k.sw(F().getCNSCardActivateApdu()), 0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardReadBinaryApdu(0, 1)), 0x9000);
    // A deactivated DF takes nothing new.
    Bytes ac = acAll(0);
    ASSERT_EQ(k.select(0x1100), 0x9000);
    // Deactivating applies to the current DF 1100: creating inside it is refused, and its children
    // can still be selected, with the warning.
    EXPECT_EQ(k.sw(F().getCNSCardDeactivateApdu()), 0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardCreateBinaryEFApdu(0x1200, 4, 1, sm24.data(), ac.data())), 0x6985);
    EXPECT_EQ(k.select(0x1101), 0x6283);
}

TEST(CardFiles, MemoryRunsOut)
{
    Bytes ac = acAll(0);
    Bytes key16(16, 0x42);
    CardKit k;
    CardSim::CardState& s = k.card.state();
    // This leaves exactly 100 bytes free. A 100-byte EF needs 132 with its header and is refused;
    // a 60-byte one takes 92 and leaves 8.
    s.totalMemory = s.usedMemory() + 100;
    EXPECT_EQ(k.sw(F().getCNSCardCreateBinaryEFApdu(0x2000, 100, 1, sm24.data(), ac.data())), 0x6502);
    EXPECT_EQ(k.sw(F().getCNSCardCreateBinaryEFApdu(0x2000, 60, 1, sm24.data(), ac.data())), 0x9000);
    EXPECT_EQ(s.freeMemory(), 8u);  // 32 bytes of file header besides the content
    Bytes sm16(16, 0);
    // With 8 bytes left the key, the DF and the 16-byte data object each find too little room and
    // answer 6502.
    EXPECT_EQ(k.sw(F().getCNSCardCreateDESKeyApdu(0x05, key16.data(), 16, sm16.data(), ac.data())),
              0x6502);
    EXPECT_EQ(k.sw(F().getCNSCardCreateDFApdu(0x2100, 0, 1, nullptr, 0, sm24.data(), ac.data())),
              0x6502);
    EXPECT_EQ(k.sw(F().getCNSCardPutDataApdu(0x60, key16.data(), 16)), 0x6502);
    // Deleting gives the room back.
    EXPECT_EQ(k.sw(F().getCNSCardDeleteFileApdu(0)), 0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardCreateDESKeyApdu(0x05, key16.data(), 16, sm16.data(), ac.data())),
              0x9000);
}

TEST(CardFiles, EraseCardEmptiesTheMF)
{
    CardKit k;
    // The MF is selected first, so erasing applies to it.
    ASSERT_EQ(k.sw(F().getCNSCardSelectMFApdu()), 0x9000);
    EXPECT_EQ(k.sw(F().getCNSCardEraseCardApdu()), 0x9000);
    EXPECT_EQ(k.lastCommand(), "CNSCardEraseCardApdu");
    EXPECT_TRUE(k.card.state().mf->children.empty());
    EXPECT_TRUE(k.card.state().mf->objects.empty());
    EXPECT_EQ(k.select(0x1000), 0x6A82);
    // The card's own objects stay.
    EXPECT_EQ(k.sw(F().getCNSCardGetSerialNumberApdu()), 0x9000);
}

}  // namespace
