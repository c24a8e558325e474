// text: byte comparison, canonical header names, token matching, error-number texts, peer address texts and the
// HTTP date, as tables.
#include "httpfront/text.hpp"

#include "support/rows.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <net/if.h>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace httpfront;

using testing_support::PrintTo;
using testing_support::rowName;

// ---- byte comparison ----

// Every size from empty to past the inline word compare, with one byte changed at each place in
// turn: a word left out or read past the end would miss a change there.
TEST(SameBytes, TellsAnyOneChangedByteAtEverySize) {
    std::string base(40, 'a');
    for (std::size_t size = 0; size <= base.size(); ++size) {
        std::string a = base.substr(0, size);
        EXPECT_TRUE(sameBytes(a, std::string(a))) << "size " << size;
        for (std::size_t at = 0; at < size; ++at) {
            std::string b = a;
            b[at] = 'b';
            EXPECT_FALSE(sameBytes(a, b)) << "size " << size << ", changed at " << at;
        }
        if (size > 0) {
            EXPECT_FALSE(sameBytes(a, a.substr(1))) << "sizes differ, " << size;
        }
    }
}

// Every size from empty to past the inline word search, the byte at each place in turn and
// nowhere, among fillers that a word search could take for it (near it in value: '/' - 1,
// '/' + 1, '/' | 0x80; one whose bits are all the others: 0xd0; 0x01), and with a second one
// after it.
TEST(FindByte, FindsTheFirstAtEverySizeAndPlace) {
    for (char filler : {'x', '.', '0', '\xaf', '\xd0', '\x01'})
        for (std::size_t size = 0; size <= 40; ++size) {
            std::string text(size, filler);
            EXPECT_EQ(findByte(text, '/'), std::string_view::npos) << "size " << size;
            for (std::size_t at = 0; at < size; ++at) {
                std::string with = text;
                with[at] = '/';
                if (at + 3 < size)
                    with[at + 3] = '/';
                EXPECT_EQ(findByte(with, '/'), at)
                    << "size " << size << ", at " << at << ", filler " << int(filler);
            }
        }
}

// ---- canonical names ----

