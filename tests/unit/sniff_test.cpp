// sniff: one row per signature family, plus the edges of white-space skipping, the tag
// terminator, the MP4 box rules, the 512-byte window and the text/binary split.
#include "httpfront/sniff.hpp"

#include "support/rows.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;
using httpfront::sniffContentType;
using testing_support::PrintTo;
using testing_support::rowName;

// The charset parameter is part of the expected value because the test compares whole strings, so
// a result of plain "text/html" would fail.
constexpr std::string_view html = "text/html; charset=utf-8";
// Also the answer for an empty body, and for mark-up or a signature that does not quite match,
// such as "<HTMLX" or " %PDF-1.7", as long as no binary control byte is found.
constexpr std::string_view text = "text/plain; charset=utf-8";
// What remains when no signature matches and a binary control byte lies in the window. The
// vertical tab in "\v<html>" is such a byte, while escape and form feed count as text.
constexpr std::string_view binary = "application/octet-stream";

// 'count' copies of 'fill', then 'tail': bodies that put a byte at a chosen offset.
std::string padded(std::size_t count, char fill, std::string_view tail) {
    // The parentheses matter: braces would choose the initializer-list constructor and give a
    // string of two characters. With padded(511, 'a', "\x01") the control byte sits at index 511,
    // the last one inside the 512-byte window. With padded(507, ' ', "<html>") the 'l' is at 511
    // and the '>' at 512, so the terminator falls just outside. With padded(34, '\x7F', "LP") the
    // two letters land at offsets 34 and 35.
    return std::string(count, fill) + std::string(tail);
}

// A new signature needs just one more row here. GoogleTest requires the names within an
// instantiation to be unique and made of letters, digits and underscores, or registration fails.
struct SniffCase {
    const char* name;
    // Owns its bytes, with their length, so a body can contain NUL. Rows with a NUL need the "s"
    // suffix on the literal: without it the conversion from const char* stops at the first NUL,
    // and "\0asm" would become an empty body and be taken for text.
    std::string body;
    // A view is enough because the rows pass literals or the constants above, which live as long
    // as the program.
    std::string_view want;
};

class SniffContentType : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffContentType, FirstMatchingSignatureOrTheTextCheck) {
    EXPECT_EQ(sniffContentType(GetParam().body), GetParam().want);
}

// Bytes after a hex escape that are hex digits would extend it, so such literals are split.
INSTANTIATE_TEST_SUITE_P(
    All, SniffContentType,
    testing::Values(
        // The bodies this service sends without a type of their own.
        SniffCase{"gcReply", "\x08\x01\x12\0\x1A\0\x22\0\x28\x01"s, binary},
        SniffCase{"rankReply", "18,666", text},
        SniffCase{"notFoundReply", "404 page not found\n", text}, SniffCase{"empty", "", text},

        // Mark-up: skipped white space, letter case, the terminating byte.
        SniffCase{"htmlAfterSpaces", "  <html>", html},
        SniffCase{"doctypeAnyCase", "<!doctype Html>\n<p>hi</p>", html},
        SniffCase{"commentTag", "<!-- note -->", html},
        SniffCase{"tagNeedsTerminator", "<HTMLX", text}, SniffCase{"tagAtEndOfBody", "<html", text},
        SniffCase{"xmlAfterEveryWhitespaceByte", "\t\r\n\f <?xml version=\"1.0\"?>",
                  "text/xml; charset=utf-8"},
        SniffCase{"verticalTabIsNotSkipped", "\v<html>", binary},
        SniffCase{"whitespaceSkippedForMarkupOnly", " %PDF-1.7", text},

        // The 512-byte window.
        SniffCase{"controlByteAt511", padded(511, 'a', "\x01"), binary},
        SniffCase{"controlByteAt600", padded(600, 'a', "\x01"), text},
        SniffCase{"tagTerminatorPastWindow", padded(507, ' ', "<html>"), text},
        SniffCase{"escAndFormFeedAreText", "\x1B[1mbold\x1B[0m\f", text},

        SniffCase{"pdf", "%PDF-1.7\n", "application/pdf"},
        SniffCase{"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
        SniffCase{"utf16BigEndian", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
        SniffCase{"utf16LittleEndian", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
        SniffCase{"utf8BomBeforeControlByte", "\xEF\xBB\xBF\x01", text},
        SniffCase{"bomNeedsFourBytes", "\xFE\xFF", text},

        SniffCase{"cursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},
        SniffCase{"bmp", "BM\x36\x04", "image/bmp"}, SniffCase{"gif", "GIF89a\x01\0"s, "image/gif"},
        SniffCase{"webpAnyLength", "RIFF\x24\x10\0\0WEBPVP8 "s, "image/webp"},
        SniffCase{"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
        SniffCase{"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},

        SniffCase{"aiff",
                  "FORM\0\0\x10\x2E"
                  "AIFFCOMM"s,
                  "audio/aiff"},
        SniffCase{"mp3", "ID3\x04\0"s, "audio/mpeg"},
        SniffCase{"ogg", "OggS\0\x02"s, "application/ogg"},
        SniffCase{"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
        SniffCase{"avi", "RIFF\x10\x20\0\0AVI LIST"s, "video/avi"},
        SniffCase{"wave", "RIFF\x24\x08\0\0WAVEfmt "s, "audio/wave"},

        SniffCase{"mp4MajorBrand",
                  "\0\0\0\x18"
                  "ftypmp42\0\0\0\0mp42isom"s,
                  "video/mp4"},
        SniffCase{"mp4CompatibleBrand",
                  "\0\0\0\x18"
                  "ftypisom\0\0\x02\0isommp41"s,
                  "video/mp4"},
        SniffCase{"mp4MinorVersionIsNoBrand",
                  "\0\0\0\x14"
                  "ftypisommp41isom"s,
                  binary},
        SniffCase{"mp4BoxLongerThanBody",
                  "\0\0\0\x20"
                  "ftypmp42\0\0\0\0"s,
                  binary},
        SniffCase{"mp4BoxSizeNotMultipleOf4",
                  "\0\0\0\x0D"
                  "ftypmp42\0\0\0\0\0"s,
                  binary},
        SniffCase{"webm", "\x1A\x45\xDF\xA3\x9F", "video/webm"},

        SniffCase{"embeddedOpenType", padded(34, '\x7F', "LP"), "application/vnd.ms-fontobject"},
        SniffCase{"trueType", "\0\x01\0\0\0\x0F"s, "font/ttf"},
        SniffCase{"openType", "OTTO\0\x0B"s, "font/otf"},
        SniffCase{"trueTypeCollection", "ttcf\0\x01"s, "font/collection"},
        SniffCase{"woff", "wOFF\0\x01"s, "font/woff"},
        SniffCase{"woff2", "wOF2\0\x01"s, "font/woff2"},

        SniffCase{"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
        SniffCase{"zip", "PK\x03\x04\x14\0"s, "application/zip"},
        SniffCase{"rar5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
        SniffCase{"wasm", "\0asm\x01\0\0\0"s, "application/wasm"}),
    rowName);

} // namespace
