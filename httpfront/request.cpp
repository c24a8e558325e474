// request: pure reading of an HTTP/1.x request head. The scanner reads each byte of a head once,
// as it arrives: it finds every line end while it checks and splits the line, and keeps where it
// stopped, so that a scan after more bytes arrive goes on from there. Each part of the grammar
// (method, target, version, line end, field name, field value) is read by a function of its own,
// which a dispatcher enters where the last scan stopped. The byte rules of a field line live here
// once, for the scanner and for the trailers of a chunked body.
#include "httpfront/request.hpp"

#include "httpfront/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

// The scanner judges sixteen bytes per step with SSE2, part of every x86-64 processor. Built with
// HTTPFRONT_PORTABLE_SCAN (the CMake option WITH_PORTABLE_SCAN) it leaves those steps out and
// takes the byte-at-a-time path that every other processor takes, so that path is built and
// tested on x86-64 too. Every sixteen-byte step below is under this one condition.
#if defined(__SSE2__) && !defined(HTTPFRONT_PORTABLE_SCAN)
#define HTTPFRONT_SCAN_SSE2 1
#include <emmintrin.h>
#else
#define HTTPFRONT_SCAN_SSE2 0
#endif

namespace httpfront {

namespace {

// ---- byte classes ----

constexpr std::size_t indexOf(char c) { return static_cast<unsigned char>(c); }

// Finds the first byte from 'p' on that 'isStopByte' marks, or 'end'. With SSE2 (part of every
// x86-64 processor) sixteen bytes are judged per step by 'isStopVector', which marks the stop
// bytes of sixteen with 0xff, while sixteen are left; with 'judgesEightToo' then eight of a
// shorter rest in one step (a field value before its line end is often that short; a host's
// many marks cost more than its few bytes); the rest one at a time. (Judging a short rest as the
// end of the last sixteen buffered bytes saves instructions but costs time: those loads often
// take in name bytes just rewritten, and wait for the stores.)
template <bool judgesEightToo = false, typename IsStopVector, typename IsStopByte>
const char* findStop(const char* p, const char* end, [[maybe_unused]] IsStopVector isStopVector,
                     IsStopByte isStopByte) {
#if HTTPFRONT_SCAN_SSE2
    for (; end - p >= 16; p += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (auto mask = static_cast<unsigned>(_mm_movemask_epi8(isStopVector(bytes))); mask != 0)
            return p + __builtin_ctz(mask);
    }
    // (Only the lower eight marks of an eight-byte load count.)
    if (judgesEightToo && end - p >= 8) {
        __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(isStopVector(bytes))) & 0xffu;
        if (mask != 0)
            return p + __builtin_ctz(mask);
        p += 8;
    }
#endif
    // Four bytes per turn of the loop, then one at a time.
    for (; end - p >= 4; p += 4) {
        if (isStopByte(p[0]))
            return p;
        if (isStopByte(p[1]))
            return p + 1;
        if (isStopByte(p[2]))
            return p + 2;
        if (isStopByte(p[3]))
            return p + 3;
    }
    while (p < end && !isStopByte(*p))
        ++p;
    return p;
}

#if HTTPFRONT_SCAN_SSE2
// Marks the bytes that are unsigned at most 'limit'.
inline __m128i atMost(__m128i bytes, char limit) {
    return _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(limit)), bytes);
}

// Marks the bytes below 0x20, which neither a field value nor a target may hold (but a tab in a
// value), and DEL.
inline __m128i controlBytes(__m128i bytes) {
    __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes);
    return _mm_or_si128(low, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7f)));
}
#endif

// Bytes a field value may hold: no control bytes but tab (bytes 0x80 and above are allowed).
constexpr std::array<bool, 256> valueByteTable = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = c >= 0x80 || c == '\t' || (c >= 0x20 && c != 0x7f);
    return table;
}();

// What a byte of a request target is to the request line.
enum class TargetByte : std::uint8_t { plain, space, percent, question, control };
constexpr std::array<TargetByte, 256> targetByteTable = [] {
    std::array<TargetByte, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] =
            c < 0x20 || c == 0x7f ? TargetByte::control : TargetByte::plain;
    table[' '] = TargetByte::space;
    table['%'] = TargetByte::percent;
    table['?'] = TargetByte::question;
    return table;
}();

// The first byte from 'p' on that is no plain target byte, or 'end'.
const char* skipPlainTargetBytes(const char* p, const char* end) {
    return findStop(
        p, end,
        [](auto bytes) {
#if HTTPFRONT_SCAN_SSE2
            __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                                         _mm_cmpeq_epi8(bytes, _mm_set1_epi8('%')));
            marks = _mm_or_si128(marks, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('?')));
            return _mm_or_si128(marks, controlBytes(bytes));
#else
            return bytes;
#endif
        },
        [](char c) { return targetByteTable[indexOf(c)] != TargetByte::plain; });
}

