// Fuzz target for a whole connection: the input goes to a real front over loopback in separate
// sends, ended by a half-close; the front must end the conversation itself, and everything it sent
// must read as a sequence of well-framed replies of the kinds this service gives.
#include "targets.hpp"

#include "httpfront/response.hpp"
#include "httpfront/server.hpp"
#include "httpfront/text.hpp"
#include "support/handlers.hpp"
#include "support/replies.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fuzzing {

namespace {


// How long the front may take to end a conversation after the half-close. Its longest deliberate
// wait is the 500 ms before closing after a 431 or an unread body, and that comes after its
// own half-close, which ends our reading already.
constexpr int conversationLimitMs = 5000;
// A pause between sends, so that each piece usually reaches the front in a read of its own.
constexpr auto pieceGap = std::chrono::microseconds(200);

// The front, started on first use and stopped at exit so that no loop thread outlives the
// process's static objects.
struct Front {
    std::unique_ptr<httpfront::Server> server;
    std::thread thread;
    int port = 0;
    std::mutex logMutex;
    std::string logLines; // error-log lines; none is expected
};
Front* runningFront = nullptr;

void stopFront() {
    runningFront->server->stop();
    runningFront->thread.join();
    delete runningFront;
    runningFront = nullptr;
}

// Error-log lines written since the last call.
std::string takeLogLines() {
    std::lock_guard lock(runningFront->logMutex);
    return std::exchange(runningFront->logLines, {});
}

int frontPort() {
    if (runningFront == nullptr) {
        httpfront::ServerSettings settings;
        settings.listenAddress = "127.0.0.1:0";
        settings.routes = {{"/get_rank", testing_support::rankLikeHandler},
                           {"/gc", testing_support::gcLikeHandler}};
        auto* front = new Front;
        settings.errorLog = [front](std::string_view line) {
            std::lock_guard lock(front->logMutex);
            front->logLines.append(line).append("\n");
        };
        settings.loopCount = 2;
        front->server = std::make_unique<httpfront::Server>(std::move(settings));
        std::string failure = front->server->listen();
        if (!failure.empty())
            fail("listen: " + failure);
        front->port = front->server->port();
        front->thread = std::thread([server = front->server.get()] { (void)server->serve(); });
        runningFront = front;
        std::atexit(stopFront);
    }
    return runningFront->port;
}

// ---- the conversation ----

struct Conversation {
    std::string received;
    bool ended = false; // the front closed or reset the connection
};

// Reads what is there without waiting; marks the end of input or a reset.
void drain(int fd, Conversation& conversation) {
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            conversation.received.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            conversation.ended = true;
        return;
    }
}

// Sends 'piece', reading meanwhile so that a front blocked on its replies can go on. False
// once the front no longer takes bytes (it closed after a reply).
bool sendPiece(int fd, std::string_view piece, Conversation& conversation) {
    while (!piece.empty()) {
        ssize_t n = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            piece.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        pollfd ready{fd, POLLIN | POLLOUT, 0};
        if (poll(&ready, 1, conversationLimitMs) == 0)
            fail("front takes no bytes and sends none");
        drain(fd, conversation);
        if (conversation.ended)
            return false;
    }
    return true;
}

// A client connection to the front. Whichever side closes first keeps a TIME_WAIT for the pair
// of addresses for a minute, which would use up the local ports within a minute of fuzzing; so
// each connection comes from the next of a thousand loopback source addresses, the port being
// picked at connect time among those free for that pair.
struct ClientSocket {
    int fd = -1;
    ClientSocket() {
        static unsigned nextSource = 0;
        unsigned source = nextSource++ % 1000;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr =
            htonl((127u << 24) | (1u << 16) | (source / 200) << 8 | (1 + source % 200));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(frontPort()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int on = 1;
        for (int attempt = 0;; ++attempt) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0) {
                (void)setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
                if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                    return;
            }
            // Running short of local resources (ports, memory) is waited out; being refused is
            // a failure of the front.
            int error = errno;
            if (fd >= 0)
                close(fd);
            fd = -1;
            bool isTransient = error == EADDRNOTAVAIL || error == EAGAIN || error == EINTR ||
                               error == ENOBUFS || error == EMFILE || error == ENFILE;
            if (!isTransient || attempt == 100)
                fail(std::string("connect: ") + std::strerror(error));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;
    ~ClientSocket() { close(fd); }
};

// Sends 'bytes' in pieces cut at 'cuts', then ends the conversation: with a half-close, reading
// until the front closes; or with a reset after a moment, reading nothing.
Conversation runConversation(std::string_view bytes, std::vector<std::size_t> cuts,
                             bool endWithReset) {
    ClientSocket client;
    int fd = client.fd;
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    Conversation conversation;
    cuts.push_back(bytes.size());
    std::size_t from = 0;
    for (std::size_t to : cuts) {
        if (to <= from)
            continue;
        if (from > 0)
            std::this_thread::sleep_for(pieceGap);
        if (!sendPiece(fd, bytes.substr(from, to - from), conversation))
            break;
        from = to;
    }
    if (endWithReset) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        linger reset{1, 0};
        (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        return conversation;
    }
    shutdown(fd, SHUT_WR);
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(conversationLimitMs);
    while (!conversation.ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0)
            fail("the front did not end the conversation after the half-close");
        drain(fd, conversation);
    }
    return conversation;
}

