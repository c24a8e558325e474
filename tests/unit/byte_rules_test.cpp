// byte_rules: each rule that accepts or rejects bytes of a request, tried with all 256 byte values
// at each kind of position: the first, second, a middle and the last byte of the run the rule
// governs, and both sides of the sixteen-byte steps of the wide scanner (offsets 15/16 and 31/32
// from where a step starts: a target, a query, a value), in runs whose end falls inside a step and
// runs it leaves whole. A head is read whole, and again cut just before and just after the byte
// and 15 and 16 bytes before it, so that each byte is judged both in a sixteen-byte step and in
// the byte-at-a-time rest. What each byte must give is written here from the rule itself, a small
// model per rule apart from the reader's own byte tables, so that a wrong table entry or a wrong
// step mask fails. Chunk-size lines and trailers go through the body skipper the same way.
#include "httpfront/body.hpp"
#include "httpfront/request.hpp"
#include "httpfront/routing.hpp"

#include "support/bytes.hpp"
#include "support/head_reading.hpp"
#include "support/rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testing_support::HeadReading;
using testing_support::PrintTo;
using testing_support::rowName;
using testing_support::shown;
using namespace std::string_view_literals;
constexpr auto npos = std::string_view::npos;

// ---- the byte classes, as the rules name them ----

constexpr bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool isHexDigit(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool isOneOf(unsigned char c, std::string_view set) {
    return set.find(static_cast<char>(c)) != npos;
}
// A token character: letters, digits and ! # $ % & ' * + - . ^ _ ` | ~.
constexpr bool isTokenByte(unsigned char c) {
    return isAlpha(c) || isDigit(c) || isOneOf(c, "!#$%&'*+-.^_`|~");
}
// A field value byte: tab, space, visible ASCII, and every byte from 0x80.
constexpr bool isValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }
// A Host value byte: letters, digits and ! $ % & ' ( ) * + , - . : ; = [ ] _ ~.
constexpr bool isHostByte(unsigned char c) {
    return isAlpha(c) || isDigit(c) || isOneOf(c, "!$%&'()*+,-.:;=[]_~");
}
constexpr bool isSpaceOrTab(unsigned char c) { return c == ' ' || c == '\t'; }
// A byte a request target may not hold: below 0x21 (a space ends the target, a CR or LF the
// line, both too early) or DEL.
constexpr bool endsOrSpoilsTarget(unsigned char c) { return c <= 0x20 || c == 0x7f; }