// A field name byte in canonical form, or 0 for a byte no name may hold (a space is judged
// apart): [true] in upper case, for the name's first byte and one after '-'; [false] in lower.
constexpr std::array<std::array<char, 256>, 2> nameByteTable = [] {
    std::array<std::array<char, 256>, 2> table{};
    for (int c = 0; c < 256; ++c) {
        if (!isTokenChar(static_cast<unsigned char>(c)))
            continue;
        table[0][static_cast<std::size_t>(c)] = toLowerAscii(static_cast<char>(c));
        table[1][static_cast<std::size_t>(c)] = toUpperAscii(static_cast<char>(c));
    }
    return table;
}();

// True when 's' is the text 'literal'; with the size known the bytes are compared inline.
template <std::size_t N> bool isText(std::string_view s, const char (&literal)[N]) {
    return s.size() == N - 1 && std::memcmp(s.data(), literal, N - 1) == 0;
}

// ---- lines ----

// Size of the line end (CR LF or a bare LF) at 'p': 0 when one may yet come there (nothing or a
// lone CR is buffered), -1 when no line ends at 'p'.
int lineEndAt(const char* p, const char* end) {
    if (end - p >= 2 && std::memcmp(p, "\r\n", 2) == 0) // both bytes in one comparison
        return 2;
    if (p == end)
        return 0;
    if (*p == '\n')
        return 1;
    if (*p != '\r')
        return -1;
    return end - p < 2 ? 0 : -1;
}

// ---- the request line ----

// The parts of a target that is no path alone; the query follows its first '?'.
struct Target {
    std::string_view host;
    std::string_view rawPath;
};

// True when the request line of 'view' is the one that opens an HTTP/2 connection.
bool isPreface(const RequestView& view) {
    // The version first: it is two bytes already read, where the method takes a comparison.
    return view.versionMajor == 2 && view.versionMinor == 0 && isText(view.method, "PRI") &&
           isText(view.target, "*");
}

// The host of an authority: what follows the userinfo, if any. A full URL's host is taken as
// it stands; only its escapes are checked, with the rest of the target.
std::string_view authorityHost(std::string_view authority) {
    std::size_t at = authority.rfind('@');
    return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// Length of a leading "scheme:" ('s' begins with a letter, then letters, digits, "+-."), 0 when
// there is none, npos when 's' begins with ':'.
std::size_t schemeLength(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0)
                return 0;
            continue;
        }
        if (c == ':')
            return i == 0 ? std::string_view::npos : i + 1;
        return 0;
    }
    return 0;
}

// Splits a target whose bytes and escapes are valid, and whose first '?' is at 'question'
// (npos when none), into host and path; false when its form is no valid target.
bool splitTarget(std::string_view target, std::size_t question, bool isConnect, Target& out) {
    out = {};
    if (isText(target, "*")) {
        out.rawPath = target;
        return true;
    }
    std::string_view rest = target.substr(0, question);
    if (isConnect && !target.starts_with('/')) {
        // host:port alone: the authority, then possibly a path.
        std::size_t slash = rest.find('/');
        out.host = authorityHost(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    } else {
        std::size_t scheme = schemeLength(rest);
        if (scheme == std::string_view::npos)
            return false;
        rest.remove_prefix(scheme);
        if (!rest.starts_with('/')) {
            // "scheme:opaque" names no path; without a scheme the target is no path at all.
            if (scheme == 0)
                return false;
            rest = {};
        } else if (scheme != 0 && rest.starts_with("//")) {
            std::size_t slash = rest.find('/', 2);
            std::string_view authority = rest.substr(
                2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
            out.host = authorityHost(authority);
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        }
    }
    out.rawPath = rest;
    return true;
}

// ---- field lines ----

// The first byte from 'p' on that is no lower-case letter or digit, with sixteen judged per
// step while sixteen are buffered: the rest of a name's word is most often in canonical form
// already. Where fewer are left, 'p' itself, for the caller to judge one at a time.
template <typename Byte> Byte* skipLowerCaseRun(Byte* p, const char* end) {
#if HTTPFRONT_SCAN_SSE2
    for (; end - p >= 16; p += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i isLetter = atMost(_mm_sub_epi8(bytes, _mm_set1_epi8('a')), 'z' - 'a');
        __m128i isDigit = atMost(_mm_sub_epi8(bytes, _mm_set1_epi8('0')), 9);
        auto plain = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(isLetter, isDigit)));
        if (plain != 0xffff)
            return p + std::countr_one(plain);
    }
#else
    (void)end;
#endif
    return p;
}

