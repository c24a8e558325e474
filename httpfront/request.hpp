// request: pure reading of an HTTP/1.x request head in one pass as its bytes arrive (finding
// each line end while checking and splitting the line), then building the request view. Never
// touches a socket; the connection feeds it bytes.
#pragma once

#include "httpfront/text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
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
    enum class Status { needMore, complete, failed };
    struct Step {
        Status status;
        std::size_t headStart; // leading CR/LF skipped after a POST
        std::size_t headEnd;   // one past the empty line, when complete
    };
    // Starts a new head; after a POST up to four leading CR or LF bytes are skipped.
    void reset(bool afterPost) {
        fields_.clear();
        headStart_ = 0;
        offset_ = 0;
        crlfToSkip_ = afterPost ? 4 : 0;
        phase_ = afterPost ? Phase::skipping : Phase::method;
        hasSpacedName_ = false;
        hasMalformedLine_ = false;
    }
    // Reads on in the 'size' bytes at 'buffered': everything read for this head so far, growing
    // between calls from the same first byte (the storage may move). Field names are rewritten
    // in canonical form and folded lines joined onto their field in place. complete: the head
    // has ended (a malformed line inside it is reported by buildView); failed: a malformed line
    // ended before the head did; needMore otherwise.
    Step scan(char* buffered, std::size_t size) {
        // Nothing new since the last scan: usually an empty buffer before a read.
        if (size == offset_)
            return {Status::needMore, headStart_, 0};
        return scanOn(buffered, size);
    }
    // True when a byte of the request itself (not a skipped CR/LF) has been seen.
    bool hasRequestBytes(std::size_t bufferedSize) const { return bufferedSize > headStart_; }
    // Builds 'view' from the head a scan found complete in 'buffered' (the same bytes, wherever
    // they now are); views point into them and into 'scratch'. Returns the first failure in this
    // order: line syntax, framing, version, Host rules (count, presence, bytes), header names.
    ReadFailure buildView(const char* buffered, RequestView& view, RequestScratch& scratch) const;

  private:
    // Where the scan stands: which part of which line it reads next.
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
    static constexpr std::uint32_t noQuestion = UINT32_MAX;
    // A stretch of the target, from the target's first byte.
    struct TargetPart {
        std::uint32_t start = 0, size = 0;
    };
    // The request line read so far; offsets count from the first buffered byte.
    struct RequestLineSpans {
        std::uint32_t targetStart = 0; // the method runs from headStart_ to one before it
        std::uint32_t targetSize = 0;
        std::uint32_t question = noQuestion; // the target's first '?', from its start
        TargetPart host, path;               // found once, when the line has ended
        std::uint8_t major = 0, minor = 0;
        bool hasEscape = false; // the target holds a '%'
    };
    // A field line read so far; offsets count from the first buffered byte.
    struct FieldSpan {
        std::uint32_t nameStart, nameSize;
        std::uint32_t valueStart, valueSize; // trimmed; continuation pieces joined on
    };
    // The field line being read.
    struct OpenFieldLine {
        std::uint32_t nameStart = 0, nameSize = 0;
        std::uint32_t valueStart = 0; // after the colon and leading spaces, or a piece's start
        bool isUpper = false;         // the next name byte starts a word
        bool isContinuation = false;  // the line continues the previous field
    };
    // What one scan reads: the buffered bytes, from where it stands ('p') to 'end'.
    struct Cursor;

    // The dispatcher: enters the phase the last scan stopped in and goes on phase by phase.
    Step scanOn(char* buffered, std::size_t size);
    // One phase each: reads its part from 'at', leaving 'at' after it, or stops the scan with
    // the step it returns (more bytes needed, or a malformed line). Called by scanOn alone, in
    // whose body they are defined inline, so that a request costs no call per phase.
    inline std::optional<Step> skipLineEnds(Cursor& at);
    inline std::optional<Step> scanMethod(Cursor& at);
    inline std::optional<Step> scanTarget(Cursor& at);
    inline std::optional<Step> scanVersion(Cursor& at);
    inline std::optional<Step> endRequestLine(Cursor& at);
    inline std::optional<Step> startFieldLine(Cursor& at); // the empty line completes the head
    inline std::optional<Step> scanName(Cursor& at);
    inline std::optional<Step> scanValue(Cursor& at);
    // Decides the target's form, now that its line has ended, and keeps its host and path;
    // false when the form is no valid target.
    inline bool findTargetParts(const char* buffered);

    // More bytes are needed: the next scan goes on where 'at' stands.
    Step needMoreAt(Cursor at);
    // The line that 'from' is in is malformed: fails once its end is there.
    Step malformedFrom(Cursor at, const char* from);
    // A malformed line ended at 'next': the head is complete (and fails) when its empty line is
    // buffered too, else the scan fails now.
    Step malformedLineEnded(Cursor at, const char* next);
    // Joins the trimmed piece of a continuation line (at valueStart) onto its field's value.
    void joinPiece(char* buffered, std::uint32_t pieceSize);

    std::vector<FieldSpan> fields_;
    std::uint32_t headStart_ = 0;
    std::uint32_t offset_ = 0; // where the next scan goes on
    RequestLineSpans requestLine_;
    OpenFieldLine fieldLine_;
    Phase phase_ = Phase::method;
    std::uint8_t crlfToSkip_ = 0;
    bool hasSpacedName_ = false;
    bool hasMalformedLine_ = false; // complete, but a line inside the head is malformed
};

// Scans and parses the head at the start of 'text' in one go (tests and fuzzing).
struct TextParse {
    bool isComplete;     // false: the head has not ended yet (and no line failed)
    ReadFailure failure; // none when a complete head parsed
    std::size_t headEnd; // one past the head, when complete
};
TextParse parseRequestText(std::string& text, RequestView& view, RequestScratch& scratch);

} // namespace httpfront