constexpr int hexDigitValue(unsigned char c) {
    return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string trimmed(std::string_view s) {
    while (!s.empty() && isSpaceOrTab(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpaceOrTab(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

std::string lowered(std::string_view s) {
    std::string out;
    for (char c : s)
        out += lowerAscii(c);
    return out;
}

// The canonical name: the first byte and each one after '-' in upper case, the rest in lower.
std::string canonical(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i)
        out += i == 0 || name[i - 1] == '-' ? upperAscii(name[i]) : lowerAscii(name[i]);
    return out;
}

// True when 'value', cut into tokens at spaces, tabs and commas, holds 'token' in any letter case.
bool holdsToken(std::string_view value, std::string_view token) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && !isOneOf(static_cast<unsigned char>(value[i]), " \t,"))
            continue;
        if (lowered(value.substr(start, i - start)) == token)
            return true;
        start = i + 1;
    }
    return false;
}

std::string percentDecoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            out += static_cast<char>(hexDigitValue(static_cast<unsigned char>(s[i + 1])) * 16 +
                                     hexDigitValue(static_cast<unsigned char>(s[i + 2])));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- the rules ----

// What a rule says a head gives: "ok" with the value the rule decides, or a failure's name.
struct Outcome {
    std::string outcome;
    std::string value{};
    bool operator==(const Outcome&) const = default;
    friend void PrintTo(const Outcome& o, std::ostream* os) {
        *os << o.outcome;
        if (!o.value.empty())
            *os << " " << shown(o.value);
    }
};
Outcome accepted(std::string value) { return {"ok", std::move(value)}; }
const Outcome badRequest{"badRequest"};

// The value of a field line whose bytes after the colon are 'run', the line's end and the empty
// line following the run; nullopt when the line is malformed. A line feed in the run ends the
// line there: at the run's end, the empty line then ends the head; before a space or tab, a
// continuation line follows, its piece trimmed and joined on with one space; before anything
// else, a line without a colon follows.
std::optional<std::string> fieldValueOf(std::string_view run) {
    std::string value;
    for (std::size_t start = 0; start < run.size();) {
        std::size_t lineFeed = std::min(run.find('\n', start), run.size());
        std::string_view piece = run.substr(start, lineFeed - start);
        if (start > 0 && (piece.empty() || !isSpaceOrTab(piece.front())))
            return std::nullopt;
        if (!std::all_of(piece.begin(), piece.end(),
                         [](unsigned char c) { return isValueByte(c); }))
            return std::nullopt;
        std::string part = trimmed(piece);
        if (!part.empty())
            value += (value.empty() ? "" : " ") + part;
        start = lineFeed + 1;
    }
    return value;
}

// Where the scheme of a target ends (its colon): a letter, then letters, digits, + - ., then
// ':'; npos when the target does not begin with one.
std::size_t schemeColon(std::string_view target) {
    if (target.empty() || !isAlpha(static_cast<unsigned char>(target[0])))
        return npos;
    for (std::size_t i = 1; i < target.size(); ++i) {
        auto c = static_cast<unsigned char>(target[i]);
        if (c == ':')
            return i;
        if (!isAlpha(c) && !isDigit(c) && !isOneOf(c, "+-."))
            return npos;
    }
    return npos;
}

// What a request target gives by the target rules, as "raw=.. path=.. query=.. host=..": the
// path as received and percent-decoded, the query after the first '?', and the request's host:
// the target's own (a full URL's, or CONNECT's host and port, after any userinfo), else
// 'hostField'. Forms: "*"; a path from '/'; "scheme:" then "//" authority and a path, a path, or
// an opaque rest that names no path; for CONNECT, an authority and an optional path. Fails on a
// byte that ends or spoils the target, on a '%' without two hexadecimal digits after it (in the
// query and host too), and on a target with neither a scheme nor a leading '/' (but CONNECT's).
std::optional<std::string> targetParts(std::string_view target, bool isConnect,
                                       std::string_view hostField) {
    if (target.empty())
        return std::nullopt;
    for (std::size_t i = 0; i < target.size(); ++i) {
        auto c = static_cast<unsigned char>(target[i]);
        if (endsOrSpoilsTarget(c))
            return std::nullopt;
        if (c == '%' &&
            !(i + 2 < target.size() && isHexDigit(static_cast<unsigned char>(target[i + 1])) &&
              isHexDigit(static_cast<unsigned char>(target[i + 2]))))
            return std::nullopt;
    }
    std::string_view host, rawPath, query;
    auto authorityThenPath = [&](std::string_view rest) {
        std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        std::size_t at = authority.rfind('@');
        host = at == npos ? authority : authority.substr(at + 1);
        rawPath = slash == npos ? ""sv : rest.substr(slash);
    };
    if (target == "*") {
        rawPath = target;
    } else {
        std::size_t question = target.find('?');
        std::string_view beforeQuery = target.substr(0, question);
        if (question != npos)
            query = target.substr(question + 1);
        if (beforeQuery.starts_with('/')) {
            rawPath = beforeQuery;
        } else if (isConnect) {
            authorityThenPath(beforeQuery);
        } else {
            std::size_t colon = schemeColon(beforeQuery);
            if (colon == npos)
                return std::nullopt;
            std::string_view rest = beforeQuery.substr(colon + 1);
            if (rest.starts_with("//"))
                authorityThenPath(rest.substr(2));
            else if (rest.starts_with('/'))
                rawPath = rest;
        }
    }
    return "raw=" + std::string(rawPath) + " path=" + percentDecoded(rawPath) +
           " query=" + std::string(query) + " host=" + std::string(host.empty() ? hostField : host);
}

Outcome fromTarget(std::string_view target, bool isConnect, std::string_view hostField) {
    std::optional<std::string> parts = targetParts(target, isConnect, hostField);
    return parts ? accepted(*parts) : badRequest;
}

// The rule for a request version in "GET /p <run>\r\n": "HTTP/", a digit, '.', a digit; a major
// version other than 1 is unsupported. A byte after the eight is no part of the line, unless it
// is a line feed: the line ends there and the next line is the empty one, so the head ends
// without its Host field.
Outcome versionRule(std::string_view run) {
    static constexpr std::string_view pattern = "HTTP/d.d";
    if (run.size() == 9)
        return run[8] == '\n' ? Outcome{"missingHost"} : badRequest;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        auto c = static_cast<unsigned char>(run[i]);
        if (pattern[i] == 'd' ? !isDigit(c) : c != pattern[i])
            return badRequest;
    }
    if (run[5] != '1')
        return {"unsupportedVersion"};
    return accepted(std::string(run.substr(5)));
}

