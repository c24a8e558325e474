// Test bodies whose bytes show their own order, so a lost, doubled or moved piece is seen, a
// comparison of such bodies that says where they part, and bytes shown readably in messages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace testing_support {

// 'size' bytes of the repeating alphabet, starting at offset 'from': a, b, ... z, a, ...
inline std::string pattern(std::size_t size, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < from + size; ++i)
        out += static_cast<char>('a' + i % 26);
    return out;
}

// Compares bytes too many to print: on a difference, says the sizes and where the first
// difference lies, with a few bytes of each side from there.
inline ::testing::AssertionResult sameBytes(std::string_view got, std::string_view expected) {
    if (got == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.begin() + std::min(got.size(), expected.size()),
                      expected.begin())
            .first -
        got.begin());
    return ::testing::AssertionFailure()
           << got.size() << " bytes, " << expected.size() << " expected; first difference at " << at
           << ": \"" << got.substr(at, 40) << "\" instead of \"" << expected.substr(at, 40) << "\"";
}

// A text with its bytes outside printable ASCII written as \xNN, for messages.
inline std::string shown(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

} // namespace testing_support
