// body: walking through a request body to find its end without keeping its bytes.
// Owns length and chunked framing (RFC 9112); the connection feeds it what it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace httpfront {

// Skips a request body as its bytes arrive, counting the payload bytes it passes over.
class BodySkipper {
  public:
    enum class Status {
        needMore,     // all input consumed (or a line is incomplete): feed more
        ended,        // the body ended; bytes after it belong to the next request
        limitReached, // 'limit' payload bytes were skipped and the body goes on
        failed,       // malformed chunked framing
    };
    struct Step {
        Status status;
        std::size_t consumed; // input bytes used up
    };

    // An empty body: it has ended before its first byte.
    BodySkipper() = default;
    // A body of 'length' bytes, or a chunked one.
    BodySkipper(std::int64_t length, bool isChunked);

    // Consumes from 'input' until the body ends, 'limit' payload bytes in all have been
    // skipped, or the input runs out. Incomplete lines stay unconsumed.
    Step skip(std::string_view input, std::size_t limit);

    std::size_t skipped() const { return skipped_; }

  private:
    // The steps of skip by state, each from 'pos' in 'input', which it moves past what it used:
    // the status skip stops with, or nothing when the state has moved on.
    std::optional<Status> skipPayload(std::string_view input, std::size_t& pos, std::size_t limit);
    std::optional<Status> skipChunkDataEnd(std::string_view input, std::size_t& pos);
    std::optional<Status> readLine(std::string_view input, std::size_t& pos);
    // A whole line, without its line end, that 'size' bytes of input held.
    std::optional<Status> takeTrailerLine(std::string_view line, std::size_t size);
    std::optional<Status> takeChunkSizeLine(std::string_view line);

    enum class State : std::uint8_t { length, chunkSize, chunkData, chunkDataEnd, trailer, done };
    State state_ = State::done;
    std::uint64_t left_ = 0;  // bytes left of the body or of the current chunk
    std::size_t skipped_ = 0; // payload bytes skipped so far
    std::size_t trailerBytes_ = 0;
};

} // namespace httpfront