// ---- reading the replies ----

constexpr std::string_view failureReplies[] = {
    testing_support::headTooLargeReply,        testing_support::encodingNotImplementedReply,
    testing_support::versionNotSupportedReply, testing_support::missingHostReply,
    testing_support::malformedHostReply,       testing_support::invalidHeaderNameReply,
    testing_support::badRequestReply,
};

// The statuses routing gives; the failure replies above have their own fixed bytes.
constexpr int routedStatuses[] = {200, 301, 400, 404, 417};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool isHttpDate(std::string_view value) {
    static constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (value.size() != 29 || value.substr(3, 2) != ", " || value.substr(25) != " GMT")
        return false;
    if (std::find(std::begin(days), std::end(days), value.substr(0, 3)) == std::end(days))
        return false;
    if (std::find(std::begin(months), std::end(months), value.substr(8, 3)) == std::end(months))
        return false;
    constexpr std::string_view form = "Ddd, 00 Mmm 0000 00:00:00 GMT";
    for (std::size_t i = 0; i < form.size(); ++i)
        if (form[i] == '0' ? !isDigit(value[i])
                           : ((form[i] == ' ' || form[i] == ':') && value[i] != form[i]))
            return false;
    return true;
}

std::size_t countOf(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + 1))
        ++count;
    return count;
}

bool startsReply(std::string_view rest) { return rest.empty() || rest.starts_with("HTTP/1."); }

// Reads a chunked body at the start of 'rest'; its size, or fails.
std::size_t chunkedBodySize(std::string_view rest) {
    std::size_t pos = 0;
    for (;;) {
        std::size_t lineEnd = rest.find("\r\n", pos);
        check(lineEnd != std::string_view::npos && lineEnd > pos, "chunk size line missing");
        std::size_t size = 0;
        for (std::size_t i = pos; i < lineEnd; ++i) {
            int digit = httpfront::hexValue(rest[i]);
            check(digit >= 0 && size < (std::size_t{1} << 40), "chunk size not hexadecimal");
            size = size * 16 + static_cast<std::size_t>(digit);
        }
        pos = lineEnd + 2;
        if (size == 0) {
            check(rest.substr(pos, 2) == "\r\n", "chunked body does not end with an empty line");
            return pos + 2;
        }
        check(rest.size() >= pos + size + 2 && rest.substr(pos + size, 2) == "\r\n",
              "chunk data not followed by CR LF");
        pos += size + 2;
    }
}

