// The fuzz targets, shared by the libFuzzer entry point and the corpus replay test: each takes
// one input, drives a part of the front with it and checks what comes out.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fuzzing {

// Feeds the head scanner (whole, cut in two, and byte by byte when short) and builds the view,
// then the path pieces.
// Input: a flags byte (bit 0: the previous request was a POST), two bytes of cut point
// (little-endian, taken modulo the text size + 1), then the text.
void fuzzRequest(std::string_view input);

// Sends the text over loopback to a front started once per process, in separate sends, ends
// with a half-close, reads until the front closes and checks every reply's framing. Or ends
// with a reset instead, after which fresh connections must get exactly their own replies.
// Input: a byte whose low three bits count the cuts and whose bit 3 asks for the reset, two
// bytes (little-endian) per cut, then the bytes to send.
void fuzzConnection(std::string_view input);

// What a failed check does: throws when a handler is installed (the replay test), else prints
// the failure and aborts, which libFuzzer reports as a crash with its input saved.
using CheckFailure = void (*)(const std::string& what);
inline CheckFailure& checkFailureHandler() {
    static CheckFailure handler = nullptr;
    return handler;
}

[[noreturn]] inline void fail(const std::string& what) {
    if (checkFailureHandler() != nullptr)
        checkFailureHandler()(what);
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    std::abort();
}

inline void check(bool condition, const char* what) {
    if (!condition)
        fail(what);
}

// The byte at 'at' of the input as a number, 0 past its end.
inline unsigned prefixByte(std::string_view input, std::size_t at) {
    return at < input.size() ? static_cast<unsigned char>(input[at]) : 0u;
}

} // namespace fuzzing
