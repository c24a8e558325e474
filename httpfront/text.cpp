// text: byte classes and small text conversions shared by the reader and the writer.
#include "httpfront/text.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>

namespace httpfront {

bool isValidFieldName(std::string_view name) {
    // The loop below would accept an empty name, having no byte to reject, so emptiness is refused
    // here.
    if (name.empty())
        return false;
    for (char c : name)
        if (!isTokenChar(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Works byte by byte. Bytes outside ASCII have no case here and must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // Equal sizes also keep b[i] in range in the loop below.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (toLowerAscii(a[i]) != toLowerAscii(b[i]))
            return false;
    return true;
}

// Takes two passes: the first checks the whole name, so a bad byte near the end can't leave the
// front already rewritten. "x-gc-msg-type" becomes "X-Gc-Msg-Type".
void canonicalizeInPlace(char* name, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (!isTokenChar(static_cast<unsigned char>(name[i])))
            return;
    bool upper = true;
    for (std::size_t i = 0; i < size; ++i) {
        name[i] = upper ? toUpperAscii(name[i]) : toLowerAscii(name[i]);
        upper = name[i] == '-';
    }
}

std::string canonicalName(std::string_view name) {
    std::string out(name);
    canonicalizeInPlace(out.data(), out.size());
    return out;
}

// Tries each start where 'token' still fits and compares text only when both neighbours are
// boundaries or ends of the value. With "close", the value "keep-alive, close" matches at 12,
// after the space and ending at the value's end, while "closed" fails because 'd' follows.
bool detail::containsToken(std::string_view value, std::string_view token) {
    auto isBoundary = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
    for (std::size_t start = 0; start + token.size() <= value.size(); ++start) {
        if (start > 0 && !isBoundary(value[start - 1]))
            continue;
        std::size_t end = start + token.size();
        if (end != value.size() && !isBoundary(value[end]))
            continue;
        if (equalsIgnoreCase(value.substr(start, token.size()), token))
            return true;
    }
    return false;
}

namespace {
// True when s[i] is '%' followed by two hexadecimal digits.
bool isEscapeAt(std::string_view s, std::size_t i) {
    // The length test must come first, as it guards both reads: in "a%4" the '%' is at 1, and 1 +
    // 2 < 3 is false.
    return i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}
} // namespace

bool hasValidEscapes(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%')
            continue;
        if (!isEscapeAt(s, i))
            return false;
        // Stops on the second digit; the loop's own step moves past it.
        i += 2;
    }
    return true;
}

// 's' must not view 'out', which is cleared before anything is read.
bool percentDecode(std::string_view s, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (!isEscapeAt(s, i))
            return false;
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
        out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
        i += 2;
    }
    return true;
}

// ---- dates ----

void formatHttpDate(std::time_t t, char* out) {
    // Fixed English names, three letters each, so the result doesn't depend on the locale and 3 *
    // index finds a name: month 10 starts at 30, "Nov".
    static constexpr char days[] = "SunMonTueWedThuFriSat";
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Writes exactly two digits, so 'v' must be 0 to 99; the year goes through it in halves, 1994
    // as 19 and 94.
    auto two = [](char* p, int v) {
        p[0] = char('0' + v / 10);
        p[1] = char('0' + v % 10);
    };
    std::memcpy(out, days + 3 * tm.tm_wday, 3);
    out[3] = ',';
    out[4] = ' ';
    two(out + 5, tm.tm_mday);
    out[7] = ' ';
    std::memcpy(out + 8, months + 3 * tm.tm_mon, 3);
    out[11] = ' ';
    int year = tm.tm_year + 1900;
    two(out + 12, year / 100 % 100);
    two(out + 14, year % 100);
    out[16] = ' ';
    two(out + 17, tm.tm_hour);
    out[19] = ':';
    two(out + 20, tm.tm_min);
    out[22] = ':';
    two(out + 23, tm.tm_sec);
    // Fills bytes 25 to 28, the last of httpDateSize; no terminator is written.
    std::memcpy(out + 25, " GMT", 4);
}

std::string localLogStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(text, static_cast<std::size_t>(n));
}

// ---- errors and addresses ----

std::string errnoText(int err) {
    char buffer[256];
    // This form of strerror_r may return a text of its own and leave 'buffer' untouched, so only
    // the returned pointer is read.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    std::string_view description(text);
    if (description.empty() || description.starts_with("Unknown error"))
        return "errno " + std::to_string(err);
    std::string out(description);
    // An all-capital first word is an abbreviation and keeps its letters.
    std::string_view firstWord = description.substr(0, description.find(' '));
    // A one-letter first word doesn't count as an abbreviation. "No such file or directory" has a
    // lower-case 'o' in its first word and so becomes "no such file or directory".
    bool isAbbreviation = firstWord.size() > 1;
    for (char c : firstWord)
        if (c >= 'a' && c <= 'z')
            isAbbreviation = false;
    if (!isAbbreviation)
        out[0] = toLowerAscii(out[0]);
    return out;
}

namespace {

// Lower-case hexadecimal groups, the first longest run of two or more zero groups as "::".
std::string ipv6Text(const unsigned char* bytes) {
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = std::uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    // Starting the length at 1 means a lone zero group never qualifies and is written as "0".
    int bestStart = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
        // "2001:db8::1:0:0:1".
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    std::string out;
    char hex[8];
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // The loop's own step adds the last one of the run.
            i += bestLength - 1;
            continue;
        }
        // No separator at the start, nor after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':')
            out += ':';
        auto result = std::to_chars(hex, hex + sizeof hex, groups[i], 16);
        out.append(hex, result.ptr);
    }
    return out;
}

std::string ipv4Text(const unsigned char* bytes) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        if (i)
            out += '.';
        out += std::to_string(bytes[i]);
    }
    return out;
}

} // namespace

// Any family but AF_INET is read as a sockaddr_in6, so the caller must pass one of these two,
// complete.
std::string peerAddressText(const sockaddr* address) {
    std::string out;
    if (reinterpret_cast<const sockaddr_in*>(address)->sin_family == AF_INET) {
        auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
        out = ipv4Text(reinterpret_cast<const unsigned char*>(&in4->sin_addr));
        out += ':';
        out += std::to_string(ntohs(in4->sin_port));
        return out;
    }
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    const unsigned char* bytes = in6->sin6_addr.s6_addr;
    static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped address keeps its IPv4 part in the last four bytes and is written without
    // brackets or scope, so a client reads the same through either kind of socket.
    if (std::memcmp(bytes, mappedPrefix, 12) == 0) {
        out = ipv4Text(bytes + 12);
    } else {
        out = '[' + ipv6Text(bytes);
        if (in6->sin6_scope_id != 0) {
            char name[IF_NAMESIZE];
            out += '%';
            // An index that no longer has an interface name is written as its number.
            if (if_indextoname(in6->sin6_scope_id, name) != nullptr)
                out += name;
            else
                out += std::to_string(in6->sin6_scope_id);
        }
        out += ']';
    }
    out += ':';
    out += std::to_string(ntohs(in6->sin6_port));
    return out;
}

} // namespace httpfront