struct NameCase {
    const char* name;
    // Both views point at string literals, so the rows hold no storage of their own.
    std::string_view in, want;
};
class CanonicalName : public testing::TestWithParam<NameCase> {};
TEST_P(CanonicalName, UpperCaseStartsEachWord) {
    EXPECT_EQ(canonicalName(GetParam().in), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    All, CanonicalName,
    testing::Values(NameCase{"lower", "content-length", "Content-Length"},
                    NameCase{"upper", "X-GC-MSG-TYPE", "X-Gc-Msg-Type"},
                    NameCase{"asWritten", "X-GC-Msg-Type", "X-Gc-Msg-Type"},
                    NameCase{"underscoreStartsNoWord", "x_gc_msg-type", "X_gc_msg-Type"},
                    NameCase{"doubledHyphen", "a--b", "A--B"},
                    NameCase{"leadingHyphen", "-a", "-A"},
                    NameCase{"digitsAndSymbols", "1st-!x", "1st-!x"},
                    NameCase{"nonTokenLeftAlone", "x-a b", "x-a b"},
                    NameCase{"beyondAsciiLeftAlone", "x-\xc3\xa9", "x-\xc3\xa9"},
                    NameCase{"empty", "", ""}),
    rowName);

// ---- tokens ----

struct TokenCase {
    const char* name;
    // The field value comes first and the token sought second. Both are string views, so swapped
    // arguments would still compile.
    std::string_view value, token;
    bool want;
};
class HasToken : public testing::TestWithParam<TokenCase> {};
TEST_P(HasToken, WholeWordInAnyLetterCase) {
    EXPECT_EQ(hasToken(GetParam().value, GetParam().token), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    All, HasToken,
    testing::Values(
        TokenCase{.name = "alone", .value = "close", .token = "close", .want = true},
        TokenCase{.name = "anyCase", .value = "Keep-Alive", .token = "keep-alive", .want = true},
        TokenCase{.name = "inList", .value = "upgrade, CLOSE", .token = "close", .want = true},
        TokenCase{.name = "tabsAndSpaces", .value = "a,\tclose ,b", .token = "close", .want = true},
        TokenCase{.name = "first", .value = "close,upgrade", .token = "close", .want = true},
        TokenCase{.name = "prefixOfWord", .value = "closed", .token = "close", .want = false},
        TokenCase{.name = "suffixOfWord", .value = "x-close", .token = "close", .want = false},
        TokenCase{
            .name = "semicolonIsNoBoundary", .value = "close;q=1", .token = "close", .want = false},
        TokenCase{
            .name = "continue", .value = "100-continue", .token = "100-continue", .want = true},
        TokenCase{.name = "continueLonger",
                  .value = "100-continues",
                  .token = "100-continue",
                  .want = false},
        TokenCase{.name = "emptyValue", .value = "", .token = "close", .want = false}),
    rowName);

// ---- error texts ----

struct ErrnoCase {
    const char* name;
    int error;
    std::string_view want;
};
class ErrnoText : public testing::TestWithParam<ErrnoCase> {};
TEST_P(ErrnoText, DescriptionLowerCasedUnlessAnAbbreviation) {
    EXPECT_EQ(errnoText(GetParam().error), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    All, ErrnoText,
    testing::Values(ErrnoCase{"addressInUse", EADDRINUSE, "address already in use"},
                    ErrnoCase{"permission", EACCES, "permission denied"},
                    ErrnoCase{"tooManyFiles", EMFILE, "too many open files"},
                    ErrnoCase{"slashInFirstWord", EIO, "input/output error"},
                    ErrnoCase{"abbreviationKept", EDOTDOT, "RFS specific error"},
                    ErrnoCase{"unknown", 4095, "errno 4095"}),
    rowName);

// ---- peer addresses ----

std::string ipv4Peer(const char* address, int port) {
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    // The port field is in network byte order. Without htons, 8085 (0x1F95) would read back as
    // 38175 (0x951F) on a little-endian machine.
    in4.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &in4.sin_addr);
    // No length is passed along, so the family set above is what tells the callee which address
    // structure lies behind the pointer.
    return peerAddressText(reinterpret_cast<const sockaddr*>(&in4));
}

std::string ipv6Peer(const char* address, int port, unsigned scope = 0) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    // Zero means no scope, and the text then has no "%" part.
    in6.sin6_scope_id = scope;
    // inet_pton returns 1 only for a well-formed address. The check names the address, so a typing
    // error in a row is not mistaken for a formatting fault.
    EXPECT_EQ(inet_pton(AF_INET6, address, &in6.sin6_addr), 1) << address;
    return peerAddressText(reinterpret_cast<const sockaddr*>(&in6));
}

struct PeerCase {
    const char* name;
    const char* address; // IPv6 form
    std::string_view want;
};
class PeerAddressText : public testing::TestWithParam<PeerCase> {};
// The port is the same for the whole table, since the rows are about the address part. Other ports
// are tried in the tests below.
TEST_P(PeerAddressText, IPv6) { EXPECT_EQ(ipv6Peer(GetParam().address, 8085), GetParam().want); }
// The longest run of at least two zero groups becomes "::", and the first one wins a tie.
// "1:0:0:2:0:0:0:3" has runs of two and three groups, so the second is shortened: "1:0:0:2::3". A
// lone zero group stays as "0".
INSTANTIATE_TEST_SUITE_P(
    All, PeerAddressText,
    testing::Values(PeerCase{"loopback", "::1", "[::1]:8085"},
                    PeerCase{"unspecified", "::", "[::]:8085"},
                    PeerCase{"mappedIPv4IsADottedQuad", "::ffff:10.1.2.3", "10.1.2.3:8085"},
                    PeerCase{"lowerCaseWithoutLeadingZeros", "2001:0DB8:00AB:0:1:0:0:000F",
                             "[2001:db8:ab:0:1::f]:8085"},
                    PeerCase{"firstOfEqualRunsCompressed", "2001:db8:0:0:1:0:0:1",
                             "[2001:db8::1:0:0:1]:8085"},
                    PeerCase{"longerLaterRunCompressed", "1:0:0:2:0:0:0:3", "[1:0:0:2::3]:8085"},
                    PeerCase{"singleZeroGroupKept", "1:0:2:3:4:5:6:7", "[1:0:2:3:4:5:6:7]:8085"},
                    PeerCase{"trailingRun", "1::", "[1::]:8085"},
                    PeerCase{"noZeros", "fe80:1:2:3:4:5:6:abcd", "[fe80:1:2:3:4:5:6:abcd]:8085"}),
    rowName);

// TEST does not use the fixture class of the same name. The rows above are registered as
// All/PeerAddressText, so the plain suite and the parameterised one do not collide.
TEST(PeerAddressText, IPv4AndPorts) {
    EXPECT_EQ(ipv4Peer("192.168.0.10", 54321), "192.168.0.10:54321");
    EXPECT_EQ(ipv4Peer("0.0.0.0", 0), "0.0.0.0:0");
    // An IPv4 address mapped into IPv6 loses its brackets as well as its prefix; 65535 is the
    // highest port.
    EXPECT_EQ(ipv6Peer("::ffff:127.0.0.1", 65535), "127.0.0.1:65535");
}

TEST(PeerAddressText, ScopeIsTheInterfaceNameElseItsIndex) {
    // Returns 0 if there is no such interface. The test must stop then, because scope 0 means "no
    // scope" and the next check would fail for the wrong reason.
    unsigned loopback = if_nametoindex("lo");
    ASSERT_NE(loopback, 0u);
    EXPECT_EQ(ipv6Peer("fe80::1", 80, loopback), "[fe80::1%lo]:80");
    char name[IF_NAMESIZE];
    unsigned unknown = 99999;
    // Makes sure the index really is unused on this machine; otherwise the expected text would be
    // an interface name and not the number.
    ASSERT_EQ(if_indextoname(unknown, name), nullptr);
    EXPECT_EQ(ipv6Peer("fe80::1", 80, unknown), "[fe80::1%99999]:80");
}

// ---- the HTTP date ----

TEST(FormatHttpDate, ImfFixdate) {
    // Exactly 29 characters with no room for a terminating NUL, so the string below is built with
    // an explicit length.
    char text[httpDateSize];
    auto format = [&](std::time_t t) {
        formatHttpDate(t, text);
        return std::string(text, httpDateSize);
    };
    EXPECT_EQ(format(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The last second of a leap day: one second more would be 1 March.
    EXPECT_EQ(format(1709251199), "Thu, 29 Feb 2024 23:59:59 GMT");
    // Larger than 2147483647, so a time squeezed into 32 signed bits would give a wrong date here.
    EXPECT_EQ(format(4102444800), "Fri, 01 Jan 2100 00:00:00 GMT");
}

} // namespace