// The rule for a field line "<run>: v" after "X-A: 1": a name of token bytes up to the first
// colon, in canonical form. A name holding a space has a reply of its own; a space or tab first
// makes the line a continuation of X-A; a line feed first is the empty line, which ends the head
// before the line.
Outcome fieldNameRule(std::string_view run) {
    auto c = static_cast<unsigned char>(run[0]);
    if (isSpaceOrTab(c))
        return accepted("X-A: 1 " + trimmed(std::string(run) + ": v") + "\n");
    if (c == '\n')
        return accepted("X-A: 1\n");
    std::string line = std::string(run) + ": v";
    std::size_t colon = line.find(':');
    std::string_view name = std::string_view(line).substr(0, colon);
    if (name.empty())
        return badRequest;
    bool hasSpace = false;
    for (unsigned char b : name) {
        if (b == ' ')
            hasSpace = true;
        else if (!isTokenByte(b))
            return badRequest;
    }
    if (hasSpace)
        return {"invalidHeaderName"};
    return accepted("X-A: 1\n" + canonical(name) + ": " + trimmed(line.substr(colon + 1)) + "\n");
}

// The rule for a Host value: field value rules first, then only Host bytes.
Outcome hostRule(std::string_view run) {
    std::optional<std::string> value = fieldValueOf(run);
    if (!value)
        return badRequest;
    if (!std::all_of(value->begin(), value->end(), [](unsigned char c) { return isHostByte(c); }))
        return {"malformedHost"};
    return accepted(*value);
}

// The rule for a Content-Length value: a decimal number (the runs stay below 2^63).
Outcome contentLengthRule(std::string_view run) {
    std::optional<std::string> value = fieldValueOf(run);
    if (!value || value->empty() ||
        !std::all_of(value->begin(), value->end(), [](unsigned char c) { return isDigit(c); }))
        return badRequest;
    return accepted(std::to_string(std::stoll(*value)));
}

// The rule for a Transfer-Encoding value on 1.1: "chunked" in any letter case, nothing else.
Outcome transferEncodingRule(std::string_view run) {
    std::optional<std::string> value = fieldValueOf(run);
    if (!value)
        return badRequest;
    if (lowered(*value) != "chunked")
        return {"unsupportedTransferEncoding"};
    return accepted("chunked");
}

// The rule for a token in a field value: the value holds it as a word between spaces, tabs
// and commas, in any letter case.
Outcome tokenRule(std::string_view run, std::string_view token) {
    std::optional<std::string> value = fieldValueOf(run);
    if (!value)
        return badRequest;
    return accepted(holdsToken(*value, token) ? "yes" : "no");
}

// The Expect rule: an empty value expects nothing; one that holds "100-continue" is routed
// (there is no body, so nothing more happens); any other is refused with 417.
Outcome expectRule(std::string_view run) {
    std::optional<std::string> value = fieldValueOf(run);
    if (!value)
        return badRequest;
    return accepted(value->empty() || holdsToken(*value, "100-continue") ? "200" : "417");
}

// ---- where the bytes go ----

// A run of bytes one rule governs, and the offsets in it where each byte value is put.
struct Shape {
    std::string run;
    std::vector<std::size_t> offsets;
};

