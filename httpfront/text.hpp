// text: byte classes and small text conversions shared by the reader and the writer.
// Owns canonical header names, token matching, percent coding, the HTTP date, error-number
// texts and peer address texts; knows nothing of connections or requests.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

struct sockaddr;

namespace httpfront {

namespace detail {
// A byte table that holds the letters, the digits and the bytes of 'extra'.
constexpr std::array<bool, 256> makeTable(std::string_view extra) {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        bool isAlnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        table[static_cast<std::size_t>(c)] = isAlnum;
    }
    for (char c : extra)
        table[static_cast<unsigned char>(c)] = true;
    return table;
}
inline constexpr auto tokenTable = makeTable("!#$%&'*+-.^_`|~");
inline constexpr auto hostTable = makeTable("!$%&'()*+,-.:;=[]_~");
// hasToken's search, for a token no longer than the value.
bool containsToken(std::string_view value, std::string_view token);
} // namespace detail

// True for the characters a method or header name may consist of.
constexpr bool isTokenChar(unsigned char c) { return detail::tokenTable[c]; }
// True for the characters a Host value may consist of.
constexpr bool isHostChar(unsigned char c) { return detail::hostTable[c]; }
// True when every byte of 'name' is a token character and it is not empty.
bool isValidFieldName(std::string_view name);
// True for the white space of field lines and chunk extensions: a space or a tab.
constexpr bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

namespace detail {
// The eight bytes at 'p' as one word, in memory order.
inline std::uint64_t wordAt(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}
} // namespace detail

// True when 'a' and 'b' hold the same bytes. A text of 8 to 32 bytes (a field name or value, a
// route's segment, a reply's own field lines) is compared inline, a word at a time with the
// last word overlapping; others by memcmp.
inline bool sameBytes(std::string_view a, std::string_view b) {
    std::size_t size = a.size();
    if (size != b.size())
        return false;
    if (size < 8 || size > 32)
        return size == 0 || std::memcmp(a.data(), b.data(), size) == 0;
    using detail::wordAt;
    std::uint64_t differs = 0;
    for (std::size_t at = 0; at + 8 < size; at += 8)
        differs |= wordAt(a.data() + at) ^ wordAt(b.data() + at);
    differs |= wordAt(a.data() + size - 8) ^ wordAt(b.data() + size - 8);
    return differs == 0;
}

// The place of the first 'c' in 'text', or npos. A text of 8 to 32 bytes (a path's segments are
// usually that long) is searched inline, a word at a time with the last word overlapping; others
// by memchr.
inline std::size_t findByte(std::string_view text, char c) {
    std::size_t size = text.size();
    if (size < 8 || size > 32 || std::endian::native != std::endian::little)
        return text.find(c);
    constexpr std::uint64_t ones = 0x0101010101010101, highBits = ones * 0x80;
    std::uint64_t pattern = ones * static_cast<unsigned char>(c);
    // A byte of 'c' becomes zero; the lowest high bit left marks the first zero byte (a borrow
    // can mark bytes above it only).
    auto firstIn = [&](std::size_t at) {
        std::uint64_t word = detail::wordAt(text.data() + at) ^ pattern;
        std::uint64_t marks = (word - ones) & ~word & highBits;
        return marks == 0 ? std::string_view::npos
                          : at + static_cast<std::size_t>(std::countr_zero(marks) / 8);
    };
    for (std::size_t at = 0; at + 8 < size; at += 8)
        if (std::size_t found = firstIn(at); found != std::string_view::npos)
            return found;
    return firstIn(size - 8);
}

constexpr char toLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
constexpr char toUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
// Compares two texts ignoring the letter case of ASCII letters.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Rewrites a header name in place in canonical form (first letter and every letter after '-'
// upper case, other letters lower case); names with a non-token byte are left as they are.
void canonicalizeInPlace(char* name, std::size_t size);
// The canonical form of 'name' (see canonicalizeInPlace).
std::string canonicalName(std::string_view name);

// True when 'value' holds 'token' (lower case) as a whole word bounded by space, tab or comma,
// compared without regard to letter case.
inline bool hasToken(std::string_view value, std::string_view token) {
    // Usually the value is empty or shorter: no search.
    return !token.empty() && token.size() <= value.size() && detail::containsToken(value, token);
}

// Value of one hexadecimal digit, or -1.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
// True when every '%' in 's' starts a two-digit hexadecimal escape.
bool hasValidEscapes(std::string_view s);
// Percent-decodes 's' into 'out' ('+' stays '+'); false (out unspecified) on a malformed escape.
bool percentDecode(std::string_view s, std::string& out);

// ---- dates ----
constexpr std::size_t httpDateSize = 29;
// Formats 't' as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") into 'out'.
void formatHttpDate(std::time_t t, char* out);
// The current time as an IMF-fixdate; formatted at most once per second per thread. (Inline:
// every reply takes it.)
inline std::string_view currentHttpDate() {
    thread_local std::time_t cachedSecond = -1;
    thread_local char cached[httpDateSize];
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != cachedSecond) {
        formatHttpDate(now.tv_sec, cached);
        cachedSecond = now.tv_sec;
    }
    return {cached, httpDateSize};
}
// The local date and time for log lines, "2006/01/02 15:04:05 ", following the process's zone.
std::string localLogStamp();

// ---- errors and addresses ----
// The text of an error number: the system's description with a lower-case first letter unless
// it starts with an all-capital abbreviation; "errno N" for a number without a description.
std::string errnoText(int err);

// The peer address text: "1.2.3.4:80" for IPv4 (also IPv4-mapped), "[::1]:80" for IPv6,
// "[fe80::1%eth0]:80" with a scope.
std::string peerAddressText(const sockaddr* address);

} // namespace httpfront
