// request: pure reading of an HTTP/1.x request head: finding its end while checking each line,
// then building the request view. Never touches a socket; the connection feeds it bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace httpfront {

// Why a request could not be read; each has its own fixed reply (see connection).
enum class ReadFailure : std::uint8_t {
    none,
    headTooLarge,
    badRequest,
    unsupportedTransferEncoding,
    unsupportedVersion,
    missingHost,
    malformedHost,
    invalidHeaderName,
};

struct HeaderField {
    std::string_view name; // canonical form
    std::string_view value;
};

// What a handler may read of a request. Views point into the connection's read buffer and
// the loop's scratch; they are valid only while the request is being handled.
struct RequestView {
    std::string_view method;
    std::string_view target;  // as received
    std::string_view rawPath; // the path still percent-encoded, as received
    std::string_view path;    // percent-decoded
    std::string_view query;   // after the first '?', as received
    std::string_view host;    // the target's host, else the Host field
    std::string_view peerAddress;
    int versionMajor = 1;
    int versionMinor = 1;
    std::span<const HeaderField> fields; // arrival order; Host and framing fields left out
    std::int64_t contentLength = 0;      // declared body length; 0 when chunked
    bool isChunked = false;
    bool hasCloseToken = false;    // a Connection value says "close"
    bool wantsKeepAlive10 = false; // a 1.0 request whose first Connection value says "keep-alive"
    bool mustClose = false;        // framing that could hide a second request: close after it

    // The first value of the field 'name' (any letter case), or empty.
    std::string_view header(std::string_view name) const;
    bool isAtLeast11() const {
        return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1);
    }
    bool hasBody() const { return isChunked || contentLength > 0; }
};

// Per-loop storage reused by every request so that reading allocates nothing in steady state.
struct RequestScratch {
    std::vector<HeaderField> fields;
    std::string decodedPath;
};

// Checks one non-empty field line of a head or a trailer section, without its line end: a
// "name: value" line with a token name and no control bytes in the value, or a continuation
// (leading space or tab) unless it is the section's first line. A name holding a space passes
// only when 'allowsSpacedName' (a head answers it with a reply of its own).
bool isValidFieldLine(std::string_view line, bool isFirst, bool allowsSpacedName);

// Finds the end of a head as bytes arrive. A line that ends before the head does is checked at
// once, so that a malformed line is answered without waiting for the rest of the head; a head
// that arrives whole is left to parseHead, which checks every line as it parses.
class HeadScanner {
  public:
    enum class Status { needMore, complete, failed };
    struct Step {
        Status status;
        std::size_t headStart; // leading CR/LF skipped after a POST
        std::size_t headEnd;   // one past the empty line, when complete
    };
    // Starts a new head; after a POST up to four leading CR or LF bytes are skipped.
    void reset(bool afterPost);
    // Scans 'buffered' (everything read for this head so far, growing between calls).
    Step scan(std::string_view buffered);
    // True when a byte of the request itself (not a skipped CR/LF) has been seen.
    bool hasRequestBytes(std::size_t bufferedSize) const { return bufferedSize > headStart_; }

  private:
    // Checks the lines from 'pos' on that have ended (the head has not), so that a malformed
    // one is answered at once: failed, or needMore with the unchecked rest noted.
    Step checkEndedLines(std::string_view buffered, std::size_t pos);

    std::uint32_t headStart_ = 0;
    std::uint32_t offset_ = 0; // start of the first line not yet checked
    std::uint8_t crlfToSkip_ = 0;
    bool sawRequestLine_ = false;
    bool sawField_ = false;
};

// Builds 'view' from a complete head (request line through the empty line), rewriting header
// names and folded values in place. Returns the first failure in this order: line syntax,
// framing, version, Host rules (count, presence, bytes), header names.
ReadFailure parseHead(char* head, std::size_t size, RequestView& view, RequestScratch& scratch);

// Scans and parses the head at the start of 'text' in one go (tests and fuzzing).
struct TextParse {
    bool isComplete;     // false: the head has not ended yet (and no line failed)
    ReadFailure failure; // none when a complete head parsed
    std::size_t headEnd; // one past the head, when complete
};
TextParse parseRequestText(std::string& text, RequestView& view, RequestScratch& scratch);

} // namespace httpfront