// Reads field name bytes from 'p' as far as they go: token bytes, and spaces when
// 'allowsSpacedName' (noted in 'hasSpacedName'). With a writable 'p' each is rewritten in
// canonical form; 'isUpper' says whether the next byte starts a word, across calls too.
// Returns the first byte that is no name byte, or 'end'.
template <typename Byte>
Byte* readNameBytes(Byte* p, const char* end, bool& isUpper, bool allowsSpacedName,
                    bool& hasSpacedName) {
    // Locals: a store through 'p' may alias what the references name.
    bool upper = isUpper;
    for (;;) {
        for (; p < end; ++p) {
            char canonical = nameByteTable[upper][indexOf(*p)];
            if (canonical == 0)
                break;
            if constexpr (!std::is_const_v<Byte>)
                *p = canonical;
            if (upper && canonical != '-') {
                // A word has begun: its lower-case bytes that follow stay as they are.
                p = skipLowerCaseRun(p + 1, end) - 1;
                upper = false;
                continue;
            }
            upper = canonical == '-';
        }
        if (p == end || *p != ' ' || !allowsSpacedName)
            break;
        hasSpacedName = true;
        ++p;
    }
    isUpper = upper;
    return p;
}

// The first byte from 'p' on that a field value may not hold (a line end among them), or 'end'.
const char* findValueEnd(const char* p, const char* end) {
    return findStop<true>(
        p, end,
        [](auto bytes) {
#if HTTPFRONT_SCAN_SSE2
            __m128i tabs = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'));
            return _mm_andnot_si128(tabs, controlBytes(bytes));
#else
            return bytes;
#endif
        },
        [](char c) { return !valueByteTable[indexOf(c)]; });
}

// A decimal number below 2^63 with nothing else around it.
bool parseContentLength(std::string_view text, std::int64_t& out) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    std::uint64_t value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc{} || value >= (std::uint64_t{1} << 63))
        return false;
    out = static_cast<std::int64_t>(value);
    return true;
}

// ---- what a scan keeps of a head ----

constexpr std::uint32_t noQuestion = UINT32_MAX;
// A stretch of the target, from the target's first byte.
struct TargetPart {
    std::uint32_t start = 0, size = 0;
};
// The request line read so far; offsets count from the first buffered byte.
struct RequestLineSpans {
    std::uint32_t targetStart = 0; // the method runs from the head's start to one before it
    std::uint32_t targetSize = 0;
    std::uint32_t question = noQuestion; // the target's first '?', from its start
    TargetPart host, path;               // found once, when the line has ended
    std::uint8_t major = 0, minor = 0;
    bool hasEscape = false; // the target holds a '%'
};
// A field line read; offsets count from the first buffered byte.
struct FieldSpan {
    std::uint32_t nameStart, nameSize;
    std::uint32_t valueStart, valueSize; // trimmed; continuation pieces joined on
    bool hasSpace;                       // the name holds a space: an invalid header name
};

// ---- the fields, for the view ----

// What a field name means to the front, from its canonical form. Asked once per field line of
// every request: inline, so that the walk over the fields makes no call for it.
enum class FieldKind : std::uint8_t { other, host, transferEncoding, contentLength, connection };
inline FieldKind kindOf(std::string_view name) {
    switch (name.size()) {
    case 4:
        return isText(name, "Host") ? FieldKind::host : FieldKind::other;
    case 10:
        return isText(name, "Connection") ? FieldKind::connection : FieldKind::other;
    case 14:
        return isText(name, "Content-Length") ? FieldKind::contentLength : FieldKind::other;
    case 17:
        return isText(name, "Transfer-Encoding") ? FieldKind::transferEncoding : FieldKind::other;
    default:
        return FieldKind::other;
    }
}

// True when every byte of 'value' may be in a Host value.
bool isHostText(std::string_view value) {
    const char* end = value.data() + value.size();
    return end == findStop(
                      value.data(), end,
                      [](auto bytes) {
#if HTTPFRONT_SCAN_SSE2
                          // Spaces and controls, DEL and beyond ASCII, then the punctuation
                          // a host may not hold: " # / < > ? @ \ ^ ` { | }.
                          __m128i stops = _mm_or_si128(
                              atMost(bytes, 0x20),
                              _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(0x7f)), bytes));
                          auto from = [&](char first, char count) {
                              return atMost(_mm_sub_epi8(bytes, _mm_set1_epi8(first)), count);
                          };
                          stops = _mm_or_si128(stops, from('"', 1));
                          stops = _mm_or_si128(stops, from('>', 2));
                          stops = _mm_or_si128(stops, from('{', 2));
                          for (char c : {'/', '<', '\\', '^', '`'})
                              stops = _mm_or_si128(stops, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)));
                          return stops;
#else
                          return bytes;
#endif
                      },
                      [](char c) { return !isHostChar(static_cast<unsigned char>(c)); });
}

