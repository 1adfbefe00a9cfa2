// Texts that the token reports for each CNS card type: model, label and
// manufacturer. Filled once by InitCardInfoMaps at start-up, read-only after.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace CNSLib {

enum CARD_TYPE : int {
    CARD_TYPE_1 = 1,
    CARD_TYPE_2 = 2,
    CARD_TYPE_3 = 3,
    CARD_TYPE_4 = 4,
    CARD_TYPE_5 = 5,
    CARD_TYPE_6 = 6,
    CARD_TYPE_7 = 7,
    CARD_TYPE_8 = 8,
    CARD_TYPE_9 = 9,
    CARD_TYPE_10 = 10,
    CARD_TYPE_11 = 11,
    CARD_TYPE_12 = 12,
    CARD_TYPE_UNKNOWN = 255  // card type not recognised
};

// One text per card type. Looking up a type without a row answers "" and
// adds nothing, so concurrent readers never write.
class CardInfoMap {
public:
    const std::string& operator[](CARD_TYPE type) const;
    std::size_t size() const { return m_rows.size(); }
    bool contains(CARD_TYPE type) const { return m_rows.count(type) != 0; }

private:
    friend void InitCardInfoMaps();
    std::map<CARD_TYPE, std::string> m_rows;
};

extern CardInfoMap CardModelMap;   // at most 15 characters (16-character field)
extern CardInfoMap CardLabelMap;
extern CardInfoMap CardManufMap;

// Fills the three maps (13 rows each, types 1-12 and 255). Calling it again
// leaves them as they are.
void InitCardInfoMaps();

}  // namespace CNSLib
