// sniff: picks a media type for a response body that has none, from the body's first bytes.
// Owns the signature table and the text/binary check; deciding whether to sniff is routing's job.
#pragma once

#include <cstddef>
#include <string_view>

namespace httpfront {

// Only this many leading bytes of a body are looked at.
constexpr std::size_t sniffLength = 512;

// Returns the media type of 'body' found by content sniffing over at most its first sniffLength
// bytes; never empty: falls back to "text/plain; charset=utf-8" or "application/octet-stream".
std::string_view sniffContentType(std::string_view body);

} // namespace httpfront
