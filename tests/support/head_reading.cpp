// Reading a head in pieces into plain values (see head_reading.hpp). Built once more with the
// namespace httpfront renamed, over the head reader's sources built byte at a time.
#include "support/head_reading.hpp"

#include "httpfront/request.hpp"

#include <algorithm>
#include <memory>

namespace httpfront {

std::string_view failureName(ReadFailure failure) {
    switch (failure) {
    case ReadFailure::none:
        return "ok";
    case ReadFailure::headTooLarge:
        return "headTooLarge";
    case ReadFailure::badRequest:
        return "badRequest";
    case ReadFailure::cutShort:
        return "cutShort";
    case ReadFailure::unsupportedTransferEncoding:
        return "unsupportedTransferEncoding";
    case ReadFailure::unsupportedVersion:
        return "unsupportedVersion";
    case ReadFailure::missingHost:
        return "missingHost";
    case ReadFailure::malformedHost:
        return "malformedHost";
    case ReadFailure::invalidHeaderName:
        return "invalidHeaderName";
    }
    return "?";
}

std::string_view outcomeName(const HeadRead& read) {
    switch (read.status) {
    case HeadStatus::needMore:
        return "needMore";
    case HeadStatus::done:
        return "ok";
    case HeadStatus::peerGone:
        return "peerGone";
    case HeadStatus::failed:
        break;
    }
    return failureName(read.failure);
}

testing_support::HeadReading readHead(std::string_view input, std::span<const std::size_t> cuts,
                                      bool afterPost, std::string_view lookup) {
    std::unique_ptr<char[]> buffer;
    std::size_t arrived = 0;
    HeadScanner scanner;
    scanner.reset(afterPost);
    HeadRead read;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        std::size_t cut = i < cuts.size() ? cuts[i] : input.size();
        // What arrived before keeps the scan's rewrites (canonical names, joined lines).
        auto grown = std::make_unique<char[]>(cut);
        std::copy_n(buffer.get(), arrived, grown.get());
        std::copy(input.begin() + arrived, input.begin() + cut, grown.get() + arrived);
        buffer = std::move(grown);
        arrived = cut;
        read = scanner.scan(buffer.get(), arrived);
        if (read.status != HeadStatus::needMore)
            break;
    }
    if (read.status != HeadStatus::done)
        return {.outcome = std::string(outcomeName(read))};
    RequestView view;
    RequestScratch scratch;
    ReadFailure failure = scanner.buildView(buffer.get(), view, scratch);
    if (failure != ReadFailure::none)
        return {.outcome = std::string(failureName(failure))};
    testing_support::HeadReading r{
        .outcome = "ok", .headStart = static_cast<std::size_t>(view.method.data() - buffer.get())};
    r.method = view.method;
    r.target = view.target;
    r.rawPath = view.rawPath;
    r.path = view.path;
    r.query = view.query;
    r.host = view.host;
    r.version = std::to_string(view.versionMajor) + "." + std::to_string(view.versionMinor);
    for (const HeaderField& field : view.fields)
        r.fields += std::string(field.name) + ": " + std::string(field.value) + "\n";
    r.rest = input.substr(read.headEnd);
    if (!lookup.empty())
        r.lookedUp = view.header(lookup);
    r.contentLength = view.contentLength;
    r.isChunked = view.isChunked;
    r.framingForcesClose = view.framingForcesClose;
    r.asksToClose = view.asksToClose;
    r.wantsKeepAlive10 = view.wantsKeepAlive10;
    return r;
}

bool checkFieldLine(std::string_view line, bool isFirst, bool allowsSpacedName) {
    return isValidFieldLine(line, isFirst, allowsSpacedName);
}

} // namespace httpfront
