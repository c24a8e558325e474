// request: pure reading of an HTTP/1.x request head in one pass as its bytes arrive (finding
// each line end while checking and splitting the line), then building the request view. Never
// touches a socket; the connection feeds it bytes.
#pragma once

#include "httpfront/text.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace httpfront {

// Why a request could not be read; each has its fixed reply (see connection).
enum class ReadFailure : std::uint8_t {
    none,
    headTooLarge,
    badRequest,
    cutShort, // the peer closed its side within the head: answered as badRequest
    unsupportedTransferEncoding,
    unsupportedVersion,
    missingHost,
    malformedHost,
    invalidHeaderName,
};

// How far reading a head got: from the scanner up to the connection, which alone also tells a
// peer that went away before a request began.
enum class HeadStatus : std::uint8_t {
    needMore, // the head has not ended, and no line of it is malformed
    done,     // the head is read (and, past the scanner, its view built)
    failed,   // it cannot be read
    peerGone, // the peer closed before a request began, or the socket failed: nothing to answer
};
struct HeadRead {
    std::uint32_t headEnd = 0; // with done: one past its empty line, from the first byte given
    HeadStatus status = HeadStatus::needMore;
    ReadFailure failure = ReadFailure::none; // with failed: why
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
    bool asksToClose = false;        // a Connection value says "close"
    bool wantsKeepAlive10 = false;   // a 1.0 request whose first Connection value says keep-alive
    bool framingForcesClose = false; // framing that could hide a second request: close after it

    // The first value of the field 'name' (any letter case), or empty.
    std::string_view header(std::string_view name) const {
        for (const HeaderField& field : fields)
            if (equalsIgnoreCase(field.name, name))
                return field.value;
        return {};
    }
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

// Reads a head as its bytes arrive, in one pass: each call goes on where the last one stopped,
// inside an unfinished line too, and finds the line ends while it checks and splits the request
// line and the field lines. A line is judged when its line end arrives, so a malformed line is
// answered without waiting for the rest of the head, and never before its own end.
class HeadScanner {
  public:
    HeadScanner();
    ~HeadScanner();

    // Starts a new head; after a POST ('afterPost') up to four leading CR or LF bytes are skipped.
    void reset(bool afterPost);
    // Reads on in the 'size' bytes at 'buffered': everything read for this head so far, growing
    // between calls from the same first byte (the storage may move). Field names are rewritten in
    // canonical form and folded lines joined onto their field in place. done once the head has
    // ended, with its end; failed (badRequest) once a malformed line has ended; else needMore.
    HeadRead scan(char* buffered, std::size_t size);
    // True when a byte of the request itself (not a skipped CR/LF) is among 'bufferedSize'.
    bool hasRequestBytes(std::size_t bufferedSize) const;
    // Builds 'view' from the head a scan found done in 'buffered' (the same bytes, wherever they
    // now are); views point into them and into 'scratch'. Returns the first failure in this
    // order: framing, version, Host rules (count, presence, bytes), header names; none when the
    // view is built.
    ReadFailure buildView(const char* buffered, RequestView& view, RequestScratch& scratch) const;

  private:
    // Where the scan stands and the spans of what it has read (request.cpp).
    struct State;
    std::unique_ptr<State> state_;
};

// Scans and parses the head at the start of 'text' in one go (tests and fuzzing): how far
// reading got, done once the view is built.
HeadRead parseRequestText(std::string& text, RequestView& view, RequestScratch& scratch);

} // namespace httpfront
