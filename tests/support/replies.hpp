// Exact replies, Date values masked, that both the wire tests (whose rank-like handler serves
// /rank) and the process tests (whose program serves /get_rank and /gc) expect.
#pragma once

#include <string_view>

namespace testing_support {

// The rank query's reply on a kept HTTP/1.1 connection, and marked to close.
constexpr std::string_view rankReply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                       "Date: <date>\r\nContent-Length: 6\r\n\r\n18,666";
constexpr std::string_view rankCloseReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 6\r\n"
    "Connection: close\r\n\r\n18,666";
// The rank query's reply to HEAD: the head of rankReply.
constexpr std::string_view rankHeadReply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                           "Date: <date>\r\nContent-Length: 6\r\n\r\n";
// The rank query's reply to HTTP/1.0, which closes, and to HTTP/1.0 with keep-alive.
constexpr std::string_view rank10Reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n"
                                         "Date: <date>\r\nContent-Length: 6\r\n\r\n18,666";
constexpr std::string_view rank10KeepAliveReply =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 6\r\n"
    "Connection: keep-alive\r\n\r\n18,666";

// The program's welcome message; its body holds zero bytes, so the view takes the array's size.
constexpr char welcomeReplyBytes[] =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 10\r\n"
    "Content-Type: application/octet-stream\r\n\r\n\x08\x01\x12\x00\x1a\x00\x22\x00\x28\x01";
constexpr std::string_view welcomeReply{welcomeReplyBytes, sizeof welcomeReplyBytes - 1};
// The program's welcome message to HEAD: the head of welcomeReply.
constexpr std::string_view welcomeHeadReply =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 10\r\n"
    "Content-Type: application/octet-stream\r\n\r\n";
// The program's reply to every other /gc request, and to HEAD: a handler that writes nothing
// gives a HEAD reply without Content-Length.
constexpr std::string_view emptyReply =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view emptyHeadReply = "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n";

// Routing's reply to a path no route takes.
constexpr std::string_view notFoundReply =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
    "404 page not found\n";

// The replies to a head that cannot be read; they carry no Date.
constexpr std::string_view badRequestReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view headTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view versionNotSupportedReply =
    "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "505 HTTP Version Not Supported: unsupported protocol version";
constexpr std::string_view encodingNotImplementedReply =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\nUnsupported transfer encoding";
// The 400 replies that name their reason in the status line and the body.
constexpr std::string_view missingHostReply =
    "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request: missing required Host header";
constexpr std::string_view malformedHostReply =
    "HTTP/1.1 400 Bad Request: malformed Host header\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request: malformed Host header";
constexpr std::string_view invalidHeaderNameReply =
    "HTTP/1.1 400 Bad Request: invalid header name\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request: invalid header name";

} // namespace testing_support