// What the field lines say to the front, found in one walk over them: the first value of each
// field the front acts on, and how often it came.
struct FieldFacts {
    std::string_view host, transferEncoding, contentLength, connection;
    int hostCount = 0, transferEncodingCount = 0;
    bool hasContentLength = false, contentLengthsDiffer = false;
    bool hasSpacedName = false;
};

// The facts of the field lines found in 'buffered'; lists in 'fields' those the handler may
// see (neither Host nor Transfer-Encoding), and notes in 'view' whether a Connection value
// says "close".
FieldFacts gatherFields(const char* buffered, std::span<const FieldSpan> spans,
                        std::vector<HeaderField>& fields, RequestView& view) {
    FieldFacts facts;
    fields.clear();
    for (const FieldSpan& span : spans) {
        HeaderField field{{buffered + span.nameStart, span.nameSize},
                          {buffered + span.valueStart, span.valueSize}};
        facts.hasSpacedName |= span.hasSpace;
        switch (kindOf(field.name)) {
        case FieldKind::host:
            if (facts.hostCount++ == 0)
                facts.host = field.value;
            continue;
        case FieldKind::transferEncoding:
            if (facts.transferEncodingCount++ == 0)
                facts.transferEncoding = field.value;
            continue;
        case FieldKind::contentLength:
            if (!facts.hasContentLength)
                facts.contentLength = field.value;
            else if (field.value != facts.contentLength)
                facts.contentLengthsDiffer = true;
            facts.hasContentLength = true;
            break;
        case FieldKind::connection:
            if (facts.connection.data() == nullptr)
                facts.connection = field.value;
            if (hasToken(field.value, "close"))
                view.asksToClose = true;
            break;
        case FieldKind::other:
            break;
        }
        fields.push_back(field);
    }
    return facts;
}

// Sets the framing of 'view', whose version is set, from the fields' facts; the failure when
// it cannot be read.
ReadFailure readFraming(const FieldFacts& facts, RequestView& view) {
    if (facts.transferEncodingCount > 0 && view.isAtLeast11()) {
        if (facts.transferEncodingCount != 1 ||
            !equalsIgnoreCase(facts.transferEncoding, "chunked"))
            return ReadFailure::unsupportedTransferEncoding;
        view.isChunked = true;
        // Chunked framing wins over a length, but a message with both may be read differently
        // by a proxy in front of us, so the connection ends after it.
        view.framingForcesClose = facts.hasContentLength;
        return ReadFailure::none;
    }
    if (facts.contentLengthsDiffer)
        return ReadFailure::badRequest;
    if (facts.hasContentLength && !parseContentLength(facts.contentLength, view.contentLength))
        return ReadFailure::badRequest;
    // A 1.0 request ignores Transfer-Encoding; one that sends it is not trusted to frame the
    // next request either.
    view.framingForcesClose = facts.transferEncodingCount > 0;
    return ReadFailure::none;
}

// The first failure of a request whose framing was read, in this order: version, Host rules
// (count, presence, bytes), header names.
ReadFailure checkLineAndHost(const RequestView& view, const FieldFacts& facts, bool hasNoFields) {
    bool isPrefaceLine = isPreface(view);
    if (view.versionMajor != 1 && !isPrefaceLine)
        return ReadFailure::unsupportedVersion;
    if (view.isAtLeast11() && facts.hostCount == 0 && !isText(view.method, "CONNECT") &&
        !(isPrefaceLine && hasNoFields))
        return ReadFailure::missingHost;
    if (facts.hostCount > 1)
        return ReadFailure::badRequest;
    if (facts.hostCount == 1 && !isHostText(facts.host))
        return ReadFailure::malformedHost;
    if (facts.hasSpacedName)
        return ReadFailure::invalidHeaderName;
    return ReadFailure::none;
}

// Sets the framing, Host and Connection facts of 'view' (its request line set; 'targetHost' is
// the target's host, if it names one) from the field lines found in 'buffered', and lists in
// 'fields' those the handler sees: neither Host nor the framing fields acted on. Returns the
// first failure in this order: framing, version, Host rules (count, presence, bytes), header
// names.
ReadFailure readFields(std::string_view targetHost, const char* buffered,
                       std::span<const FieldSpan> spans, std::vector<HeaderField>& fields,
                       RequestView& view) {
    view.contentLength = 0;
    view.isChunked = false;
    view.asksToClose = false;
    view.wantsKeepAlive10 = false;
    view.framingForcesClose = false;
    FieldFacts facts = gatherFields(buffered, spans, fields, view);
    ReadFailure failure = readFraming(facts, view);
    if (failure == ReadFailure::none)
        failure = checkLineAndHost(view, facts, spans.empty());
    if (failure != ReadFailure::none)
        return failure;

    view.host = targetHost.empty() ? facts.host : targetHost;
    if (view.versionMajor == 1 && view.versionMinor == 0)
        view.wantsKeepAlive10 = hasToken(facts.connection, "keep-alive");
    // A length beside chunked framing was not acted on, and the handler does not see it.
    if (view.isChunked && facts.hasContentLength)
        std::erase_if(fields, [](const HeaderField& field) {
            return kindOf(field.name) == FieldKind::contentLength;
        });
    view.fields = fields;
    return ReadFailure::none;
}

