// Handlers that answer as the program's two endpoints do, without its console lines, for fronts
// that tests, fuzz targets and benchmarks run in-process.
#pragma once

#include "httpfront/request.hpp"
#include "httpfront/response.hpp"

#include <string_view>

namespace testing_support {

// Writes "18,666" as text/plain, like the rank query: the body of rankReply (replies.hpp).
inline void rankLikeHandler(httpfront::ResponseWriter& writer, const httpfront::RequestView&) {
    writer.setHeader("Content-Type", "text/plain");
    (void)writer.write("18,666");
}

// Writes the welcome bytes when the first X-GC-Msg-Type field is "4006", else nothing, like the
// GC endpoint: the body of welcomeReply or emptyReply (replies.hpp).
inline void gcLikeHandler(httpfront::ResponseWriter& writer,
                          const httpfront::RequestView& request) {
    static constexpr char welcomeBytes[] = {0x08, 0x01, 0x12, 0x00, 0x1A,
                                            0x00, 0x22, 0x00, 0x28, 0x01};
    if (request.header("X-GC-Msg-Type") != "4006")
        return;
    (void)writer.write(std::string_view(welcomeBytes, sizeof welcomeBytes));
}

} // namespace testing_support
