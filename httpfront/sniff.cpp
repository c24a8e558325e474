// sniff: the signature table, tried in order over the first sniffLength bytes of a body, then the
// text/binary check. Pure: no allocation, no exceptions, no state.
#include "httpfront/sniff.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace httpfront {
namespace {

using namespace std::string_view_literals;

enum class Rule : std::uint8_t {
    masked,  // (byte & mask) == pattern for every pattern byte; an empty mask compares exactly
    htmlTag, // pattern letters match either case, and a space or '>' must follow the pattern
    mp4,     // an "ftyp" box naming an "mp4" brand
    text,    // no byte of the binary set
};

struct Signature {
    Rule rule;
    std::string_view pattern;
    std::string_view mask;
    bool skipsWhitespace; // leading white space is skipped for mark-up only
    std::string_view mediaType;
};

constexpr std::string_view htmlType = "text/html; charset=utf-8";
constexpr std::string_view textType = "text/plain; charset=utf-8";
constexpr std::string_view binaryType = "application/octet-stream";

// "RIFF" and "FORM" containers carry a 4-byte length before their type; the mask ignores it.
constexpr std::string_view containerMask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv;
constexpr std::string_view webpMask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv;
// A byte-order mark is only taken as such when at least two more bytes follow it.
constexpr std::string_view bomMask = "\xFF\xFF\0\0"sv;
constexpr std::string_view utf8BomMask = "\xFF\xFF\xFF\0"sv;

// Embedded OpenType: 34 bytes of header of any value, then the magic "LP".
constexpr std::size_t eotMagicOffset = 34;
constexpr auto eotPatternBytes = [] {
    std::array<char, eotMagicOffset + 2> bytes{};
    bytes[eotMagicOffset] = 'L';
    bytes[eotMagicOffset + 1] = 'P';
    return bytes;
}();
constexpr auto eotMaskBytes = [] {
    std::array<char, eotMagicOffset + 2> bytes{};
    bytes[eotMagicOffset] = bytes[eotMagicOffset + 1] = '\xFF';
    return bytes;
}();
constexpr std::string_view eotPattern{eotPatternBytes.data(), eotPatternBytes.size()};
constexpr std::string_view eotMask{eotMaskBytes.data(), eotMaskBytes.size()};

constexpr Signature html(std::string_view tag) { return {Rule::htmlTag, tag, {}, true, htmlType}; }
constexpr Signature exact(std::string_view pattern, std::string_view mediaType) {
    return {Rule::masked, pattern, {}, false, mediaType};
}
constexpr Signature masked(std::string_view pattern, std::string_view mask,
                           std::string_view mediaType) {
    return {Rule::masked, pattern, mask, false, mediaType};
}

// The order matters: the first entry that matches decides. Patterns holding a NUL byte are "sv"
// literals so the NUL counts; a "\0" is never followed by a digit, which would extend it.
constexpr std::array signatures{
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    Signature{Rule::masked, "<?xml", {}, true, "text/xml; charset=utf-8"},
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    masked("\xFE\xFF\0\0"sv, bomMask, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\0\0"sv, bomMask, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\0"sv, utf8BomMask, textType),
    exact("\0\0\x01\0"sv, "image/x-icon"),
    exact("\0\0\x02\0"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\0\0\0\0WEBPVP"sv, webpMask, "image/webp"),
    exact("\x89PNG\r\n\x1A\n", "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),
    masked("FORM\0\0\0\0AIFF"sv, containerMask, "audio/aiff"),
    exact("ID3", "audio/mpeg"),
    exact("OggS\0"sv, "application/ogg"),
    exact("MThd\0\0\0\x06"sv, "audio/midi"),
    masked("RIFF\0\0\0\0AVI "sv, containerMask, "video/avi"),
    masked("RIFF\0\0\0\0WAVE"sv, containerMask, "audio/wave"),
    Signature{Rule::mp4, {}, {}, false, "video/mp4"},
    exact("\x1A\x45\xDF\xA3", "video/webm"),
    masked(eotPattern, eotMask, "application/vnd.ms-fontobject"),
    exact("\0\x01\0\0"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    exact("\x1F\x8B\x08", "application/x-gzip"),
    exact("PK\x03\x04", "application/zip"),
    exact("Rar!\x1A\x07\0"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\0"sv, "application/x-rar-compressed"),
    exact("\0asm\x01\0\0\0"sv, "application/wasm"),
    Signature{Rule::text, {}, {}, false, textType},
};
static_assert(signatures.size() == 51);

constexpr std::uint8_t byteAt(std::string_view data, std::size_t i) {
    return static_cast<std::uint8_t>(data[i]);
}

constexpr bool matchesMasked(const Signature& sig, std::string_view data) {
    if (data.size() < sig.pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
        const std::uint8_t mask = sig.mask.empty() ? 0xFF : byteAt(sig.mask, i);
        if ((byteAt(data, i) & mask) != byteAt(sig.pattern, i)) {
            return false;
        }
    }
    return true;
}

constexpr bool matchesHtmlTag(std::string_view tag, std::string_view data) {
    // The tag needs a terminating byte after it: "<HTMLX" or a body ending in "<html" is no tag.
    if (data.size() <= tag.size()) {
        return false;
    }
    for (std::size_t i = 0; i < tag.size(); ++i) {
        std::uint8_t b = byteAt(data, i);
        if (tag[i] >= 'A' && tag[i] <= 'Z') {
            b &= 0xDF; // folds a-z onto A-Z; no other byte folds onto a letter
        }
        if (b != byteAt(tag, i)) {
            return false;
        }
    }
    const char terminator = data[tag.size()];
    return terminator == ' ' || terminator == '>';
}

constexpr std::uint32_t readBigEndian32(std::string_view data) {
    return std::uint32_t{byteAt(data, 0)} << 24 | std::uint32_t{byteAt(data, 1)} << 16 |
           std::uint32_t{byteAt(data, 2)} << 8 | std::uint32_t{byteAt(data, 3)};
}

// The first box must be "ftyp" and fit in the data; its major brand (offset 8) or any compatible
// brand (from offset 16, 4 bytes each) starting with "mp4" marks MP4. Offset 12 is the minor
// version, not a brand.
constexpr bool matchesMp4(std::string_view data) {
    if (data.size() < 12) {
        return false;
    }
    const std::uint32_t boxSize = readBigEndian32(data);
    if (boxSize < 12 || boxSize > data.size() || boxSize % 4 != 0) {
        return false;
    }
    if (data.substr(4, 4) != "ftyp") {
        return false;
    }
    for (std::size_t offset = 8; offset < boxSize; offset += 4) {
        if (offset != 12 && data.substr(offset, 3) == "mp4") {
            return true;
        }
    }
    return false;
}

// Control bytes that text does not carry: all below 0x20 except tab, LF, form feed, CR and ESC.
constexpr bool isBinaryByte(std::uint8_t b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

constexpr bool looksLikeText(std::string_view data) {
    return std::none_of(data.begin(), data.end(),
                        [](char c) { return isBinaryByte(static_cast<std::uint8_t>(c)); });
}

constexpr bool matches(const Signature& sig, std::string_view data) {
    switch (sig.rule) {
    case Rule::masked:
        return matchesMasked(sig, data);
    case Rule::htmlTag:
        return matchesHtmlTag(sig.pattern, data);
    case Rule::mp4:
        return matchesMp4(data);
    case Rule::text:
        return looksLikeText(data);
    }
    return false;
}

constexpr std::string_view markupWhitespace = " \t\r\n\f";

} // namespace

std::string_view sniffContentType(std::string_view body) {
    const std::string_view data = body.substr(0, std::min(body.size(), sniffLength));
    const std::string_view markup =
        data.substr(std::min(data.find_first_not_of(markupWhitespace), data.size()));
    for (const Signature& sig : signatures) {
        if (matches(sig, sig.skipsWhitespace ? markup : data)) {
            return sig.mediaType;
        }
    }
    return binaryType;
}

} // namespace httpfront
