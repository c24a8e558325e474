// body: walking through a request body to find its end without keeping its bytes.
#include "httpfront/body.hpp"

#include "httpfront/request.hpp"
#include "httpfront/text.hpp"

#include <algorithm>
#include <cstring>

namespace httpfront {

namespace {
// Longest chunk-size line and trailer section accepted; more is treated as malformed.
constexpr std::size_t maxLineSize = 4096;

// True when 's' is a run of chunk extensions: each ';' and a token name, then optionally '=' and
// a token or a quoted string, with spaces or tabs allowed before ';' and around '='. Their
// meaning is ignored, but a line that breaks their form is malformed framing, like any other.
bool areChunkExtensions(std::string_view s) {
    std::size_t i = 0;
    auto skipSpaces = [&] {
        while (i < s.size() && isSpaceOrTab(s[i]))
            ++i;
    };
    auto skipToken = [&] {
        std::size_t start = i;
        while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i])))
            ++i;
        return i > start;
    };
    // From a '"' to the one that closes it: tabs, spaces, visible bytes and bytes from 0x80,
    // a '\' before any of them.
    auto skipQuoted = [&] {
        for (++i; i < s.size(); ++i) {
            if (s[i] == '"') {
                ++i;
                return true;
            }
            if (s[i] == '\\' && ++i == s.size())
                return false;
            auto c = static_cast<unsigned char>(s[i]);
            if (c != '\t' && (c < 0x20 || c == 0x7f))
                return false;
        }
        return false;
    };
    while (i < s.size()) {
        skipSpaces();
        if (i == s.size() || s[i] != ';')
            return false;
        ++i;
        skipSpaces();
        if (!skipToken())
            return false;
        std::size_t nameEnd = i;
        skipSpaces();
        if (i == s.size() || s[i] != '=') {
            i = nameEnd;
            continue;
        }
        ++i;
        skipSpaces();
        if (!(i < s.size() && s[i] == '"' ? skipQuoted() : skipToken()))
            return false;
    }
    return true;
}

// Parses a chunk-size line without its line end: a hexadecimal size of at most 16 digits, then
// chunk extensions.
bool parseChunkSize(std::string_view line, std::uint64_t& size) {
    std::size_t digits = 0;
    size = 0;
    for (; digits < line.size() && hexValue(line[digits]) >= 0; ++digits)
        size = size << 4 | static_cast<std::uint64_t>(hexValue(line[digits]));
    if (digits == 0 || digits > 16)
        return false;
    return areChunkExtensions(line.substr(digits));
}
} // namespace

BodySkipper::BodySkipper(std::int64_t length, bool isChunked)
    : state_(isChunked ? State::chunkSize : State::length),
      left_(isChunked ? 0 : static_cast<std::uint64_t>(length)) {
    if (!isChunked && length == 0)
        state_ = State::done;
}

BodySkipper::Step BodySkipper::skip(std::string_view input, std::size_t limit) {
    std::size_t pos = 0;
    for (;;) {
        std::optional<Status> stop;
        switch (state_) {
        case State::done:
            return {Status::ended, pos};
        case State::length:
        case State::chunkData:
            stop = skipPayload(input, pos, limit);
            break;
        case State::chunkDataEnd:
            stop = skipChunkDataEnd(input, pos);
            break;
        case State::chunkSize:
        case State::trailer:
            stop = readLine(input, pos);
            break;
        }
        if (stop)
            return {*stop, pos};
    }
}

std::optional<BodySkipper::Status> BodySkipper::skipPayload(std::string_view input,
                                                            std::size_t& pos, std::size_t limit) {
    if (skipped_ >= limit)
        return Status::limitReached;
    std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>({left_, input.size() - pos, limit - skipped_}));
    pos += take;
    skipped_ += take;
    left_ -= take;
    if (left_ == 0) {
        state_ = state_ == State::length ? State::done : State::chunkDataEnd;
        return std::nullopt;
    }
    if (skipped_ >= limit)
        return Status::limitReached;
    return Status::needMore;
}

std::optional<BodySkipper::Status> BodySkipper::skipChunkDataEnd(std::string_view input,
                                                                 std::size_t& pos) {
    if (input.size() - pos < 2)
        return Status::needMore;
    if (input[pos] != '\r' || input[pos + 1] != '\n')
        return Status::failed;
    pos += 2;
    state_ = State::chunkSize;
    return std::nullopt;
}

std::optional<BodySkipper::Status> BodySkipper::readLine(std::string_view input, std::size_t& pos) {
    std::string_view rest = input.substr(pos);
    std::size_t newline = rest.find('\n');
    if (newline == std::string_view::npos) {
        bool tooLong = state_ == State::chunkSize ? rest.size() > maxLineSize
                                                  : trailerBytes_ + rest.size() > maxLineSize;
        return tooLong ? Status::failed : Status::needMore;
    }
    // The same bound whether or not the line feed came in this read.
    if (state_ == State::chunkSize && newline > maxLineSize)
        return Status::failed;
    if (newline == 0 || rest[newline - 1] != '\r')
        return Status::failed;
    std::string_view line = rest.substr(0, newline - 1);
    pos += newline + 1;
    if (state_ == State::trailer)
        return takeTrailerLine(line, newline + 1);
    return takeChunkSizeLine(line);
}

std::optional<BodySkipper::Status> BodySkipper::takeTrailerLine(std::string_view line,
                                                                std::size_t size) {
    // Trailer lines follow the rules of head field lines; a bad one is bad framing, a name with
    // a space too, as a trailer has no reply of its own for it.
    constexpr bool allowsSpacedName = false;
    bool isFirst = trailerBytes_ == 0;
    trailerBytes_ += size;
    if (trailerBytes_ > maxLineSize)
        return Status::failed;
    if (line.empty())
        state_ = State::done;
    else if (!isValidFieldLine(line, isFirst, allowsSpacedName))
        return Status::failed;
    return std::nullopt;
}

std::optional<BodySkipper::Status> BodySkipper::takeChunkSizeLine(std::string_view line) {
    std::uint64_t size = 0;
    if (!parseChunkSize(line, size))
        return Status::failed;
    left_ = size;
    state_ = size == 0 ? State::trailer : State::chunkData;
    return std::nullopt;
}

} // namespace httpfront
