// Names the rows of a parameterised table after their `name` member (an
// identifier: letters, digits and underscores), so that a failing row is
// known by name: INSTANTIATE_TEST_SUITE_P(Table, Suite, ValuesIn(kRows), RowName()).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace TestSupport {

struct RowName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const
    {
        return info.param.name;
    }
};

}  // namespace TestSupport