// Sets the path of 'view' from its raw path, percent-decoded into 'decodedPath' when it holds an
// escape ('hasEscape': the target holds one); the escapes were checked with the request line.
void readPath(RequestView& view, bool hasEscape, std::string& decodedPath) {
    if (!hasEscape || view.rawPath.find('%') == std::string_view::npos) {
        view.path = view.rawPath;
    } else {
        percentDecode(view.rawPath, decodedPath);
        view.path = decodedPath;
    }
}

} // namespace

bool isValidFieldLine(std::string_view line, bool isFirst, bool allowsSpacedName) {
    const char* p = line.data();
    const char* end = p + line.size();
    if (p == end)
        return false;
    if (isSpaceOrTab(*p)) {
        if (isFirst)
            return false;
    } else {
        bool isUpper = true, hasSpacedName = false;
        const char* nameEnd = readNameBytes(p, end, isUpper, allowsSpacedName, hasSpacedName);
        if (nameEnd == p || nameEnd == end || *nameEnd != ':')
            return false;
        p = nameEnd + 1;
    }
    return findValueEnd(p, end) == end;
}

// ---- scanning, one phase at a time ----

// The scanner's state: which part of which line it reads next, and the spans of the lines read.
// Each part of the grammar is read by a phase of its own, which the dispatcher enters where the
// last scan stopped.
struct HeadScanner::State {
    // Which part of which line the scan reads next.
    enum class Phase : std::uint8_t {
        skipping,       // CR/LF after a POST
        method,         // the request line, from its start
        target,         // after the method's space
        version,        // after the target's space
        requestLineEnd, // after the version
        lineStart,      // the start of a field line or of the empty line
        name,           // a field name
        value,          // a field value, or a continuation line's piece
        malformed,      // a malformed line: looking for its end
    };
    // The field line being read.
    struct OpenFieldLine {
        std::uint32_t nameStart = 0, nameSize = 0;
        std::uint32_t valueStart = 0; // after the colon and leading spaces, or a piece's start
        bool isUpper = false;         // the next name byte starts a word
        bool isContinuation = false;  // the line continues the previous field
        bool hasSpace = false;        // the name holds a space
    };
    // What one scan reads: the buffered bytes, from where it stands ('p') to 'end'.
    struct Cursor {
        char* const buffered;
        char* p;
        char* const end;
        std::uint32_t offsetOf(const char* q) const {
            return static_cast<std::uint32_t>(q - buffered);
        }
    };

    // The scanner's calls, each made by the one forwarding to it, into which it is inlined.
    [[gnu::always_inline]] inline void reset(bool afterPost);
    [[gnu::always_inline]] inline HeadRead scan(char* buffered, std::size_t size);
    [[gnu::always_inline]] inline ReadFailure buildView(const char* buffered, RequestView& view,
                                                        RequestScratch& scratch) const;

    // One phase each: reads its part from 'at', leaving 'at' after it, or stops the scan with
    // what it returns (more bytes needed, a malformed line, or the head's end). Called by scan
    // alone, in whose body they are defined inline, so that a request costs no call per phase.
    inline std::optional<HeadRead> skipLineEnds(Cursor& at);
    inline std::optional<HeadRead> scanMethod(Cursor& at);
    inline std::optional<HeadRead> scanTarget(Cursor& at);
    inline std::optional<HeadRead> scanVersion(Cursor& at);
    inline std::optional<HeadRead> endRequestLine(Cursor& at);
    inline std::optional<HeadRead> startFieldLine(Cursor& at); // the empty line ends the head
    inline std::optional<HeadRead> scanName(Cursor& at);
    inline std::optional<HeadRead> scanValue(Cursor& at);
    // Decides the target's form, now that its line has ended, and keeps its host and path;
    // false when the form is no valid target.
    inline bool findTargetParts(const char* buffered);

    // More bytes are needed: the next scan goes on where 'at' stands.
    HeadRead needMoreAt(Cursor at);
    // The line that 'from' is in is malformed: the head fails once that line's end is there.
    HeadRead malformedFrom(Cursor at, const char* from);
    // Joins the trimmed piece of a continuation line (at valueStart) onto its field's value.
    void joinPiece(char* buffered, std::uint32_t pieceSize);