// Runs of 'filler' after 'prefix' and before 'suffix', 5 + prefix and suffix, 40 and 48 bytes
// long in all, measured from where the scanner's sixteen-byte steps start. The offsets tried:
// the first, second, a middle and the last filler byte; 14 to 17 and 31 to 33 (both sides of the
// first two steps); in a 40-byte run, whose last eight bytes no step takes, each of those.
std::vector<Shape> shapesOf(std::string_view prefix, char filler, std::string_view suffix) {
    std::vector<Shape> shapes;
    for (std::size_t size : {prefix.size() + 5 + suffix.size(), std::size_t{40}, std::size_t{48}}) {
        std::string run =
            std::string(prefix) + std::string(size - prefix.size() - suffix.size(), filler);
        run += suffix;
        std::size_t first = prefix.size(), last = size - suffix.size() - 1;
        std::vector<std::size_t> offsets{first, first + 1, (first + last) / 2, last};
        for (std::size_t at : {14, 15, 16, 17, 31, 32, 33})
            offsets.push_back(at);
        if (size == 40)
            for (std::size_t at = 32; at < 40; ++at)
                offsets.push_back(at);
        std::erase_if(offsets, [&](std::size_t at) { return at < first || at > last; });
        std::sort(offsets.begin(), offsets.end());
        offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
        shapes.push_back({run, offsets});
    }
    return shapes;
}

// Runs holding "%" and a hexadecimal digit around the byte under test, which is then the first
// or the second digit of an escape, at both sides of the sixteen-byte steps.
std::vector<Shape> escapeShapes(std::string_view prefix) {
    std::vector<Shape> shapes;
    for (std::size_t at : {3, 15, 16, 17, 31, 32, 33}) {
        std::string run = std::string(prefix) + std::string(40, 'z');
        run[at - 1] = '%';
        run[at + 1] = '1';
        shapes.push_back({run, {at}});
        run = std::string(prefix) + std::string(40, 'z');
        run[at - 2] = '%';
        run[at - 1] = '4';
        shapes.push_back({run, {at}});
    }
    return shapes;
}

