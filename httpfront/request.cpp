// request: pure reading of an HTTP/1.x request head.
#include "httpfront/request.hpp"

#include "httpfront/text.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace httpfront {

std::string_view RequestView::header(std::string_view name) const {
    for (const HeaderField& field : fields)
        if (equalsIgnoreCase(field.name, name))
            return field.value;
    return {};
}

namespace {

// ---- lines ----

// The line starting at 'pos' without its terminator (CR LF or a bare LF), and where the next
// line starts; 'next' is npos when the line has not ended yet.
struct Line {
    std::string_view text;
    std::size_t next;
};
Line lineAt(std::string_view buffer, std::size_t pos) {
    if (pos >= buffer.size())
        return {{}, std::string_view::npos};
    const void* found = std::memchr(buffer.data() + pos, '\n', buffer.size() - pos);
    if (found == nullptr)
        return {{}, std::string_view::npos};
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
    std::size_t next = end + 1;
    if (end > pos && buffer[end - 1] == '\r')
        --end;
    return {buffer.substr(pos, end - pos), next};
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view trimSpaceTab(std::string_view s) {
    while (!s.empty() && isSpaceOrTab(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpaceOrTab(s.back()))
        s.remove_suffix(1);
    return s;
}

constexpr std::array<bool, 256> valueByteTable = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = c >= 0x80 || c == '\t' || (c >= 0x20 && c != 0x7f);
    return table;
}();

// True when 's' holds no control bytes but tab (bytes 0x80 and above are allowed).
bool hasValidValueBytes(std::string_view s) {
    for (char c : s)
        if (!valueByteTable[static_cast<unsigned char>(c)])
            return false;
    return true;
}

// ---- the target ----

struct Target {
    std::string_view host;
    std::string_view rawPath;
    std::string_view query;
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

// Splits a request target into host, path and query; false when it is not a valid target.
bool parseTarget(std::string_view target, bool isConnect, Target& out) {
    if (target.empty())
        return false;
    for (char c : target)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    // Every escape of the target, its host and query included, must be well formed.
    if (!hasValidEscapes(target))
        return false;
    out = {};
    if (target == "*") {
        out.rawPath = target;
        return true;
    }
    std::string_view rest = target;
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        out.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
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

// ---- the request line ----

struct RequestLine {
    std::string_view method, target, version;
    int major = 0, minor = 0;
    Target parts;
};

bool parseRequestLine(std::string_view line, RequestLine& out) {
    std::size_t first = line.find(' ');
    if (first == std::string_view::npos)
        return false;
    std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos)
        return false;
    out.method = line.substr(0, first);
    out.target = line.substr(first + 1, second - first - 1);
    out.version = line.substr(second + 1);
    if (!isValidFieldName(out.method))
        return false;
    std::string_view v = out.version;
    if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.' || v[5] < '0' || v[5] > '9' ||
        v[7] < '0' || v[7] > '9')
        return false;
    out.major = v[5] - '0';
    out.minor = v[7] - '0';
    return parseTarget(out.target, out.method == "CONNECT", out.parts);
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

} // namespace

bool isValidFieldLine(std::string_view line, bool isFirst, bool allowsSpacedName) {
    if (isSpaceOrTab(line.front())) {
        if (isFirst)
            return false;
    } else {
        std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos)
            return false;
        for (std::size_t i = 0; i < colon; ++i) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            if (!isTokenChar(c) && !(c == ' ' && allowsSpacedName))
                return false;
        }
        line.remove_prefix(colon + 1);
    }
    return hasValidValueBytes(line);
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

    // Usually the whole head is here: find its end and leave every check to parseHead.
    bool isRequestLine = !sawRequestLine_;
    for (Line line = lineAt(buffered, pos); line.next != std::string_view::npos;
         line = lineAt(buffered, line.next)) {
        if (line.text.empty() && !isRequestLine)
            return {Status::complete, headStart_, line.next};
        isRequestLine = false;
    }

