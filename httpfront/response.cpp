// response: the response writer a handler fills, and the reply writer that writes its reply.
#include "httpfront/response.hpp"

#include "httpfront/sniff.hpp"
#include "httpfront/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <stdexcept>

namespace httpfront {

std::string_view statusText(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Request Entity Too Large";
    case 414:
        return "Request URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Requested Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 425:
        return "Too Early";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return {};
    }
}

namespace {

// A value as it goes on the wire: CR and LF become spaces, white space around it is trimmed.
void appendValue(std::string& out, std::string_view value) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!value.empty() && isSpace(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && isSpace(value.back()))
        value.remove_suffix(1);
    std::size_t start = out.size();
    out += value;
    for (std::size_t i = start; i < out.size(); ++i)
        if (out[i] == '\r' || out[i] == '\n')
            out[i] = ' ';
}

} // namespace

// ---- the handler's calls ----

ResponseWriter::Field* ResponseWriter::findInUse(std::string_view name) {
    // Field names of the handler are compared the way lookups canonicalise them: a valid name
    // in any case, another only as it is. The name is judged once for all the fields in use.
    bool ignoresCase = isValidFieldName(name);
    for (std::size_t i = 0; i < fieldCount_; ++i) {
        std::string_view stored = fields_[i].name;
        if (ignoresCase ? equalsIgnoreCase(stored, name) : stored == name)
            return &fields_[i];
    }
    return nullptr;
}

const ResponseWriter::Field* ResponseWriter::find(std::string_view name) const {
    return const_cast<ResponseWriter*>(this)->find(name);
}

ResponseWriter::Field& ResponseWriter::takeSlot(std::string_view name) {
    if (fieldCount_ == fields_.size())
        fields_.emplace_back();
    Field& field = fields_[fieldCount_++];
    field.name.assign(name);
    field.isValidName = isValidFieldName(name);
    if (field.isValidName)
        canonicalizeInPlace(field.name.data(), field.name.size());
    fieldsChanged_ = true;
    return field;
}

void ResponseWriter::setValue(Field& field, std::string_view value) {
    field.value.assign(value);
    fieldsChanged_ = true;
}

void ResponseWriter::deleteHeader(std::string_view name) {
    Field* field = find(name);
    if (field == nullptr)
        return;
    // Keep the strings' capacity: swap the removed entry past the ones in use.
    std::swap(*field, fields_[--fieldCount_]);
    fieldsChanged_ = true;
}

std::string_view ResponseWriter::header(std::string_view name) const {
    const Field* field = find(name);
    return field ? std::string_view(field->value) : std::string_view{};
}

void ResponseWriter::commitStatus(int status) {
    if (output_.isCommitted)
        return;
    if (status < 100 || status > 999)
        throw std::invalid_argument("invalid status code");
    commit(status);
}

WriteResult ResponseWriter::writeChecked(std::string_view data) {
    if (!statusAllowsBody(output_.status))
        return {0, "request method or response status code does not allow body"};
    if (declaredLength_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declaredLength_)
        return {0, "wrote more than the declared Content-Length"};
    written_ += static_cast<std::int64_t>(data.size());
    output_.hasBody = written_ > 0;
    std::size_t count = data.size();
    // Bytes collect in the buffer; one that cannot take them is flushed as a chunk, and a write
    // larger than the whole buffer goes out as one chunk of its own.
    while (data.size() > body_.room()) {
        if (body_.empty()) {
            flushChunk(data);
            return {count, nullptr};
        }
        std::size_t room = body_.room();
        body_.append(data.substr(0, room));
        data.remove_prefix(room);
        flushChunk(body_.bytes());
        body_.clear();
    }
    body_.append(data);
    return {count, nullptr};
}

// ---- committing ----

void ResponseWriter::commitFields() {
    // The lines count as current only once they are whole: an allocation that fails on the way
    // leaves them to be made again by the next commit, not half made for the next reply.
    fieldsChanged_ = true;
    renderCommittedLines();
    readCommittedFacts();
    committedCount_ = fieldCount_;
    fieldsChanged_ = false;
}

