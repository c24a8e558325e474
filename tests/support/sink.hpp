// A byte sink that keeps what is written into it in a string, for tests of completion.
#pragma once

#include "httpfront/response.hpp"

#include <cstddef>
#include <string>

namespace testing_support {

struct StringSink final : httpfront::ByteSink {
    std::string bytes;
    std::size_t held = 0;
    char* reserve(std::size_t size) override {
        bytes.resize(held + size);
        return bytes.data() + held;
    }
    void commit(std::size_t size) override {
        held += size;
        bytes.resize(held);
    }
};

} // namespace testing_support
