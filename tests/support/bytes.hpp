// Test bodies whose bytes show their own order, so a lost, doubled or moved piece is seen.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

// 'size' bytes of the repeating alphabet, starting at offset 'from': a, b, ... z, a, ...
inline std::string pattern(std::size_t size, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < from + size; ++i)
        out += static_cast<char>('a' + i % 26);
    return out;
}

} // namespace testing_support
