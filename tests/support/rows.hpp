// Table-driven tests: the gtest name of a parameter row, and how gtest prints one.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

namespace testing_support {

// Names a row of any table after its 'name' member, for INSTANTIATE_TEST_SUITE_P; the names must
// be unique within the table and made of letters, digits and '_'.
inline constexpr auto rowName = []<typename Row>(const ::testing::TestParamInfo<Row>& row) {
    return std::string(row.param.name);
};

// Prints a row of any table as its 'name' in gtest's messages, instead of the row's bytes.
// gtest finds a printer by argument-dependent lookup, so a file whose rows live in its own
// namespace takes this one in there with `using testing_support::PrintTo;`. A row type with a
// PrintTo of its own (a hidden friend, not a template) keeps that one.
template <typename Row>
requires requires(const Row& row) {
    { row.name } -> std::convertible_to<std::string_view>;
}
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

} // namespace testing_support
