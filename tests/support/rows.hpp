// Table-driven tests: the gtest name of a parameter row.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

// Names a row of any table after its 'name' member, for INSTANTIATE_TEST_SUITE_P; the names must
// be unique within the table and made of letters, digits and '_'.
inline constexpr auto rowName = []<typename Row>(const ::testing::TestParamInfo<Row>& row) {
    return std::string(row.param.name);
};

} // namespace testing_support
