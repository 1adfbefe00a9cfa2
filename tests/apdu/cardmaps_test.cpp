/*
 * Checks the three global CARD_TYPE maps (model, label, manufacturer) against a table of 39
 * expected rows. The maps start empty, and InitCardInfoMaps fills each with 13 entries,
 * CARD_TYPE_UNKNOWN mapping to empty text. Lookups through operator[] on the const maps answer
 * empty for absent types without adding entries. Calling InitCardInfoMaps again changes neither
 * the texts nor where they are stored. Because earlier tests in the process fill the maps, the
 * empty check runs in a freshly started child.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cnslib/apdu/CardInfo.h"

using namespace CNSLib;

namespace {

// One expected entry: which map, which key and the exact text, trailing spaces included.
struct Row {
    const CardInfoMap* map;
    CARD_TYPE type;
    const char* text;
};

// The 39 rows, in the order they are filled: models, labels, manufacturers.
const Row kRows[] = {
    {&CardModelMap, CARD_TYPE_1, "KAITEC CNS Card"},
    {&CardModelMap, CARD_TYPE_2, "GEMPLS CNS Card"},
    {&CardModelMap, CARD_TYPE_3, "Ghirlanda CNS"},
    {&CardModelMap, CARD_TYPE_4, "GIESEC CNS Card"},
    {&CardModelMap, CARD_TYPE_5, "Oberthur CNS"},
    {&CardModelMap, CARD_TYPE_6, "ORGA CNS Card  "},
    {&CardModelMap, CARD_TYPE_7, "AXALTO CNS Card"},
    {&CardModelMap, CARD_TYPE_8, "Siemens CNS"},
    {&CardModelMap, CARD_TYPE_9, "ST Incard CNS"},
    {&CardModelMap, CARD_TYPE_10, "GEP CNS Card   "},
    {&CardModelMap, CARD_TYPE_11, "Veltra CNS"},
    {&CardModelMap, CARD_TYPE_12, "Veltra CNS"},
    {&CardModelMap, CARD_TYPE_UNKNOWN, ""},
    {&CardLabelMap, CARD_TYPE_1, "KAITEC CNS Card"},
    {&CardLabelMap, CARD_TYPE_2, "GEMPLS CNS Card"},
    {&CardLabelMap, CARD_TYPE_3, "Ghirlanda CNS Card"},
    {&CardLabelMap, CARD_TYPE_4, "GIESEC CNS Card"},
    {&CardLabelMap, CARD_TYPE_5, "Oberthur CNS Card"},
    {&CardLabelMap, CARD_TYPE_6, "ORGA CNS Card"},
    {&CardLabelMap, CARD_TYPE_7, "AXALTO CNS Card"},
    {&CardLabelMap, CARD_TYPE_8, "Siemens CNS Card"},
    {&CardLabelMap, CARD_TYPE_9, "ST InCard CNS Card"},
    {&CardLabelMap, CARD_TYPE_10, "GEP CNS Card"},
    {&CardLabelMap, CARD_TYPE_11, "Veltra CNS Card"},
    {&CardLabelMap, CARD_TYPE_12, "Veltra CNS Card"},
    {&CardLabelMap, CARD_TYPE_UNKNOWN, ""},
    {&CardManufMap, CARD_TYPE_1, "KAITEC"},
    {&CardManufMap, CARD_TYPE_2, "GEMPLUS"},
    {&CardManufMap, CARD_TYPE_3, "Ghirlanda"},
    {&CardManufMap, CARD_TYPE_4, "GIESECKE"},
    {&CardManufMap, CARD_TYPE_5, "Oberthur"},
    {&CardManufMap, CARD_TYPE_6, "ORGA"},
    {&CardManufMap, CARD_TYPE_7, "AXALTO"},
    {&CardManufMap, CARD_TYPE_8, "Siemens"},
    {&CardManufMap, CARD_TYPE_9, "STInCard"},
    {&CardManufMap, CARD_TYPE_10, "GEP"},
    {&CardManufMap, CARD_TYPE_11, "Veltra"},
    {&CardManufMap, CARD_TYPE_12, "Veltra"},
    {&CardManufMap, CARD_TYPE_UNKNOWN, ""},
};

const CardInfoMap* const kMaps[] = {&CardModelMap, &CardLabelMap, &CardManufMap};

}  // namespace

// The threadsafe death-test style re-executes the binary for the child, so no earlier
// InitCardInfoMaps call in this process has touched the maps. Sizes are checked before and after
// reading every row, so a lookup that inserted would fail.
TEST(CardMaps, EmptyBeforeInitialisation)
{
    // Runs in a freshly started copy of this program, where nothing has
    // filled the maps yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = true;
            for (const CardInfoMap* map : kMaps)
                ok = ok && map->size() == 0;
            for (const Row& row : kRows)
                ok = ok && (*row.map)[row.type].empty();
            for (const CardInfoMap* map : kMaps)
                ok = ok && map->size() == 0;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CardMaps, ExactlyTheThirtyNineRows)
{
    InitCardInfoMaps();
    // 3 maps × 13 rows. The per-map count of 13 below is checked separately.
    ASSERT_EQ(sizeof kRows / sizeof kRows[0], 39u);
    for (const CardInfoMap* map : kMaps)
        EXPECT_EQ(map->size(), 13u);
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::to_string(row.type) + " \"" + row.text + "\"");
        EXPECT_TRUE(row.map->contains(row.type));
        EXPECT_EQ((*row.map)[row.type], row.text);
    }
}

// Model texts are at most 15 characters. Types 6 and 10 are padded with trailing spaces to exactly
// 15.
TEST(CardMaps, ModelTextsFitTheModelField)
{
    InitCardInfoMaps();
    for (const Row& row : kRows) {
        if (row.map == &CardModelMap) {
            EXPECT_LE(std::string(row.text).size(), 15u) << row.type;
        }
    }
    EXPECT_EQ(CardModelMap[CARD_TYPE_6].size(), 15u);
    EXPECT_EQ(CardModelMap[CARD_TYPE_10].size(), 15u);
}

TEST(CardMaps, UnknownTypesAnswerEmptyWithoutAddingRows)
{
    InitCardInfoMaps();
    // The values lie just outside 1..12 and also include a negative value and 256.
    const int unknown[] = {0, 13, 100, 254, 256, -1};
    for (int type : unknown) {
        SCOPED_TRACE(type);
        for (const CardInfoMap* map : kMaps) {
            EXPECT_EQ((*map)[static_cast<CARD_TYPE>(type)], "");
            EXPECT_FALSE(map->contains(static_cast<CARD_TYPE>(type)));
        }
    }
    for (const CardInfoMap* map : kMaps)
        EXPECT_EQ(map->size(), 13u);
}

TEST(CardMaps, InitialisingAgainChangesNothing)
{
    InitCardInfoMaps();
    // The address of a stored text must survive re-initialisation, so repeated calls do not
    // rebuild or reinsert the entries.
    const std::string* model = &CardModelMap[CARD_TYPE_11];
    InitCardInfoMaps();
    InitCardInfoMaps();
    EXPECT_EQ(&CardModelMap[CARD_TYPE_11], model);
    for (const CardInfoMap* map : kMaps)
        EXPECT_EQ(map->size(), 13u);
    for (const Row& row : kRows)
        EXPECT_EQ((*row.map)[row.type], row.text);
}