// 'token' alone, and inside runs that put it across the first and the second step's edge; the
// offsets are all of the token and the bytes on either side of it.
std::vector<Shape> tokenShapes(std::string_view token) {
    std::vector<Shape> shapes;
    std::vector<std::size_t> all(token.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    shapes.push_back({std::string(token), all});
    for (auto [before, separator] :
         {std::pair{std::size_t{13}, ' '}, std::pair{std::size_t{27}, ','}}) {
        std::string run = std::string(before, 'a') + separator + std::string(token) + separator +
                          std::string(8, 'a');
        std::vector<std::size_t> offsets{0, run.size() - 1};
        for (std::size_t at = before - 1; at <= before + token.size() + 2; ++at)
            offsets.push_back(at);
        shapes.push_back({run, offsets});
    }
    return shapes;
}

// ---- rules of the head ----

// One rule: where its runs go in a head (between 'before' and 'after'), what the rule says of a
// run, and what of a reading is the value the rule decides.
struct HeadRule {
    const char* name;
    std::vector<Shape> shapes;
    const char* before;
    const char* after;
    Outcome (*says)(std::string_view run);
    std::string (*valueOf)(const HeadReading& reading);
};

std::string targetValue(const HeadReading& r) {
    return "raw=" + r.rawPath + " path=" + r.path + " query=" + r.query + " host=" + r.host;
}
std::string fieldsValue(const HeadReading& r) { return r.fields; }

// What 'rule' observes of 'head', read whole into 'reading'; routed where the rule is routing's.
Outcome observed(const HeadRule& rule, std::string_view head, const HeadReading& reading) {
    if (reading.outcome != "ok")
        return {reading.outcome};
    if (rule.valueOf != nullptr)
        return accepted(rule.valueOf(reading));
    // Expect is routing's rule: the head read again into a view, and routed.
    std::string text(head);
    httpfront::RequestView view;
    httpfront::RequestScratch scratch;
    httpfront::parseRequestText(text, view, scratch);
    httpfront::ReplyWriter writer;
    httpfront::routeRequest(
        {{"/t", [](httpfront::ResponseWriter&, const httpfront::RequestView&) {}}}, view, writer);
    return accepted(std::to_string(writer.output().status));
}

const std::vector<HeadRule>& headRules() {
    static const std::vector<HeadRule> rules{
        {"method", shapesOf("", 'x', ""), "", " /p HTTP/1.1\r\nHost: h\r\n\r\n",
         [](std::string_view run) {
             return std::all_of(run.begin(), run.end(),
                                [](unsigned char c) { return isTokenByte(c); })
                        ? accepted(std::string(run))
                        : badRequest;
         },
         [](const HeadReading& r) { return r.method; }},
        {"originPath", shapesOf("/", 'z', ""), "GET ", " HTTP/1.1\r\nHost: h\r\n\r\n",
         [](std::string_view run) { return fromTarget(run, false, "h"); }, targetValue},
        // "*" with its byte replaced, and a byte after it.
        {"asteriskForm",
         {{"*", {0}}, {"**", {1}}},
         "OPTIONS ",
         " HTTP/1.1\r\nHost: h\r\n\r\n",
         [](std::string_view run) { return fromTarget(run, false, "h"); },
         targetValue},
        {"query", shapesOf("", 'z', ""), "GET /p?", " HTTP/1.1\r\nHost: h\r\n\r\n",
         [](std::string_view run) { return fromTarget("/p?" + std::string(run), false, "h"); },
         targetValue},
        {"escapeInPath", escapeShapes("/"), "GET ", " HTTP/1.1\r\nHost: h\r\n\r\n",
         [](std::string_view run) { return fromTarget(run, false, "h"); }, targetValue},
        {"escapeInQuery", escapeShapes(""), "GET /p?", " HTTP/1.1\r\nHost: h\r\n\r\n",
         [](std::string_view run) { return fromTarget("/p?" + std::string(run), false, "h"); },
         targetValue},
        {"scheme", shapesOf("", 'w', "://a.b/p"), "GET ", " HTTP/1.1\r\nHost: h\r\n\r\n",
         [](std::string_view run) { return fromTarget(run, false, "h"); }, targetValue},
        {"absoluteAuthority", shapesOf("http://", 'w', "/p"), "GET ",
         " HTTP/1.1\r\nHost: h\r\n\r\n",
         [](std::string_view run) { return fromTarget(run, false, "h"); }, targetValue},
        {"absolutePath", shapesOf("http://a.b/", 'z', ""), "GET ", " HTTP/1.1\r\nHost: h\r\n\r\n",
         [](std::string_view run) { return fromTarget(run, false, "h"); }, targetValue},
        // CONNECT needs no Host field.
        {"connectAuthority", shapesOf("", 'w', ":1"), "CONNECT ", " HTTP/1.1\r\n\r\n",
         [](std::string_view run) { return fromTarget(run, true, ""); }, targetValue},
        {"connectSingleByte",
         {{"w", {0}}},
         "CONNECT ",
         " HTTP/1.1\r\n\r\n",
         [](std::string_view run) { return fromTarget(run, true, ""); },
         targetValue},
        {"version",
         {{"HTTP/1.1", {0, 1, 2, 3, 4, 5, 6, 7}}, {"HTTP/1.1x", {8}}},
         "GET /p ",
         "\r\nHost: h\r\n\r\n",
         versionRule,
         [](const HeadReading& r) { return r.version; }},
        {"fieldName", shapesOf("", 'n', ""), "GET /p HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n",
         ": v\r\n\r\n", fieldNameRule, fieldsValue},
        {"fieldValue", shapesOf("", 'v', ""), "GET /p HTTP/1.1\r\nHost: h\r\nX-A: ", "\r\n\r\n",
         [](std::string_view run) {
             std::optional<std::string> value = fieldValueOf(run);
             return value ? accepted("X-A: " + *value + "\n") : badRequest;
         },
         fieldsValue},
        {"continuedValue", shapesOf("", 'v', ""), "GET /p HTTP/1.1\r\nHost: h\r\nX-A: a\r\n ",
         "\r\n\r\n",
         [](std::string_view run) {
             std::optional<std::string> value = fieldValueOf(" " + std::string(run));
             return value ? accepted("X-A: a" + (value->empty() ? "" : " " + *value) + "\n")
                          : badRequest;
         },
         fieldsValue},
        {"host", shapesOf("", 'z', ""), "GET /p HTTP/1.1\r\nHost: ", "\r\n\r\n", hostRule,
         [](const HeadReading& r) { return r.host; }},
        {"contentLength",
         {{"11111", {0, 2, 4}}, {std::string(18, '1'), {0, 1, 9, 15, 16, 17}}},
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: ",
         "\r\n\r\n",
         contentLengthRule,
         [](const HeadReading& r) { return std::to_string(r.contentLength); }},
        {"transferEncoding",
         {{"chunked", {0, 1, 2, 3, 4, 5, 6}}},
         "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ",
         "\r\n\r\n",
         transferEncodingRule,
         [](const HeadReading& r) { return std::string(r.isChunked ? "chunked" : "none"); }},
        {"connectionClose", tokenShapes("close"), "GET /p HTTP/1.1\r\nHost: h\r\nConnection: ",
         "\r\n\r\n", [](std::string_view run) { return tokenRule(run, "close"); },
         [](const HeadReading& r) { return std::string(r.asksToClose ? "yes" : "no"); }},
        {"connectionKeepAlive10", tokenShapes("keep-alive"), "GET /p HTTP/1.0\r\nConnection: ",
         "\r\n\r\n", [](std::string_view run) { return tokenRule(run, "keep-alive"); },
         [](const HeadReading& r) { return std::string(r.wantsKeepAlive10 ? "yes" : "no"); }},
        {"expect", tokenShapes("100-continue"),
         "GET /t HTTP/1.1\r\nHost: h\r\nExpect: ", "\r\n\r\n", expectRule, nullptr},
    };
    return rules;
}

// Reports a byte whose outcome differs; after a few, only their number.
class Mismatches {
  public:
    explicit Mismatches(std::string_view rule) : rule_(rule) {}
    ~Mismatches() { EXPECT_EQ(count_, 0) << rule_ << ": bytes whose outcome differs"; }
    template <typename Want, typename Got>
    void check(const Want& want, const Got& got, unsigned char byte, std::size_t at,
               std::string_view run, std::string_view input, std::string_view how) {
        if (want == got)
            return;
        if (++count_ <= 12)
            ADD_FAILURE() << rule_ << ": byte 0x" << std::hex << int(byte) << std::dec << " at "
                          << at << " of a " << run.size() << "-byte run, " << how
                          << "\n  input: " << shown(input)
                          << "\n  want:  " << testing::PrintToString(want)
                          << "\n  got:   " << testing::PrintToString(got);
    }

  private:
    std::string_view rule_;
    int count_ = 0;
};

class HeadByteRule : public testing::TestWithParam<HeadRule> {};

TEST_P(HeadByteRule, EveryByteAtEveryPosition) {
    const HeadRule& rule = GetParam();
    Mismatches mismatches(rule.name);
    for (const Shape& shape : rule.shapes) {
        for (std::size_t at : shape.offsets) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string run = shape.run;
                run[at] = static_cast<char>(byte);
                std::string head = rule.before + run + rule.after;
                std::size_t where = std::string_view(rule.before).size() + at;
                HeadReading whole = httpfront::readHead(head, {});
                mismatches.check(rule.says(run), observed(rule, head, whole), byte, at, run, head,
                                 "read whole");
                // Cut so that the byte is last of what has arrived, first of what arrives next,
                // and 15 or 16 bytes into the next arrival's first sixteen-byte step.
                for (std::size_t cut : {where, where + 1, where - 15, where - 16}) {
                    if (cut == 0 || cut >= head.size() || cut > where + 1)
                        continue;
                    std::size_t cuts[] = {cut};
                    mismatches.check(whole, httpfront::readHead(head, cuts), byte, at, run, head,
                                     "cut at " + std::to_string(cut));
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, HeadByteRule, testing::ValuesIn(headRules()), rowName);

// ---- rules of a chunked body ----

// The size a chunk-size line gives by the chunked coding's grammar: hexadecimal digits, then
// extensions, each ';' and a token name, optionally '=' and a token or a quoted string, with
// optional spaces or tabs before ';' and around '='; nullopt when the line does not follow it.
std::optional<std::uint64_t> chunkSizeOf(std::string_view line) {
    std::size_t i = 0;
    std::uint64_t size = 0;
    auto at = [&](std::size_t j) { return static_cast<unsigned char>(line[j]); };
    for (; i < line.size() && isHexDigit(at(i)); ++i)
        size = size << 4 | static_cast<std::uint64_t>(hexDigitValue(at(i)));
    if (i == 0)
        return std::nullopt;
    auto skipSpaces = [&] {
        while (i < line.size() && isSpaceOrTab(at(i)))
            ++i;
    };
    auto skipToken = [&] {
        std::size_t start = i;
        while (i < line.size() && isTokenByte(at(i)))
            ++i;
        return i > start;
    };
    for (;;) {
        std::size_t before = i;
        skipSpaces();
        if (i == line.size())
            return i == before ? std::optional(size) : std::nullopt;
        if (at(i) != ';')
            return std::nullopt;
        ++i;
        skipSpaces();
        if (!skipToken())
            return std::nullopt;
        std::size_t afterName = i;
        skipSpaces();
        if (i == line.size() || at(i) != '=') {
            i = afterName;
            continue;
        }
        ++i;
        skipSpaces();
        if (i < line.size() && at(i) == '"') {
            // A quoted string: tab, space, visible bytes but '"' and '\', bytes from 0x80, and
            // '\' before any of those or '"' or '\'.
            for (++i;; ++i) {
                if (i == line.size())
                    return std::nullopt;
                unsigned char c = at(i);
                if (c == '"')
                    break;
                if (c == '\\') {
                    if (++i == line.size() || !isValueByte(at(i)))
                        return std::nullopt;
                } else if (!isValueByte(c)) {
                    return std::nullopt;
                }
            }
            ++i;
        } else if (!skipToken()) {
            return std::nullopt;
        }
    }
}

// The rule for a trailer line (after the last chunk, following "X-A: 1"): a field line, whose
// name may hold no space, or a continuation; every line ends with CR LF.
bool isTrailerLine(std::string_view line) {
    if (line.find('\n') != npos)
        return false;
    auto valueOk = [](std::string_view value) {
        return std::all_of(value.begin(), value.end(),
                           [](unsigned char c) { return isValueByte(c); });
    };
    if (isSpaceOrTab(static_cast<unsigned char>(line[0])))
        return valueOk(line);
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == npos)
        return false;
    std::string_view name = line.substr(0, colon);
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return isTokenByte(c); }) &&
           valueOk(line.substr(colon + 1));
}