    std::vector<FieldSpan> fields;
    std::uint32_t headStart = 0;
    std::uint32_t offset = 0; // where the next scan goes on
    RequestLineSpans requestLine;
    OpenFieldLine fieldLine;
    Phase phase = Phase::method;
    std::uint8_t crlfToSkip = 0;
};

// A malformed line fails the head, with the one reply of a head that breaks the grammar.
constexpr HeadRead malformedHead{.status = HeadStatus::failed, .failure = ReadFailure::badRequest};

void HeadScanner::State::reset(bool afterPost) {
    fields.clear();
    headStart = 0;
    offset = 0;
    crlfToSkip = afterPost ? 4 : 0;
    phase = afterPost ? Phase::skipping : Phase::method;
}

// The phases run in the order of a head's grammar, each from where the last stopped; a scan
// enters at the phase the last one stopped in, so a line cut short by the end of what is
// buffered goes on from there. Every phase is called from here alone and inlines into it.
HeadRead HeadScanner::State::scan(char* buffered, std::size_t size) {
    // Nothing new since the last scan: usually an empty buffer before a read.
    if (size == offset)
        return {};
    Cursor at{buffered, buffered + offset, buffered + size};
    for (;;) {
        switch (phase) {
        case Phase::skipping:
            if (std::optional<HeadRead> stop = skipLineEnds(at))
                return *stop;
            phase = Phase::method;
            [[fallthrough]];
        case Phase::method:
            if (std::optional<HeadRead> stop = scanMethod(at))
                return *stop;
            phase = Phase::target;
            [[fallthrough]];
        case Phase::target:
            if (std::optional<HeadRead> stop = scanTarget(at))
                return *stop;
            phase = Phase::version;
            [[fallthrough]];
        case Phase::version:
            if (std::optional<HeadRead> stop = scanVersion(at))
                return *stop;
            phase = Phase::requestLineEnd;
            [[fallthrough]];
        case Phase::requestLineEnd:
            if (std::optional<HeadRead> stop = endRequestLine(at))
                return *stop;
            phase = Phase::lineStart;
            [[fallthrough]];
        case Phase::lineStart:
            if (std::optional<HeadRead> stop = startFieldLine(at))
                return *stop;
            if (fieldLine.isContinuation) {
                phase = Phase::value; // a continuation line has no name
                continue;
            }
            phase = Phase::name;
            [[fallthrough]];
        case Phase::name:
            if (std::optional<HeadRead> stop = scanName(at))
                return *stop;
            phase = Phase::value;
            [[fallthrough]];
        case Phase::value:
            if (std::optional<HeadRead> stop = scanValue(at))
                return *stop;
            phase = Phase::lineStart;
            continue;
        case Phase::malformed:
            return malformedFrom(at, at.p);
        }
    }
}

std::optional<HeadRead> HeadScanner::State::skipLineEnds(Cursor& at) {
    for (; crlfToSkip > 0; --crlfToSkip) {
        if (at.p == at.end)
            return needMoreAt(at);
        if (*at.p != '\r' && *at.p != '\n')
            break;
        headStart = at.offsetOf(++at.p);
    }
    return std::nullopt;
}

std::optional<HeadRead> HeadScanner::State::scanMethod(Cursor& at) {
    char*& p = at.p;
    // Most requests are GETs: three token bytes known at once.
    if (at.end - p >= 4 && std::memcmp(p, "GET ", 4) == 0)
        p += 3;
    while (p < at.end && isTokenChar(static_cast<unsigned char>(*p)))
        ++p;
    if (p == at.end)
        return needMoreAt(at);
    if (*p != ' ' || p == at.buffered + headStart)
        return malformedFrom(at, p);
    requestLine.targetStart = at.offsetOf(++p);
    requestLine.question = noQuestion;
    requestLine.hasEscape = false;
    return std::nullopt;
}

std::optional<HeadRead> HeadScanner::State::scanTarget(Cursor& at) {
    char*& p = at.p;
    const char* target = at.buffered + requestLine.targetStart;
    for (;; ++p) {
        p = const_cast<char*>(skipPlainTargetBytes(p, at.end));
        if (p == at.end)
            return needMoreAt(at);
        TargetByte kind = targetByteTable[indexOf(*p)];
        if (kind == TargetByte::space)
            break;
        if (kind == TargetByte::control)
            return malformedFrom(at, p);
        if (kind == TargetByte::question) {
            if (requestLine.question == noQuestion)
                requestLine.question = static_cast<std::uint32_t>(p - target);
            continue;
        }
        // An escape, also in the query or a full URL's host, is two hexadecimal digits; one
        // cut short by the end of what is buffered is read again.
        auto digits = std::min<std::size_t>(static_cast<std::size_t>(at.end - p - 1), 2);
        for (std::size_t i = 1; i <= digits; ++i)
            if (hexValue(p[i]) < 0)
                return malformedFrom(at, p + i);
        if (digits < 2)
            return needMoreAt(at);
        requestLine.hasEscape = true;
        p += 2;
    }
    if (p == target)
        return malformedFrom(at, p);
    requestLine.targetSize = static_cast<std::uint32_t>(p - target);
    ++p;
    return std::nullopt;
}

