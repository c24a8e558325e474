// response: the response writer a handler fills, and the writing of its reply into a byte sink.
// Owns header fields, the status, the 2,048-byte body buffer, chunk framing and the bytes of the
// head; which of the front's own fields a head gets, and the keep-alive decision, are routing's.
#pragma once

#include "httpfront/sniff.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace httpfront {

// Where a reply's bytes go: the connection's output, or a test's string.
class ByteSink {
  public:
    // Room for 'size' bytes at the end of what the sink holds; valid until commit().
    virtual char* reserve(std::size_t size) = 0;
    // Counts 'size' bytes written at reserve()'s room as held.
    virtual void commit(std::size_t size) = 0;

  protected:
    ~ByteSink() = default;
};

// The result of a body write: bytes taken, and a reason when not all were.
struct WriteResult {
    std::size_t count;
    const char* error; // nullptr on success
};

// The standard text of a status code ("OK" for 200), or empty when the code has none.
std::string_view statusText(int status);
// True when a response with this status may carry a body (not 1xx, 204 or 304).
constexpr bool statusAllowsBody(int status) {
    return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// The Connection field the front writes in a head, if any.
enum class ConnectionField : std::uint8_t { none, close, keepAlive };

// Which of the front's own fields a head gets, as routing plans them. Transfer-Encoding is the
// writer's own: it follows the framing the body took.
struct HeadPlan {
    bool writesDate = true;             // the handler set no Date
    bool writesLength = false;          // Content-Length: the size of the buffered body
    bool sniffsType = false;            // Content-Type sniffed from the body's first bytes
    bool keepsHandlerConnection = true; // false: the handler's Connection field is left out
    ConnectionField connection = ConnectionField::none;
    bool operator==(const HeadPlan&) const = default;
};

// What a handler does to a response: set fields, set a status, write body bytes. Body bytes
// collect in a 2,048-byte buffer; a body that outgrows it is framed (chunked for 1.1, raw for
// 1.0, dropped for HEAD) as the head is committed. Nothing reaches the socket from here, and no
// reply is kept here: writeReply appends it to the connection's own output. Only the last head
// written is kept, with what it was made from, since a handler that answers alike every time
// gets the same head but for its Date.
class ResponseWriter {
  public:
    static constexpr std::size_t bodyBufferSize = 2048;
    // The most memory a reset writer keeps for framed bodies and for committed fields.
    static constexpr std::size_t keptCapacity = 16384;

    // Sets the field 'name' (any letter case) to the single value 'value'.
    void setHeader(std::string_view name, std::string_view value);
    // Removes the field 'name'.
    void deleteHeader(std::string_view name);
    // The value of field 'name', or empty.
    std::string_view header(std::string_view name) const;
    // Commits 'status' and the fields set so far; later calls change nothing.
    void writeHeader(int status);
    // Appends body bytes; commits status 200 first if nothing is committed yet.
    WriteResult write(std::string_view data);

    // ---- the front's side ----

    // Prepares the writer for a new request.
    void reset(bool isHead, bool isAtLeast11);
    // Ends the handler's part: commits if needed and closes chunk framing.
    void finish();

    // Writes the finished reply into 'out' at once: the status line (in the request's version),
    // the handler's committed fields, the front's fields as 'plan' says, Transfer-Encoding when
    // the body was chunked, the empty line, and the body (none for HEAD). A head made from the
    // same plan and the same handler output as the last one is that head again, its Date renewed.
    void writeReply(HeadPlan plan, ByteSink& out);

    // The committed handler fields as "Name: value\r\n" lines, sorted by name.
    std::string_view committedFields() const { return committedFields_; }
    int status() const { return status_; }
    bool isCommitted() const { return isCommitted_; }
    // True when the body outgrew the buffer before the handler finished (no length known).
    bool hasOverflowed() const { return hasOverflowed_; }
    bool isChunked() const { return isChunked_; }
    // The body bytes still in the buffer (the whole body unless it overflowed).
    std::string_view bufferedBody() const { return body_; }
    // The framed body bytes produced by overflow (and finish), to follow the head.
    std::string_view framedBody() const { return framed_; }
    // The first body bytes, as many as sniffing looks at, for content sniffing.
    std::string_view sniffSample() const {
        return hasOverflowed_ ? std::string_view(sample_)
                              : std::string_view(body_).substr(0, sniffLength);
    }

    // Facts about the committed fields that routing plans the head from.
    struct Committed {
        bool hasContentLength = false;
        bool hasTransferEncoding = false;
        bool hasContentType = false;
        bool hasContentEncoding = false;
        bool hasDate = false;
        bool hasTrailer = false;
        bool hasConnection = false;
        bool connectionIsClose = false;
    };
    const Committed& committed() const { return committedFacts_; }

    // What the handler's finished output is, as far as its reply's head and plans depend on it:
    // the status, the version, the framing, the committed fields (by the count of their
    // rebuilds) and the buffered body's size. Two outputs of the same shape get the same plans
    // and, with the same sniffed sample, the same head but for its Date.
    struct Shape {
        int status = 0;
        bool isAtLeast11 = true;
        bool hasOverflowed = false;
        bool isChunked = false;
        std::uint64_t fieldsVersion = 0;
        std::size_t bodySize = 0;
        bool operator==(const Shape&) const = default;
    };
    Shape shape() const {
        return {.status = status_,
                .isAtLeast11 = isAtLeast11_,
                .hasOverflowed = hasOverflowed_,
                .isChunked = isChunked_,
                .fieldsVersion = fieldsVersion_,
                .bodySize = body_.size()};
    }

  private:
    struct Field {
        std::string name;
        std::string value;
        bool isValidName = false; // names with non-token bytes are never sent
    };
    Field* find(std::string_view name);
    const Field* find(std::string_view name) const;
    void commit(int status);
    void flushChunk(std::string_view data);
    // A head's bytes are made of its plan and the handler's output (the Date value aside), and
    // of the sniffed sample when the head sniffs its type, which is compared on its own.
    struct HeadInputs {
        HeadPlan plan;
        Shape shape;
        bool operator==(const HeadInputs&) const = default;
    };
    // The last head written and what it was made from, kept so that the next reply with the same
    // inputs copies it instead of writing it again.
    struct LastHead {
        HeadInputs inputs;
        std::string bytes;       // empty until a head is kept
        std::size_t dateAt = 0;  // where the Date value starts in 'bytes', when planned
        std::string sniffSample; // the sample its type was sniffed from, when it was
    };
    // True when the head for 'inputs' is the kept one.
    bool isLastHead(const HeadInputs& inputs) const;
    // Writes the head for 'inputs' at 'to', keeps a copy for the next reply, and returns its end.
    char* putNewHead(char* to, const HeadInputs& inputs);
    // Writes the front's fields that 'plan' names at 'to', then Transfer-Encoding when the body was
    // chunked; returns their end. Called by putNewHead alone, where it is defined inline.
    inline char* putFrontFields(char* to, HeadPlan plan) const;
    // Keeps 'head', its Date value at 'dateAt', as the head for 'inputs'; keeps none when memory
    // runs out.
    void keepHead(std::string_view head, std::size_t dateAt, const HeadInputs& inputs) noexcept;
    // Frees what a large reply left (framed body, committed fields, a kept head); kept out of
    // reset's way.
    [[gnu::noinline, gnu::cold]] void releaseLargeMemory();

    std::vector<Field> fields_; // the first fieldCount_ are in use; the rest keep their capacity
    std::size_t fieldCount_ = 0;
    bool fieldsChanged_ = true;       // since the last commit
    std::size_t committedCount_ = 0;  // fields at the last commit
    std::uint64_t fieldsVersion_ = 0; // counts the rebuilds of committedFields_
    std::vector<std::uint32_t> order_;
    std::string committedFields_;
    std::size_t connectionLineStart_ = 0, connectionLineSize_ = 0;
    Committed committedFacts_;
    std::string body_;
    std::string framed_;
    std::string sample_;
    std::int64_t declaredLength_ = -1;
    std::int64_t written_ = 0;
    int status_ = 0;
    bool isCommitted_ = false;
    bool hasOverflowed_ = false;
    bool isChunked_ = false;
    bool isHead_ = false;
    bool isAtLeast11_ = true;
    LastHead lastHead_;
};

} // namespace httpfront