// A chunked body around a run, what the rule says of it, and the body itself; "NEXT" after it
// is the next request's.
struct ChunkRule {
    const char* name;
    std::vector<Shape> shapes;
    // The body for 'run', with a chunk of 'size' bytes where a size is read.
    std::string (*body)(std::string_view run, std::uint64_t size);
    // The chunk size the rule gives, 0 where no size is read, or nullopt when 'run' fails.
    std::optional<std::uint64_t> (*says)(std::string_view run);
};

// The largest chunk whose data the tables send; a larger one is sent only in part.
constexpr std::uint64_t largestSentChunk = 1 << 16;

std::string chunkedAfterSizeLine(std::string_view sizeLine, std::uint64_t size) {
    std::string body = std::string(sizeLine) + "\r\n";
    if (size > largestSentChunk)
        return body + std::string(100, 'd');
    if (size > 0)
        body += std::string(size, 'd') + "\r\n0\r\n";
    return body + "\r\nNEXT";
}

// What skipping a body gives: the status, and the input used and payload passed on success.
Outcome skipped(std::string_view body, std::size_t split) {
    httpfront::BodySkipper skipper(0, true);
    constexpr std::size_t noLimit = SIZE_MAX;
    auto step = skipper.skip(body.substr(0, split), noLimit);
    std::size_t consumed = step.consumed;
    if (step.status == httpfront::BodySkipper::Status::needMore && split < body.size()) {
        step = skipper.skip(body.substr(consumed), noLimit);
        consumed += step.consumed;
    }
    switch (step.status) {
    case httpfront::BodySkipper::Status::failed:
        return {"failed"};
    case httpfront::BodySkipper::Status::ended:
        return {"ended", std::to_string(consumed) + " " + std::to_string(skipper.skipped())};
    case httpfront::BodySkipper::Status::needMore:
        return {"needMore", std::to_string(consumed) + " " + std::to_string(skipper.skipped())};
    case httpfront::BodySkipper::Status::limitReached:
        return {"limitReached"};
    }
    return {"?"};
}