std::optional<HeadRead> HeadScanner::State::scanVersion(Cursor& at) {
    // "HTTP/d.d"; one cut short by the end of what is buffered is read again.
    static constexpr char pattern[] = "HTTP/0.0";
    // The fixed bytes of all eight compared at once.
    static constexpr auto fixedBytes = std::bit_cast<std::uint64_t>(
        std::array<unsigned char, 8>{0xff, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0});
    static constexpr auto fixedText =
        std::bit_cast<std::uint64_t>(std::array<char, 8>{'H', 'T', 'T', 'P', '/', 0, '.', 0});
    const char* p = at.p;
    std::uint64_t word = 0;
    if (at.end - p >= 8)
        std::memcpy(&word, p, 8);
    if ((word & fixedBytes) != fixedText) {
        auto available = std::min<std::size_t>(static_cast<std::size_t>(at.end - p), 8);
        for (std::size_t i = 0; i < available; ++i) {
            bool matches = i == 5 || i == 7 ? p[i] >= '0' && p[i] <= '9' : p[i] == pattern[i];
            if (!matches)
                return malformedFrom(at, p);
        }
        return needMoreAt(at);
    }
    if (p[5] < '0' || p[5] > '9' || p[7] < '0' || p[7] > '9')
        return malformedFrom(at, p);
    requestLine.major = static_cast<std::uint8_t>(p[5] - '0');
    requestLine.minor = static_cast<std::uint8_t>(p[7] - '0');
    at.p += 8;
    return std::nullopt;
}

std::optional<HeadRead> HeadScanner::State::endRequestLine(Cursor& at) {
    int lineEnd = lineEndAt(at.p, at.end);
    if (lineEnd == 0)
        return needMoreAt(at);
    if (lineEnd < 0)
        return malformedFrom(at, at.p);
    at.p += lineEnd;
    if (!findTargetParts(at.buffered))
        return malformedHead; // the line has ended
    return std::nullopt;
}

bool HeadScanner::State::findTargetParts(const char* buffered) {
    std::string_view target(buffered + requestLine.targetStart, requestLine.targetSize);
    std::size_t question =
        requestLine.question == noQuestion ? std::string_view::npos : requestLine.question;
    // A path (the usual form) is all path up to its query, with no form to judge.
    if (target.front() == '/') {
        requestLine.host = {};
        requestLine.path = {0, static_cast<std::uint32_t>(std::min(question, target.size()))};
        return true;
    }
    std::string_view method(buffered + headStart, requestLine.targetStart - 1 - headStart);
    Target parts;
    if (!splitTarget(target, question, isText(method, "CONNECT"), parts))
        return false;
    auto partOf = [target](std::string_view part) {
        return part.empty() ? TargetPart{}
                            : TargetPart{static_cast<std::uint32_t>(part.data() - target.data()),
                                         static_cast<std::uint32_t>(part.size())};
    };
    requestLine.host = partOf(parts.host);
    requestLine.path = partOf(parts.rawPath);
    return true;
}

std::optional<HeadRead> HeadScanner::State::startFieldLine(Cursor& at) {
    char* p = at.p;
    if (p == at.end)
        return needMoreAt(at);
    if (*p == '\r' || *p == '\n') {
        int lineEnd = lineEndAt(p, at.end);
        if (lineEnd == 0)
            return needMoreAt(at);
        if (lineEnd < 0)
            return malformedFrom(at, p);
        return HeadRead{.headEnd = at.offsetOf(p + lineEnd), .status = HeadStatus::done};
    }
    if (isSpaceOrTab(*p)) {
        // A continuation line, unless there is no field to continue.
        if (fields.empty())
            return malformedFrom(at, p);
        fieldLine.isContinuation = true;
        fieldLine.valueStart = at.offsetOf(p);
        return std::nullopt;
    }
    fieldLine.isContinuation = false;
    fieldLine.isUpper = true;
    fieldLine.hasSpace = false;
    fieldLine.nameStart = at.offsetOf(p);
    return std::nullopt;
}

std::optional<HeadRead> HeadScanner::State::scanName(Cursor& at) {
    char*& p = at.p;
    // Spaces in a name are read and noted: the head then fails as having an invalid field name.
    constexpr bool allowsSpacedName = true;
    p = readNameBytes(p, at.end, fieldLine.isUpper, allowsSpacedName, fieldLine.hasSpace);
    if (p == at.end)
        return needMoreAt(at);
    if (*p != ':' || p == at.buffered + fieldLine.nameStart)
        return malformedFrom(at, p);
    fieldLine.nameSize = at.offsetOf(p) - fieldLine.nameStart;
    fieldLine.valueStart = at.offsetOf(++p);
    return std::nullopt;
}

