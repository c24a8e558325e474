// request: pure reading of an HTTP/1.x request head. The checks of one line (the request line,
// a field line) are written once, here: the scanner runs them on lines that end before the head
// does, and parseHead runs them as it walks a complete head, finding each line end as it goes.
#include "httpfront/request.hpp"

#include "httpfront/text.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <type_traits>

namespace httpfront {

std::string_view RequestView::header(std::string_view name) const {
    for (const HeaderField& field : fields)
        if (equalsIgnoreCase(field.name, name))
            return field.value;
    return {};
}

namespace {

// ---- byte classes ----

constexpr std::size_t indexOf(char c) { return static_cast<unsigned char>(c); }

constexpr bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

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

// Size of the line end (CR LF or a bare LF) at 'p', or 0 when no line ends there.
std::size_t lineEndSize(const char* p, const char* end) {
    if (p == end)
        return 0;
    if (*p == '\r')
        return end - p >= 2 && p[1] == '\n' ? 2 : 0;
    return *p == '\n' ? 1 : 0;
}

// The text of the line starting at 'pos' (without its CR LF or bare LF), and where the next
// line starts; 'next' is npos when the line has not ended yet.
struct Line {
    std::string_view text;
    std::size_t next;
};
Line lineAt(std::string_view buffer, std::size_t pos) {
    const void* found = std::memchr(buffer.data() + pos, '\n', buffer.size() - pos);
    if (found == nullptr)
        return {{}, std::string_view::npos};
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
    std::size_t next = end + 1;
    if (end > pos && buffer[end - 1] == '\r')
        --end;
    return {std::string_view(buffer.data() + pos, end - pos), next};
}

// ---- the request line ----

struct Target {
    std::string_view host;
    std::string_view rawPath;
    std::string_view query;
};

struct RequestLine {
    std::string_view method, target;
    int major = 0, minor = 0;
    bool hasEscape = false; // the target holds a '%'
    Target parts;
    bool isPreface() const {
        return isText(method, "PRI") && isText(target, "*") && major == 2 && minor == 0;
    }
};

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
// (npos when none), into host, path and query; false when its form is no valid target.
bool splitTarget(std::string_view target, std::size_t question, bool isConnect, Target& out) {
    out = {};
    if (isText(target, "*")) {
        out.rawPath = target;
        return true;
    }
    std::string_view rest = target.substr(0, question);
    if (question != std::string_view::npos)
        out.query = target.substr(question + 1);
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

// Checks the request line whose text starts at 'p', reading no further than 'end': a token
// method, one space, a target without control bytes whose every '%' starts a two-digit escape,
// one space, "HTTP/d.d". Returns the size of its text, or 0 when it is malformed; the line is
// valid when its text ends there.
std::size_t readRequestLine(const char* p, const char* end, RequestLine& out) {
    const char* start = p;
    while (p < end && isTokenChar(static_cast<unsigned char>(*p)))
        ++p;
    if (p == start || p == end || *p != ' ')
        return 0;
    out.method = std::string_view(start, static_cast<std::size_t>(p - start));

    const char* target = ++p;
    std::size_t question = std::string_view::npos;
    out.hasEscape = false;
    for (;; ++p) {
        if (p == end)
            return 0;
        TargetByte kind = targetByteTable[indexOf(*p)];
        if (kind == TargetByte::plain)
            continue;
        if (kind == TargetByte::space)
            break;
        if (kind == TargetByte::control)
            return 0;
        if (kind == TargetByte::question) {
            if (question == std::string_view::npos)
                question = static_cast<std::size_t>(p - target);
            continue;
        }
        // An escape, also in the query or a full URL's host, is two hexadecimal digits.
        if (end - p < 3 || hexValue(p[1]) < 0 || hexValue(p[2]) < 0)
            return 0;
        out.hasEscape = true;
        p += 2;
    }
    if (p == target)
        return 0;
    out.target = std::string_view(target, static_cast<std::size_t>(p - target));

    const char* v = ++p;
    if (end - v < 8 || std::memcmp(v, "HTTP/", 5) != 0 || v[6] != '.' || v[5] < '0' || v[5] > '9' ||
        v[7] < '0' || v[7] > '9')
        return 0;
    out.major = v[5] - '0';
    out.minor = v[7] - '0';
    if (!splitTarget(out.target, question, isText(out.method, "CONNECT"), out.parts))
        return 0;
    return static_cast<std::size_t>(v + 8 - start);
}

// True when 'text' (a line without its line end) is a valid request line.
bool isValidRequestLine(std::string_view text) {
    RequestLine line;
    std::size_t checked = readRequestLine(text.data(), text.data() + text.size(), line);
    return checked != 0 && checked == text.size();
}

// ---- field lines ----

// The shape of a field line found while checking it; offsets count from the line's start.
struct FieldLine {
    std::size_t checkedSize; // bytes that passed the checks: the whole text of a valid line, 0
                             // for a malformed name or a misplaced continuation
    std::size_t nameSize;    // 0 for a continuation line
    std::size_t valueStart;  // after the colon; 0 for a continuation line
    bool hasSpacedName;
};

// Checks the field line whose text starts at 'p', reading no further than 'end': a token name
// (a space in it only when 'allowsSpacedName'), a colon and a value, or a continuation (leading
// space or tab) unless it is the section's first line; a value holds no control bytes but tab.
// With a writable 'p' the name is rewritten in canonical form as it is checked.
template <typename Byte>
FieldLine readFieldLine(Byte* p, const char* end, bool isFirst, bool allowsSpacedName) {
    FieldLine line{};
    Byte* start = p;
    if (p == end)
        return line;
    if (isSpaceOrTab(*p)) {
        if (isFirst)
            return line;
    } else {
        bool isUpper = true;
        for (; p < end; ++p) {
            char canonical = nameByteTable[isUpper][indexOf(*p)];
            if (canonical != 0) {
                if constexpr (!std::is_const_v<Byte>)
                    *p = canonical;
                isUpper = canonical == '-';
            } else if (*p == ' ' && allowsSpacedName) {
                line.hasSpacedName = true;
            } else {
                break;
            }
        }
        if (p == start || p == end || *p != ':')
            return line;
        line.nameSize = static_cast<std::size_t>(p - start);
        line.valueStart = line.nameSize + 1;
        ++p;
    }
    while (p < end && valueByteTable[indexOf(*p)])
        ++p;
    line.checkedSize = static_cast<std::size_t>(p - start);
    return line;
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

// ---- the steps of parseHead ----

// Reads the field lines from 'p' through the empty line that ends the head, checking each:
// names are rewritten in canonical form, continuation lines joined onto their field's value
// with one space (moving bytes left inside the head), values trimmed. False when a line is
// malformed or the head has no empty line.
bool readFields(char* p, const char* end, std::vector<HeaderField>& fields, bool& hasSpacedName) {
    fields.clear();
    hasSpacedName = false;
    char* valueStart = nullptr; // the previous field's value, for joining
    char* valueEnd = nullptr;
    for (;;) {
        if (lineEndSize(p, end) != 0)
            return true;
        FieldLine line = readFieldLine(p, end, fields.empty(), true);
        std::size_t lineEnd = line.checkedSize == 0 ? 0 : lineEndSize(p + line.checkedSize, end);
        if (lineEnd == 0)
            return false;
        char* pieceStart = p + line.valueStart;
        char* pieceEnd = p + line.checkedSize;
        while (pieceStart < pieceEnd && isSpaceOrTab(*pieceStart))
            ++pieceStart;
        while (pieceEnd > pieceStart && isSpaceOrTab(pieceEnd[-1]))
            --pieceEnd;
        std::size_t pieceSize = static_cast<std::size_t>(pieceEnd - pieceStart);
        if (line.nameSize == 0) {
            // A value is trimmed as a whole: a piece continuing an empty value takes no
            // separator, and an empty piece adds nothing.
            if (valueEnd != valueStart && pieceSize != 0)
                *valueEnd++ = ' ';
            std::memmove(valueEnd, pieceStart, pieceSize);
            valueEnd += pieceSize;
            fields.back().value =
                std::string_view(valueStart, static_cast<std::size_t>(valueEnd - valueStart));
        } else {
            valueStart = pieceStart;
            valueEnd = pieceEnd;
            fields.push_back({std::string_view(p, line.nameSize), {valueStart, pieceSize}});
            hasSpacedName = hasSpacedName || line.hasSpacedName;
        }
        p += line.checkedSize + lineEnd;
    }
}

// Sets the framing, Host and Connection facts of 'view' from the fields and drops Host and the
// framing fields acted on. Returns the first failure in this order: framing, version, Host
// rules (count, presence, bytes), header names.
ReadFailure readFramingAndHost(const RequestLine& line, bool hasSpacedName,
                               std::vector<HeaderField>& fields, RequestView& view) {
    view.contentLength = 0;
    view.isChunked = false;
    view.hasCloseToken = false;
    view.wantsKeepAlive10 = false;
    view.mustClose = false;

    std::string_view hostValue, contentLength, connection;
    int hostCount = 0, transferEncodingCount = 0;
    bool hasContentLength = false, contentLengthsDiffer = false;
    std::string_view transferEncoding;
    for (const HeaderField& field : fields) {
        if (isText(field.name, "Host")) {
            if (hostCount++ == 0)
                hostValue = field.value;
        } else if (isText(field.name, "Transfer-Encoding")) {
            if (transferEncodingCount++ == 0)
                transferEncoding = field.value;
        } else if (isText(field.name, "Content-Length")) {
            if (!hasContentLength)
                contentLength = field.value;
            else if (field.value != contentLength)
                contentLengthsDiffer = true;
            hasContentLength = true;
        } else if (isText(field.name, "Connection")) {
            if (connection.data() == nullptr)
                connection = field.value;
            if (hasToken(field.value, "close"))
                view.hasCloseToken = true;
        }
    }
    bool isAtLeast11 = view.isAtLeast11();
    if (transferEncodingCount > 0 && isAtLeast11) {
        if (transferEncodingCount != 1 || !equalsIgnoreCase(transferEncoding, "chunked"))
            return ReadFailure::unsupportedTransferEncoding;
        view.isChunked = true;
        // Chunked framing wins over a length, but a message with both may be read differently
        // by a proxy in front of us, so the connection ends after it.
        view.mustClose = hasContentLength;
    } else {
        if (contentLengthsDiffer)
            return ReadFailure::badRequest;
        if (hasContentLength && !parseContentLength(contentLength, view.contentLength))
            return ReadFailure::badRequest;
        // A 1.0 request ignores Transfer-Encoding; one that sends it is not trusted to frame
        // the next request either.
        view.mustClose = transferEncodingCount > 0;
    }

    bool isPreface = line.isPreface();
    if (line.major != 1 && !isPreface)
        return ReadFailure::unsupportedVersion;
    if (isAtLeast11 && hostCount == 0 && !isText(line.method, "CONNECT") &&
        !(isPreface && fields.empty()))
        return ReadFailure::missingHost;
    if (hostCount > 1)
        return ReadFailure::badRequest;
    if (hostCount == 1) {
        for (char c : hostValue)
            if (!isHostChar(static_cast<unsigned char>(c)))
                return ReadFailure::malformedHost;
    }
    if (hasSpacedName)
        return ReadFailure::invalidHeaderName;

    view.host = line.parts.host.empty() ? hostValue : line.parts.host;
    if (line.major == 1 && line.minor == 0)
        view.wantsKeepAlive10 = hasToken(connection, "keep-alive");

    // The handler sees neither Host nor the framing fields that were acted on.
    std::size_t kept = 0;
    for (const HeaderField& field : fields) {
        bool isFraming = isText(field.name, "Transfer-Encoding") ||
                         (view.isChunked && isText(field.name, "Content-Length"));
        if (isText(field.name, "Host") || isFraming)
            continue;
        fields[kept++] = field;
    }
    fields.resize(kept);
    view.fields = fields;
    return ReadFailure::none;
}

// Sets the target, its path (percent-decoded into 'decodedPath' when it holds an escape) and
// its query; the target was checked with the request line.
void readTarget(const RequestLine& line, RequestView& view, std::string& decodedPath) {
    view.target = line.target;
    view.rawPath = line.parts.rawPath;
    view.query = line.parts.query;
    if (!line.hasEscape || view.rawPath.find('%') == std::string_view::npos) {
        view.path = view.rawPath;
    } else {
        percentDecode(view.rawPath, decodedPath);
        view.path = decodedPath;
    }
}

} // namespace

bool isValidFieldLine(std::string_view line, bool isFirst, bool allowsSpacedName) {
    std::size_t checked =
        readFieldLine(line.data(), line.data() + line.size(), isFirst, allowsSpacedName)
            .checkedSize;
    return checked != 0 && checked == line.size();
}

// ---- scanning ----

void HeadScanner::reset(bool afterPost) {
    headStart_ = 0;
    offset_ = 0;
    crlfToSkip_ = afterPost ? 4 : 0;
    sawRequestLine_ = false;
    sawField_ = false;
}

HeadScanner::Step HeadScanner::scan(std::string_view buffered) {
    // Every line before offset_ has been checked and none was the head's end.
    if (offset_ == buffered.size())
        return {Status::needMore, headStart_, 0};
    std::size_t pos = offset_;
    while (crlfToSkip_ > 0 && pos < buffered.size()) {
        if (buffered[pos] != '\r' && buffered[pos] != '\n') {
            crlfToSkip_ = 0;
            break;
        }
        ++pos;
        --crlfToSkip_;
        headStart_ = static_cast<std::uint32_t>(pos);
    }
    offset_ = static_cast<std::uint32_t>(pos);

    // Usually the whole head is here: find the empty line that ends it (the first line after
    // the request line that is empty) and leave every check to parseHead.
    bool isRequestLine = !sawRequestLine_;
    for (Line line = lineAt(buffered, pos); line.next != std::string_view::npos;
         line = lineAt(buffered, line.next)) {
        if (line.text.empty() && !isRequestLine)
            return {Status::complete, headStart_, line.next};
        isRequestLine = false;
    }
    return checkEndedLines(buffered, pos);
}

HeadScanner::Step HeadScanner::checkEndedLines(std::string_view buffered, std::size_t pos) {
    for (;;) {
        Line line = lineAt(buffered, pos);
        if (line.next == std::string_view::npos) {
            offset_ = static_cast<std::uint32_t>(pos);
            return {Status::needMore, headStart_, 0};
        }
        if (!sawRequestLine_) {
            if (!isValidRequestLine(line.text))
                return {Status::failed, headStart_, 0};
            sawRequestLine_ = true;
        } else if (!isValidFieldLine(line.text, !sawField_, true)) {
            return {Status::failed, headStart_, 0};
        } else {
            sawField_ = true;
        }
        pos = line.next;
    }
}

// ---- building the view ----

ReadFailure parseHead(char* head, std::size_t size, RequestView& view, RequestScratch& scratch) {
    const char* end = head + size;
    RequestLine line;
    std::size_t lineSize = readRequestLine(head, end, line);
    std::size_t lineEnd = lineSize == 0 ? 0 : lineEndSize(head + lineSize, end);
    bool hasSpacedName = false;
    if (lineEnd == 0 || !readFields(head + lineSize + lineEnd, end, scratch.fields, hasSpacedName))
        return ReadFailure::badRequest;
    view.method = line.method;
    view.versionMajor = line.major;
    view.versionMinor = line.minor;
    ReadFailure failure = readFramingAndHost(line, hasSpacedName, scratch.fields, view);
    if (failure != ReadFailure::none)
        return failure;
    readTarget(line, view, scratch.decodedPath);
    return ReadFailure::none;
}

TextParse parseRequestText(std::string& text, RequestView& view, RequestScratch& scratch) {
    HeadScanner scanner;
    scanner.reset(false);
    HeadScanner::Step step = scanner.scan(text);
    if (step.status == HeadScanner::Status::needMore)
        return {false, ReadFailure::none, 0};
    if (step.status == HeadScanner::Status::failed)
        return {true, ReadFailure::badRequest, 0};
    ReadFailure failure =
        parseHead(text.data() + step.headStart, step.headEnd - step.headStart, view, scratch);
    return {true, failure, step.headEnd};
}

} // namespace httpfront
