// pacing: how much one connection does before the others ready on its loop get their turn, and
// when its replies leave. Pure: the connection counts and asks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace httpfront {

// What one connection may do in one turn of its loop: reads of at most readSize bytes each
// (64 KiB in all), and heads read (twice the 16 the benchmark's pipelining client sends per
// write, so that such a batch takes one turn).
constexpr std::uint8_t readsPerTurn = 16;
constexpr std::size_t readSize = 4096;
constexpr std::uint8_t headsPerTurn = 32;

// One connection's turn: what it has done since the turn began, and whether the turn is used.
class Turn {
  public:
    bool mayRead() const { return reads_ < readsPerTurn; }
    bool mayReadHead() const { return heads_ < headsPerTurn; }
    void countRead() { ++reads_; }
    void countHead() { ++heads_; }
    // The connection stops: it waits behind the others that are ready.
    void end() { isUsed_ = true; }
    bool isUsed() const { return isUsed_; }
    // A new turn: after the loop has woken the connection again.
    void begin() { *this = {}; }

  private:
    std::uint8_t reads_ = 0; // reads with data
    std::uint8_t heads_ = 0;
    bool isUsed_ = false;
};

// Replies to pipelined requests collect in the output up to this size before they are sent.
constexpr std::size_t batchedOutputLimit = 16384;

// What is known when a reply has been put into the output.
struct BatchFacts {
    bool hasNextRequest = false;  // bytes of the next request wait in the read buffer
    bool keepsConnection = false; // the reply's plan keeps the connection
    bool dropsBody = false;       // the request's body is still to be dropped, or was
    std::size_t outputSize = 0;   // bytes in the output, this reply's included
};

// Whether the reply may wait in the output for the next pipelined request's, so that they leave
// together: only while that request is already buffered, the connection stays, no body is in the
// way and the output is under its limit. Every reply held leaves before the socket is read again.
constexpr bool holdsForBatch(const BatchFacts& facts) {
    return facts.hasNextRequest && facts.keepsConnection && !facts.dropsBody &&
           facts.outputSize < batchedOutputLimit;
}

} // namespace httpfront