    // Not yet: check the lines that have ended, so that a malformed one is answered at once.
    for (;;) {
        Line line = lineAt(buffered, pos);
        if (line.next == std::string_view::npos) {
            offset_ = static_cast<std::uint32_t>(pos);
            return {Status::needMore, headStart_, 0};
        }
        if (!sawRequestLine_) {
            RequestLine requestLine;
            if (!parseRequestLine(line.text, requestLine))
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
    std::string_view buffer(head, size);
    Line first = lineAt(buffer, 0);
    RequestLine line;
    if (first.next == std::string_view::npos || !parseRequestLine(first.text, line))
        return ReadFailure::badRequest;

    // Header fields: names canonicalised in place, continuation lines joined onto the value
    // with one space, moving bytes left inside the head.
    std::vector<HeaderField>& fields = scratch.fields;
    fields.clear();
    bool hasSpacedName = false;
    char* valueEnd = nullptr; // where the previous field's value ends, for joining
    for (std::size_t pos = first.next;;) {
        Line current = lineAt(buffer, pos);
        if (current.next == std::string_view::npos)
            return ReadFailure::badRequest;
        if (current.text.empty())
            break;
        if (isSpaceOrTab(current.text.front())) {
            if (fields.empty() || !hasValidValueBytes(current.text))
                return ReadFailure::badRequest;
            std::string_view piece = trimSpaceTab(current.text);
            HeaderField& last = fields.back();
            // A value is trimmed as a whole: a piece continuing an empty value takes no
            // separator, and an empty piece adds nothing.
            char* valueStart = const_cast<char*>(last.value.data());
            if (!last.value.empty() && !piece.empty())
                *valueEnd++ = ' ';
            std::memmove(valueEnd, piece.data(), piece.size());
            valueEnd += piece.size();
            last.value =
                std::string_view(valueStart, static_cast<std::size_t>(valueEnd - valueStart));
        } else {
            // One pass over the name: check it and write it in canonical form. A name with a
            // space is kept (and later refused as an invalid header name).
            char* name = head + pos;
            std::size_t colon = 0;
            bool isUpper = true;
            for (; colon < current.text.size() && name[colon] != ':'; ++colon) {
                char c = name[colon];
                if (isTokenChar(static_cast<unsigned char>(c))) {
                    name[colon] = isUpper ? toUpperAscii(c) : toLowerAscii(c);
                    isUpper = c == '-';
                } else if (c == ' ') {
                    hasSpacedName = true;
                } else {
                    return ReadFailure::badRequest;
                }
            }
            if (colon == 0 || colon == current.text.size())
                return ReadFailure::badRequest;
            std::string_view nameView(name, colon);
            std::string_view rawValue = current.text.substr(colon + 1);
            if (!hasValidValueBytes(rawValue))
                return ReadFailure::badRequest;
            std::string_view value = trimSpaceTab(rawValue);
            fields.push_back({nameView, value});
            valueEnd = const_cast<char*>(value.data()) + value.size();
        }
        pos = current.next;
    }

    view.method = line.method;
    view.target = line.target;
    view.versionMajor = line.major;
    view.versionMinor = line.minor;
    view.rawPath = line.parts.rawPath;
    view.query = line.parts.query;
    view.contentLength = 0;
    view.isChunked = false;
    view.hasCloseToken = false;
    view.wantsKeepAlive10 = false;
    view.mustClose = false;

    // Host, framing and connection fields, in one pass.
    std::string_view hostValue, contentLength, connection;
    int hostCount = 0, transferEncodingCount = 0;
    bool hasContentLength = false, contentLengthsDiffer = false;
    std::string_view transferEncoding;
    for (const HeaderField& field : fields) {
        if (field.name == "Host") {
            if (hostCount++ == 0)
                hostValue = field.value;
        } else if (field.name == "Transfer-Encoding") {
            if (transferEncodingCount++ == 0)
                transferEncoding = field.value;
        } else if (field.name == "Content-Length") {
            if (!hasContentLength)
                contentLength = field.value;
            else if (field.value != contentLength)
                contentLengthsDiffer = true;
            hasContentLength = true;
        } else if (field.name == "Connection") {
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

    bool isPreface = line.method == "PRI" && line.target == "*" && line.version == "HTTP/2.0";
    if (line.major != 1 && !isPreface)
        return ReadFailure::unsupportedVersion;
    if (isAtLeast11 && hostCount == 0 && line.method != "CONNECT" && !(isPreface && fields.empty()))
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
        bool isFraming =
            field.name == "Transfer-Encoding" || (view.isChunked && field.name == "Content-Length");
        if (field.name == "Host" || isFraming)
            continue;
        fields[kept++] = field;
    }
    fields.resize(kept);
    view.fields = fields;

    if (view.rawPath.find('%') == std::string_view::npos) {
        view.path = view.rawPath;
    } else {
        percentDecode(view.rawPath, scratch.decodedPath);
        view.path = scratch.decodedPath;
    }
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
