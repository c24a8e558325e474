// response: a response as a handler fills it and as the front writes it. A handler sees the
// response writer alone (fields, a status, body bytes, framed as they outgrow the buffer); the
// front's reply writer below it readies it for each request, ends the handler's part and writes
// the reply into a byte sink. Which of the front's fields a head gets, and whether the connection
// is kept, are routing's.
#pragma once

#include "httpfront/sniff.hpp"
#include "httpfront/text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// What the committed handler fields say to the front.
struct CommittedFacts {
    bool hasContentLength = false;
    bool hasTransferEncoding = false; // with a value that is not empty
    bool hasContentType = false;
    bool hasContentEncoding = false; // with a value that is not empty
    bool hasDate = false;
    bool hasTrailer = false;
    bool hasConnection = false;
    bool connectionIsClose = false;
};

// What a handler made of its response, as the front's plans need it.
struct HandlerOutput {
    int status = 0; // once committed
    bool isCommitted = false;
    CommittedFacts fields{};
    bool hasOverflowed = false; // the body outgrew the buffer before the handler finished
    bool hasBody = false;       // a body byte was written
};

// The request a response answers, as writing it depends on it.
struct RequestKind {
    bool isHead = false;
    bool isAtLeast11 = true;
};

// The body bytes a response buffers before any is framed: at most 'capacity', held in place, so
// that taking more is one copy.
template <std::size_t capacity> class BodyBuffer {
  public:
    std::string_view bytes() const { return {bytes_.data(), size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t room() const { return capacity - size_; }
    // Takes 'data', which fits in the room.
    void append(std::string_view data) {
        if (!data.empty())
            std::memcpy(bytes_.data() + size_, data.data(), data.size());
        size_ += data.size();
    }
    void clear() { size_ = 0; }

  private:
    std::array<char, capacity> bytes_;
    std::size_t size_ = 0;
};

// What a handler does to a response: sets, removes and reads header fields, commits a status,
// writes body bytes. Body bytes collect in a 2,048-byte buffer; a body that outgrows it is framed
// (chunked for 1.1, raw for 1.0, dropped for HEAD) as it goes. Nothing reaches the socket from
// here, and no reply is kept here: the one kind of response writer is the front's reply writer.
class ResponseWriter {
  public:
    static constexpr std::size_t bodyBufferSize = 2048;

    // Sets the field 'name' (any letter case) to the single value 'value'. (Inline, as write is:
    // a handler that sets the same field every time takes no call but the comparisons.)
    void setHeader(std::string_view name, std::string_view value) {
        Field* field = find(name);
        // A slot keeps its last name: a handler setting the same field on every request finds
        // it already in canonical form and checked.
        if (field == nullptr)
            field = fieldCount_ < fields_.size() && sameBytes(fields_[fieldCount_].name, name)
                        ? &fields_[fieldCount_++]
                        : &takeSlot(name);
        if (!sameBytes(field->value, value))
            setValue(*field, value);
    }
    // Removes the field 'name'.
    void deleteHeader(std::string_view name);
    // The value of field 'name', or empty.
    std::string_view header(std::string_view name) const;
    // Commits the response: 'status' (100 to 999, std::invalid_argument otherwise) and the
    // fields set so far are what is sent; later calls change nothing.
    void commitStatus(int status);
    // Appends body bytes, committing status 200 first if nothing is committed yet. The count
    // taken, and why when not all were: a status without a body, or more than a declared length.
    WriteResult write(std::string_view data) {
        if (!output_.isCommitted)
            commit(200);
        // The usual write: a status with a body, no declared length, and room in the buffer.
        if (declaredLength_ >= 0 || !statusAllowsBody(output_.status) ||
            data.size() > body_.room())
            return writeChecked(data);
        written_ += static_cast<std::int64_t>(data.size());
        output_.hasBody = written_ > 0;
        body_.append(data);
        return {data.size(), nullptr};
    }

  protected:
    struct Field {
        std::string name;
        std::string value;
        bool isValidName = false; // names with non-token bytes are never sent
    };

    ResponseWriter() = default;
    ~ResponseWriter() = default;
    ResponseWriter(const ResponseWriter&) = delete;
    ResponseWriter& operator=(const ResponseWriter&) = delete;

    // Commits 'status' and the fields in use. A handler that sets the same fields every time
    // commits the same lines: they stay, and committing takes no call.
    void commit(int status) {
        if (fieldsChanged_ || fieldCount_ != committedCount_)
            commitFields();
        output_.isCommitted = true;
        output_.status = status;
        output_.fields = committedFacts_;
    }
    // Frames 'data', the next piece of a body that outgrew the buffer, onto the framed body.
    void flushChunk(std::string_view data);
    // The first body bytes, as many as sniffing looks at.
    std::string_view sniffSample() const {
        return output_.hasOverflowed ? std::string_view(sample_)
                                     : body_.bytes().substr(0, sniffLength);
    }

    std::vector<Field> fields_; // the first fieldCount_ are in use; the rest keep their capacity
    std::size_t fieldCount_ = 0;
    // False only while the fields in use are those the committed lines were made of.
    bool fieldsChanged_ = true;
    std::size_t committedCount_ = 0; // fields in use when the committed lines were made
    std::string committedLines_;     // "Name: value\r\n" per committed field, sorted by name
    std::size_t connectionLineStart_ = 0, connectionLineSize_ = 0; // within committedLines_
    CommittedFacts committedFacts_;    // what the committed lines say, kept with them
    HandlerOutput output_;             // what the handler made of the response so far
    std::int64_t declaredLength_ = -1; // the committed Content-Length, -1 when none or no number
    BodyBuffer<bodyBufferSize> body_;  // the buffered body
    std::string framed_;               // the body framed once it outgrew the buffer
    std::string sample_;               // its first bytes, for sniffing
    std::int64_t written_ = 0;
    bool isChunked_ = false;
    RequestKind kind_;

  private:
    Field* find(std::string_view name) { return fieldCount_ == 0 ? nullptr : findInUse(name); }
    const Field* find(std::string_view name) const;
    // The next slot, made when there is none, named 'name' (setHeader found it under another
    // name or none).
    Field& takeSlot(std::string_view name);
    // Sets the value of 'field', which differs.
    void setValue(Field& field, std::string_view value);
    // write's general case: refuses bytes the status or a declared length does not allow, and
    // frames those the buffer has no room for.
    WriteResult writeChecked(std::string_view data);
    // find's search while fields are in use; a call of its own, so that the first field a reply
    // sets costs no saved registers.
    [[gnu::noinline]] Field* findInUse(std::string_view name);
    // Brings the committed lines and their facts up to the fields in use, which changed.
    void commitFields();
    // Renders the fields in use, sorted by name, into committedLines_, noting its Connection line.
    void renderCommittedLines();
    // Takes what the fields in use say to the front, and the length they declare.
    void readCommittedFacts();
    std::vector<std::uint32_t> order_; // the sorted order, kept for its capacity
};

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

// The front's side of a response: readies the writer for each request, ends the handler's part,
// says what the handler made of it, and writes the whole reply into a byte sink. The last head
// written is kept with what it was written from, since a handler that answers alike every time
// gets the same head but for its Date.
class ReplyWriter final : public ResponseWriter {
  public:
    // The most a writer keeps between replies of a framed body, committed lines or a kept head.
    static constexpr std::size_t keptCapacity = 16384;

    // Prepares the writer for a request of 'kind'. (Here and finish inline: routing calls each
    // once a request.)
    void reset(RequestKind kind) {
        fieldCount_ = 0;
        body_.clear();
        framed_.clear();
        // The writer is pooled and outlives the connection: the memory of a large framed body or
        // of many fields goes with its reply.
        releaseLargeMemory();
        sample_.clear();
        written_ = 0;
        output_ = {};
        isChunked_ = false;
        kind_ = kind;
    }
    // Ends the handler's part: commits status 200 if nothing is committed, closes chunk framing.
    void finish() {
        if (!output_.isCommitted)
            commit(200);
        if (output_.hasOverflowed)
            endFramedBody();
    }
    // What the handler made of the response so far.
    const HandlerOutput& output() const { return output_; }
    // Writes the finished reply into 'out' at once: the status line (in the request's version),
    // the handler's committed fields, the front's fields as 'plan' says, Transfer-Encoding when
    // the body was chunked, the empty line, and the body (none for HEAD). A head written from
    // the same source as the last one is that head again, its Date renewed.
    void writeReply(const HeadPlan& plan, ByteSink& out);
    // Frees what a large reply left: a framed body, committed lines or a kept head beyond
    // keptCapacity (a writer waits in the loop's pool between requests).
    void releaseLargeMemory() {
        if (framed_.capacity() > keptCapacity || committedLines_.size() > keptCapacity ||
            lastHead_.bytes.size() > keptCapacity) [[unlikely]]
            freeLargeMemory();
    }

  private:
    // Bytes a head is written from, compared as bytes (without std::string_view's ordering).
    struct Text {
        std::string_view bytes;
        bool operator==(const Text& other) const {
            return sameBytes(bytes, other.bytes);
        }
    };
    // Everything a head is written from but its Date value. A head is written from this value
    // alone, and kept with it: an equal one is that head again. (Compared member by member, the
    // numbers first.)
    struct HeadSource {
        int status = 0;
        bool isAtLeast11 = true;
        bool writesDate = true;
        bool writesLength = false;
        ConnectionField connection = ConnectionField::none;
        bool isChunked = false;
        std::size_t length = 0; // the Content-Length value, when it is written
        Text handlerLines;      // the committed lines, or those before a Connection line that
                                // the front leaves out
        Text handlerLinesAfter; // those after a left-out Connection line
        Text typeSample;        // the bytes a Content-Type the front writes is sniffed from
        bool operator==(const HeadSource&) const = default;
    };
    // The last head written and its source, whose texts are copied into 'texts'.
    struct LastHead {
        HeadSource source;
        std::string texts;
        std::string bytes;      // empty until a head is kept
        std::size_t dateAt = 0; // where the Date value starts in 'bytes', when it has one
    };

    // The source of the head that 'plan' gives the finished response.
    HeadSource headSource(const HeadPlan& plan) const;
    // Writes the head of 'source' at 'to' and returns its end, with where its Date value starts
    // in 'dateAt' (when it has one).
    static char* putHead(char* to, const HeadSource& source, std::size_t& dateAt);
    // Keeps 'head', its Date value at 'dateAt', as the head of 'source'; keeps none when memory
    // runs out.
    void keepHead(std::string_view head, std::size_t dateAt, const HeadSource& source) noexcept;
    // Frames the rest of a body that outgrew the buffer; a call of its own, so that a reply
    // whose body fits takes no saved registers in finish().
    [[gnu::noinline]] void endFramedBody();
    // Frees each of the three that is over keptCapacity; kept out of the way of every reply.
    [[gnu::noinline, gnu::cold]] void freeLargeMemory();

    LastHead lastHead_;
};

} // namespace httpfront
