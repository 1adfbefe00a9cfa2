#include "cnslib/apdu/CardInfo.h"

#include <mutex>

namespace CNSLib {

CardInfoMap CardModelMap;
CardInfoMap CardLabelMap;
CardInfoMap CardManufMap;

const std::string& CardInfoMap::operator[](CARD_TYPE type) const
{
    static const std::string kNone;
    auto row = m_rows.find(type);
    return row == m_rows.end() ? kNone : row->second;
}

namespace {

struct CardInfoRow {
    CARD_TYPE type;
    const char* model;  // at most 15 characters, trailing blanks kept
    const char* label;
    const char* manufacturer;
};

const CardInfoRow kRows[] = {
    {CARD_TYPE_1, "KAITEC CNS Card", "KAITEC CNS Card", "KAITEC"},
    {CARD_TYPE_2, "GEMPLS CNS Card", "GEMPLS CNS Card", "GEMPLUS"},
    {CARD_TYPE_3, "Ghirlanda CNS", "Ghirlanda CNS Card", "Ghirlanda"},
    {CARD_TYPE_4, "GIESEC CNS Card", "GIESEC CNS Card", "GIESECKE"},
    {CARD_TYPE_5, "Oberthur CNS", "Oberthur CNS Card", "Oberthur"},
    {CARD_TYPE_6, "ORGA CNS Card  ", "ORGA CNS Card", "ORGA"},
    {CARD_TYPE_7, "AXALTO CNS Card", "AXALTO CNS Card", "AXALTO"},
    {CARD_TYPE_8, "Siemens CNS", "Siemens CNS Card", "Siemens"},
    {CARD_TYPE_9, "ST Incard CNS", "ST InCard CNS Card", "STInCard"},
    {CARD_TYPE_10, "GEP CNS Card   ", "GEP CNS Card", "GEP"},
    {CARD_TYPE_11, "Veltra CNS", "Veltra CNS Card", "Veltra"},
    {CARD_TYPE_12, "Veltra CNS", "Veltra CNS Card", "Veltra"},
    {CARD_TYPE_UNKNOWN, "", "", ""},
};

std::once_flag g_cardInfoOnce;

}  // namespace

void InitCardInfoMaps()
{
    // Every token library that takes over the globals calls this; the rows
    // never change, so only the first call writes and later calls cannot
    // race with readers.
    std::call_once(g_cardInfoOnce, [] {
        for (const CardInfoRow& row : kRows) {
            CardModelMap.m_rows[row.type] = row.model;
            CardLabelMap.m_rows[row.type] = row.label;
            CardManufMap.m_rows[row.type] = row.manufacturer;
        }
    });
}

}  // namespace CNSLib
