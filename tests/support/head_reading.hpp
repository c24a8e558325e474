// Reading a head as the connection does, in pieces, with what the reading found copied out into
// plain values, so that readings compare with each other and with a rule's expectation. On
// x86-64 the unit tests hold this reader twice: once over the head reader as built (sixteen bytes
// per step), and once over the same sources built again byte at a time, in the namespace
// httpfront_byte_at_a_time (tests/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace testing_support {

// What reading a head gave. An unfinished or failed reading leaves every member but the outcome
// empty.
struct HeadReading {
    std::string outcome;       // "ok", "needMore" or the failure's name ("badRequest", ...)
    std::size_t headStart = 0; // the line ends skipped before the head (after a POST only)
    std::string method{}, target{}, rawPath{}, path{}, query{}, host{}, version{};
    std::string fields{};   // "Name: value\n" per field the handler sees, in order
    std::string rest{};     // the input after the head
    std::string lookedUp{}; // the view's header(lookup), when a lookup name was given
    std::int64_t contentLength = 0;
    bool isChunked = false, framingForcesClose = false, asksToClose = false,
         wantsKeepAlive10 = false;
    bool operator==(const HeadReading&) const = default;
    friend void PrintTo(const HeadReading& r, std::ostream* os) {
        *os << r.outcome << " headStart=" << r.headStart << " method=" << r.method
            << " target=" << r.target << " rawPath=" << r.rawPath << " path=" << r.path
            << " query=" << r.query << " host=" << r.host << " version=" << r.version << " fields=["
            << r.fields << "] rest=" << r.rest << " lookedUp=" << r.lookedUp
            << " length=" << r.contentLength << " chunked=" << r.isChunked
            << " framingForcesClose=" << r.framingForcesClose << " close=" << r.asksToClose
            << " keepAlive10=" << r.wantsKeepAlive10;
    }
};

} // namespace testing_support

namespace httpfront {
enum class ReadFailure : std::uint8_t;
struct HeadRead;
// The name a reading gives 'failure' ("ok" for none, else the enumerator's name).
std::string_view failureName(ReadFailure failure);
// The outcome a reading gives how far reading got: "needMore", "ok", or the failure's name.
std::string_view outcomeName(const HeadRead& read);
// Scans 'input' as it would arrive in pieces ending at each of 'cuts' (ascending, inside the
// input) and then whole, and reads what the scan found; with a 'lookup' name, also the view's
// header(lookup). Each piece moves to storage of exactly the size that has arrived, so that a
// scan that reads past it or keeps a pointer into it shows.
testing_support::HeadReading readHead(std::string_view input, std::span<const std::size_t> cuts,
                                      bool afterPost = false, std::string_view lookup = {});
// isValidFieldLine, the field-line check of a chunked body's trailers.
bool checkFieldLine(std::string_view line, bool isFirst, bool allowsSpacedName);
} // namespace httpfront

#ifdef HAS_BYTE_AT_A_TIME_READER
// The same, over the head reader built byte at a time.
namespace httpfront_byte_at_a_time {
testing_support::HeadReading readHead(std::string_view input, std::span<const std::size_t> cuts,
                                      bool afterPost = false, std::string_view lookup = {});
bool checkFieldLine(std::string_view line, bool isFirst, bool allowsSpacedName);
} // namespace httpfront_byte_at_a_time
#endif