Outcome expectedSkip(std::string_view body, std::optional<std::uint64_t> size) {
    if (!size)
        return {"failed"};
    if (*size > largestSentChunk)
        return {"needMore", std::to_string(body.size()) + " 100"};
    return {"ended", std::to_string(body.size() - 4) + " " + std::to_string(*size)};
}

const std::vector<ChunkRule>& chunkRules() {
    static const std::vector<ChunkRule> rules{
        {"chunkSize",
         {{"5", {0}},
          {"55", {1}},
          {"0005", {0, 1, 2, 3}},
          {"000000000000000a", {0, 1, 7, 14, 15}},
          // The size's one digit, before an extension.
          {"5;n", {0}},
          {"5 ;n", {0}}},
         chunkedAfterSizeLine,
         chunkSizeOf},
        {"chunkExtension",
         {{"5;" + std::string(10, 'n'), {1, 2, 3, 6, 11}},
          {"5;n=" + std::string(10, 'v'), {3, 4, 5, 8, 13}},
          {"5;n=\"" + std::string(8, 'q') + "\"", {4, 5, 6, 9, 12, 13}},
          {"5 ; n = v", {1, 2, 3, 4, 5, 6, 7, 8}},
          {"5;a;b", {2, 3, 4}}},
         chunkedAfterSizeLine,
         chunkSizeOf},
        {"trailerName", shapesOf("", 'n', ""),
         [](std::string_view run, std::uint64_t) {
             return "0\r\nX-A: 1\r\n" + std::string(run) + ": v\r\n\r\nNEXT";
         },
         [](std::string_view run) {
             return isTrailerLine(std::string(run) + ": v") ? std::optional<std::uint64_t>(0)
                                                            : std::nullopt;
         }},
        {"trailerValue", shapesOf("", 'v', ""),
         [](std::string_view run, std::uint64_t) {
             return "0\r\nX-A:" + std::string(run) + "\r\n\r\nNEXT";
         },
         [](std::string_view run) {
             return isTrailerLine("X-A:" + std::string(run)) ? std::optional<std::uint64_t>(0)
                                                             : std::nullopt;
         }},
    };
    return rules;
}