void ResponseWriter::renderCommittedLines() {
    order_.clear();
    for (std::uint32_t i = 0; i < fieldCount_; ++i)
        order_.push_back(i);
    if (order_.size() > 1)
        std::sort(order_.begin(), order_.end(), [this](std::uint32_t a, std::uint32_t b) {
            return fields_[a].name < fields_[b].name;
        });
    committedLines_.clear();
    connectionLineStart_ = connectionLineSize_ = 0;
    for (std::uint32_t index : order_) {
        const Field& field = fields_[index];
        if (!field.isValidName)
            continue;
        std::size_t lineStart = committedLines_.size();
        committedLines_ += field.name;
        committedLines_ += ": ";
        appendValue(committedLines_, field.value);
        committedLines_ += "\r\n";
        if (field.name == "Connection") {
            connectionLineStart_ = lineStart;
            connectionLineSize_ = committedLines_.size() - lineStart;
        }
    }
}

void ResponseWriter::readCommittedFacts() {
    CommittedFacts facts;
    declaredLength_ = -1;
    for (std::size_t i = 0; i < fieldCount_; ++i) {
        const Field& field = fields_[i];
        if (!field.isValidName)
            continue;
        std::string_view name = field.name;
        if (name == "Content-Length") {
            facts.hasContentLength = true;
            std::int64_t length = 0;
            auto result = std::from_chars(field.value.data(),
                                          field.value.data() + field.value.size(), length);
            if (result.ec == std::errc{} && length >= 0)
                declaredLength_ = length;
        } else if (name == "Content-Type") {
            facts.hasContentType = true;
        } else if (name == "Transfer-Encoding") {
            facts.hasTransferEncoding = !field.value.empty();
        } else if (name == "Content-Encoding") {
            facts.hasContentEncoding = !field.value.empty();
        } else if (name == "Date") {
            facts.hasDate = true;
        } else if (name == "Trailer") {
            facts.hasTrailer = true;
        } else if (name == "Connection") {
            facts.hasConnection = true;
            facts.connectionIsClose = field.value == "close";
        }
    }
    committedFacts_ = facts;
}

void ResponseWriter::flushChunk(std::string_view data) {
    if (!output_.hasOverflowed) {
        output_.hasOverflowed = true;
        isChunked_ = kind_.isAtLeast11 && !kind_.isHead && !committedFacts_.hasContentLength;
        sample_.assign(data.substr(0, sniffLength));
    }
    if (kind_.isHead || data.empty())
        return;
    if (isChunked_) {
        char size[16];
        auto result = std::to_chars(size, size + sizeof size, data.size(), 16);
        framed_.append(size, result.ptr);
        framed_ += "\r\n";
        framed_ += data;
        framed_ += "\r\n";
    } else {
        framed_ += data;
    }
}

// ---- the front's side ----

void ReplyWriter::freeLargeMemory() {
    if (framed_.capacity() > keptCapacity)
        std::string().swap(framed_);
    if (committedLines_.size() > keptCapacity) {
        std::string().swap(committedLines_);
        fieldsChanged_ = true; // the kept lines are gone
    }
    if (lastHead_.bytes.size() > keptCapacity)
        lastHead_ = {};
}

void ReplyWriter::endFramedBody() {
    flushChunk(body_.bytes());
    body_.clear();
    if (isChunked_)
        framed_ += "0\r\n\r\n";
}

// ---- writing the reply ----

