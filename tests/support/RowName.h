// Names parameterised rows after their `name` member (an identifier): INSTANTIATE_...(T, S, ValuesIn(k), RowName()).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace TestSupport {

struct RowName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const { return info.param.name; }
};

}  // namespace TestSupport