class ChunkByteRule : public testing::TestWithParam<ChunkRule> {};

// The value of the hexadecimal digits 'line' begins with (of its first 16 at most).
std::uint64_t leadingSize(std::string_view line) {
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < line.size() && i < 16 && isHexDigit(line[i]); ++i)
        size = size << 4 | static_cast<std::uint64_t>(hexDigitValue(line[i]));
    return size;
}

TEST_P(ChunkByteRule, EveryByteAtEveryPosition) {
    const ChunkRule& rule = GetParam();
    Mismatches mismatches(rule.name);
    for (const Shape& shape : rule.shapes) {
        for (std::size_t at : shape.offsets) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string run = shape.run;
                run[at] = static_cast<char>(byte);
                std::optional<std::uint64_t> size = rule.says(run);
                // A line that fails is sent with the body a lenient reading would find well
                // framed: the last chunk's, or data of the size its leading digits say.
                std::vector<std::uint64_t> sizes{0, leadingSize(run)};
                if (size)
                    sizes = {*size};
                for (std::uint64_t sent : sizes) {
                    std::string body = rule.body(run, sent);
                    std::size_t where = body.find(run) + at;
                    Outcome want = expectedSkip(body, size);
                    mismatches.check(want, skipped(body, body.size()), byte, at, run, body,
                                     "read whole");
                    for (std::size_t split : {where, where + 1})
                        mismatches.check(want, skipped(body, split), byte, at, run, body,
                                         "split at " + std::to_string(split));
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, ChunkByteRule, testing::ValuesIn(chunkRules()), rowName);

} // namespace