namespace {

// What goes before the Date value in a head.
constexpr std::string_view dateFieldStart = "Date: ";

// Copies 'text' to 'to'; returns the end of the copy.
char* put(char* to, std::string_view text) {
    std::memcpy(to, text.data(), text.size());
    return to + text.size();
}

// The three digits of 'status': commitStatus takes no status outside 100 to 999.
char* putStatusCode(char* to, int status) {
    to[0] = static_cast<char>('0' + status / 100);
    to[1] = static_cast<char>('0' + status / 10 % 10);
    to[2] = static_cast<char>('0' + status % 10);
    return to + 3;
}

// "HTTP/1.1 200 OK\r\n"; a status with no standard text is named by its code alone.
char* putStatusLine(char* to, bool isAtLeast11, int status) {
    to = put(to, isAtLeast11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    to = putStatusCode(to, status);
    to = put(to, " ");
    std::string_view text = statusText(status);
    if (text.empty()) {
        to = put(to, "status code ");
        to = putStatusCode(to, status);
    } else {
        to = put(to, text);
    }
    return put(to, "\r\n");
}

} // namespace

void ReplyWriter::writeReply(const HeadPlan& plan, ByteSink& out) {
    HeadSource head = headSource(plan);
    std::string_view body = kind_.isHead            ? std::string_view{}
                            : output_.hasOverflowed ? std::string_view(framed_)
                                                    : body_.bytes();
    // The whole reply is written once, straight into the sink. A new head takes at most 256
    // bytes besides the handler's lines: the longest status text is 31 bytes and the front's
    // five fields take under 140.
    bool isKept = !lastHead_.bytes.empty() && head == lastHead_.source;
    std::size_t headRoom = isKept ? lastHead_.bytes.size() : 256 + committedLines_.size();
    char* start = out.reserve(headRoom + body.size());
    char* end;
    if (isKept) {
        end = put(start, lastHead_.bytes);
        if (head.writesDate)
            std::memcpy(start + lastHead_.dateAt, currentHttpDate().data(), httpDateSize);
    } else {
        std::size_t dateAt = 0;
        end = putHead(start, head, dateAt);
        keepHead({start, static_cast<std::size_t>(end - start)}, dateAt, head);
    }
    if (!body.empty()) // a HEAD reply's is a null view
        end = put(end, body);
    out.commit(static_cast<std::size_t>(end - start));
}

ReplyWriter::HeadSource ReplyWriter::headSource(const HeadPlan& plan) const {
    std::string_view lines = committedLines_;
    std::string_view after;
    if (!plan.keepsHandlerConnection && connectionLineSize_ != 0) {
        after = lines.substr(connectionLineStart_ + connectionLineSize_);
        lines = lines.substr(0, connectionLineStart_);
    }
    return {.status = output_.status,
            .isAtLeast11 = kind_.isAtLeast11,
            .writesDate = plan.writesDate,
            .writesLength = plan.writesLength,
            .connection = plan.connection,
            .isChunked = isChunked_,
            .length = plan.writesLength ? body_.size() : 0,
            .handlerLines = {lines},
            .handlerLinesAfter = {after},
            .typeSample = {plan.sniffsType ? sniffSample() : std::string_view{}}};
}

char* ReplyWriter::putHead(char* to, const HeadSource& source, std::size_t& dateAt) {
    char* start = to;
    to = putStatusLine(to, source.isAtLeast11, source.status);
    to = put(to, source.handlerLines.bytes);
    if (!source.handlerLinesAfter.bytes.empty()) // a null view unless a line was left out
        to = put(to, source.handlerLinesAfter.bytes);
    // The front's fields follow, the Date first.
    if (source.writesDate) {
        dateAt = static_cast<std::size_t>(to - start) + dateFieldStart.size();
        to = put(to, dateFieldStart);
        to = put(to, currentHttpDate());
        to = put(to, "\r\n");
    }
    if (source.writesLength) {
        to = put(to, "Content-Length: ");
        to = std::to_chars(to, to + 20, source.length).ptr;
        to = put(to, "\r\n");
    }
    if (!source.typeSample.bytes.empty()) {
        to = put(to, "Content-Type: ");
        to = put(to, sniffContentType(source.typeSample.bytes));
        to = put(to, "\r\n");
    }
    if (source.connection == ConnectionField::close)
        to = put(to, "Connection: close\r\n");
    else if (source.connection == ConnectionField::keepAlive)
        to = put(to, "Connection: keep-alive\r\n");
    if (source.isChunked)
        to = put(to, "Transfer-Encoding: chunked\r\n");
    return put(to, "\r\n");
}

void ReplyWriter::keepHead(std::string_view head, std::size_t dateAt,
                           const HeadSource& source) noexcept {
    // Keeping a head is never worth a reply: memory that runs out on the way leaves no head
    // kept, and the reply goes out as written. An assign that fails leaves its string as it
    // was: 'bytes' stays empty.
    lastHead_.bytes.clear();
    std::string& texts = lastHead_.texts;
    try {
        texts.assign(source.handlerLines.bytes);
        texts += source.handlerLinesAfter.bytes;
        texts += source.typeSample.bytes;
        lastHead_.bytes.assign(head);
    } catch (const std::bad_alloc&) {
        return;
    }
    lastHead_.dateAt = dateAt;
    lastHead_.source = source;
    // The kept source's texts are its own copies, in the order they were copied.
    std::string_view kept = texts;
    for (Text* text : {&lastHead_.source.handlerLines, &lastHead_.source.handlerLinesAfter,
                       &lastHead_.source.typeSample}) {
        text->bytes = kept.substr(0, text->bytes.size());
        kept.remove_prefix(text->bytes.size());
    }
}

} // namespace httpfront