// Checks 'output' as the front's replies to 'input'.
void checkReplies(std::string_view input, std::string_view output) {
    check(input.empty() || !output.empty(), "bytes were sent but no reply came");
    std::size_t replies = 0, bodiless = 0;
    std::string_view rest = output;
    while (!rest.empty()) {
        check(++replies <= countOf(input, "HTTP/") + 1, "more replies than requests");
        bool isFailure = false;
        for (std::string_view reply : failureReplies) {
            if (!rest.starts_with(reply))
                continue;
            check(rest.size() == reply.size(), "bytes after a failure reply");
            isFailure = true;
        }
        if (isFailure)
            break;

        // The status line.
        std::size_t headEnd = rest.find("\r\n\r\n");
        check(headEnd != std::string_view::npos, "reply head does not end");
        std::string_view head = rest.substr(0, headEnd + 2);
        rest.remove_prefix(headEnd + 4);
        std::size_t lineEnd = head.find("\r\n");
        std::string_view statusLine = head.substr(0, lineEnd);
        check(statusLine.starts_with("HTTP/1.1 ") || statusLine.starts_with("HTTP/1.0 "),
              "status line does not start with HTTP/1.x");
        bool is10 = statusLine[7] == '0';
        check(statusLine.size() > 13 && isDigit(statusLine[9]) && isDigit(statusLine[10]) &&
                  isDigit(statusLine[11]) && statusLine[12] == ' ',
              "malformed status code");
        int status =
            (statusLine[9] - '0') * 100 + (statusLine[10] - '0') * 10 + (statusLine[11] - '0');
        check(std::find(std::begin(routedStatuses), std::end(routedStatuses), status) !=
                  std::end(routedStatuses),
              "status this service never gives");
        check(statusLine.substr(13) == httpfront::statusText(status), "wrong status text");

        // The fields.
        std::string_view contentLength, transferEncoding, connection;
        std::size_t dates = 0;
        for (std::size_t pos = lineEnd + 2; pos < head.size();) {
            std::size_t end = head.find("\r\n", pos);
            std::string_view line = head.substr(pos, end - pos);
            pos = end + 2;
            std::size_t colon = line.find(": ");
            check(colon != std::string_view::npos && colon > 0, "field line without ': '");
            std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
            for (char c : name)
                check(httpfront::isTokenChar(static_cast<unsigned char>(c)),
                      "field name not a token");
            for (char c : value)
                check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
                      "control byte in a value");
            if (name == "Date") {
                ++dates;
                check(isHttpDate(value), "Date not an IMF-fixdate");
            } else if (name == "Content-Length") {
                check(contentLength.empty() && !value.empty(), "Content-Length twice or empty");
                for (char c : value)
                    check(isDigit(c), "Content-Length not decimal");
                check(value.size() < 12, "Content-Length absurd");
                contentLength = value;
            } else if (name == "Transfer-Encoding") {
                check(value == "chunked", "Transfer-Encoding other than chunked");
                transferEncoding = value;
            } else if (name == "Connection") {
                check(connection.empty(), "Connection twice");
                check(value == "close" || value == "keep-alive", "Connection value unknown");
                connection = value;
            }
        }
        check(dates == 1, "not exactly one Date");
        check(contentLength.empty() || transferEncoding.empty(), "both length and chunked");
        bool closes = connection == "close" || (is10 && connection != "keep-alive");

        // The body.
        if (!transferEncoding.empty()) {
            rest.remove_prefix(chunkedBodySize(rest));
        } else if (!contentLength.empty()) {
            std::size_t length = std::stoul(std::string(contentLength));
            if (rest.size() >= length && startsReply(rest.substr(length))) {
                rest.remove_prefix(length);
            } else {
                check(startsReply(rest), "body does not match its Content-Length");
                ++bodiless; // a reply to HEAD: the length without the body
            }
        } else if (!startsReply(rest)) {
            check(closes, "a body without length on a connection that stays open");
            rest = {}; // the body runs to the end
        } else {
            ++bodiless; // only a reply to HEAD may lack both length and body
        }
        check(!closes || rest.empty(), "bytes after a reply that closes the connection");
    }
    check(bodiless <= countOf(input, "HEAD"), "a reply without its body to a request not HEAD");
}

// After a reset, two fresh connections (the loops take connections in turn, so one of them is
// served where the reset one was) must each get exactly the reply to their own request.
void checkFreshConnections() {
    constexpr std::string_view request = "GET /get_rank HTTP/1.1\r\nHost: probe\r\n\r\n";
    constexpr std::string_view beforeDate = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: ";
    constexpr std::string_view afterDate = "\r\nContent-Length: 6\r\n\r\n18,666";
    for (int probe = 0; probe < 2; ++probe) {
        std::string received = runConversation(request, {}, false).received;
        check(received.size() == beforeDate.size() + 29 + afterDate.size() &&
                  received.starts_with(beforeDate) && received.ends_with(afterDate) &&
                  isHttpDate(std::string_view(received).substr(beforeDate.size(), 29)),
              "a fresh connection after a reset got other bytes than its own reply");
    }
}

} // namespace

void fuzzConnection(std::string_view input) {
    unsigned cutCount = prefixByte(input, 0) & 7;
    bool endWithReset = (prefixByte(input, 0) & 8) != 0;
    std::size_t prefix = 1 + 2 * cutCount;
    if (input.size() < prefix)
        return;
    std::string_view bytes = input.substr(prefix);
    std::vector<std::size_t> cuts;
    for (unsigned i = 0; i < cutCount; ++i)
        cuts.push_back((prefixByte(input, 1 + 2 * i) | prefixByte(input, 2 + 2 * i) << 8) %
                       (bytes.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    Conversation conversation = runConversation(bytes, std::move(cuts), endWithReset);
    if (endWithReset)
        checkFreshConnections();
    else
        checkReplies(bytes, conversation.received);
    std::string logLines = takeLogLines();
    if (!logLines.empty())
        fail("error log: " + logLines);
}

} // namespace fuzzing