std::optional<HeadRead> HeadScanner::State::scanValue(Cursor& at) {
    char*& p = at.p;
    char* const valueStart = at.buffered + fieldLine.valueStart;
    if (p == valueStart) {
        // Leading spaces and tabs are no part of a value or of a continuing piece.
        while (p < at.end && isSpaceOrTab(*p))
            ++p;
        fieldLine.valueStart = at.offsetOf(p);
    }
    p = const_cast<char*>(findValueEnd(p, at.end));
    int lineEnd = lineEndAt(p, at.end);
    if (lineEnd == 0)
        return needMoreAt(at);
    if (lineEnd < 0)
        return malformedFrom(at, p);
    char* valueEnd = p;
    while (valueEnd > at.buffered + fieldLine.valueStart && isSpaceOrTab(valueEnd[-1]))
        --valueEnd;
    std::uint32_t valueSize = at.offsetOf(valueEnd) - fieldLine.valueStart;
    if (fieldLine.isContinuation)
        joinPiece(at.buffered, valueSize);
    else
        fields.push_back({fieldLine.nameStart, fieldLine.nameSize, fieldLine.valueStart, valueSize,
                          fieldLine.hasSpace});
    p += lineEnd;
    return std::nullopt;
}

HeadRead HeadScanner::State::needMoreAt(Cursor at) {
    offset = at.offsetOf(at.p);
    return {};
}

HeadRead HeadScanner::State::malformedFrom(Cursor at, const char* from) {
    phase = Phase::malformed;
    if (std::memchr(from, '\n', static_cast<std::size_t>(at.end - from)) == nullptr) {
        offset = at.offsetOf(at.end);
        return {};
    }
    return malformedHead;
}

void HeadScanner::State::joinPiece(char* buffered, std::uint32_t pieceSize) {
    // A value is trimmed as a whole: a piece continuing an empty value takes no separator, and
    // an empty piece adds nothing. The piece moves left, onto the end of its field's value.
    FieldSpan& field = fields.back();
    char* valueEnd = buffered + field.valueStart + field.valueSize;
    if (field.valueSize != 0 && pieceSize != 0) {
        *valueEnd++ = ' ';
        ++field.valueSize;
    }
    std::memmove(valueEnd, buffered + fieldLine.valueStart, pieceSize);
    field.valueSize += pieceSize;
}

// ---- building the view ----

ReadFailure HeadScanner::State::buildView(const char* buffered, RequestView& view,
                                          RequestScratch& scratch) const {
    const char* target = buffered + requestLine.targetStart;
    view.method = {buffered + headStart, requestLine.targetStart - 1 - headStart};
    view.target = {target, requestLine.targetSize};
    view.versionMajor = requestLine.major;
    view.versionMinor = requestLine.minor;
    // The target's parts were found when its line ended.
    std::string_view targetHost(target + requestLine.host.start, requestLine.host.size);
    ReadFailure failure = readFields(targetHost, buffered, fields, scratch.fields, view);
    if (failure != ReadFailure::none)
        return failure;
    view.rawPath = {target + requestLine.path.start, requestLine.path.size};
    view.query = {};
    if (requestLine.question != noQuestion)
        view.query = {target + requestLine.question + 1,
                      requestLine.targetSize - requestLine.question - 1};
    readPath(view, requestLine.hasEscape, scratch.decodedPath);
    return ReadFailure::none;
}

// ---- the scanner ----

HeadScanner::HeadScanner() : state_(std::make_unique<State>()) {}
HeadScanner::~HeadScanner() = default;

void HeadScanner::reset(bool afterPost) { state_->reset(afterPost); }

HeadRead HeadScanner::scan(char* buffered, std::size_t size) {
    return state_->scan(buffered, size);
}

bool HeadScanner::hasRequestBytes(std::size_t bufferedSize) const {
    return bufferedSize > state_->headStart;
}

ReadFailure HeadScanner::buildView(const char* buffered, RequestView& view,
                                   RequestScratch& scratch) const {
    return state_->buildView(buffered, view, scratch);
}

HeadRead parseRequestText(std::string& text, RequestView& view, RequestScratch& scratch) {
    HeadScanner scanner;
    constexpr bool afterPost = false;
    scanner.reset(afterPost);
    HeadRead read = scanner.scan(text.data(), text.size());
    if (read.status != HeadStatus::done)
        return read;
    ReadFailure failure = scanner.buildView(text.data(), view, scratch);
    if (failure != ReadFailure::none)
        return {.status = HeadStatus::failed, .failure = failure};
    return read;
}

} // namespace httpfront
