// The rank sync service: answers the game's rank queries and GC messages over HTTP on port
// 8085 with fixed data. Owns the route table, the banner, the fatal path and the two handlers;
// the HTTP front does everything else, its console unit the writing of lines.
#include "httpfront/console.hpp"
#include "httpfront/routing.hpp"
#include "httpfront/server.hpp"

#include <csignal>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::string_view listenAddress = ":8085";
constexpr std::string_view rankText = "18";
constexpr std::string_view winsText = "666";
constexpr std::string_view msgTypeField = "X-GC-Msg-Type";
constexpr std::string_view welcomeType = "4006";
constexpr char welcomeBytes[] = {0x08, 0x01, 0x12, 0x00, 0x1A, 0x00, 0x22, 0x00, 0x28, 0x01};
constexpr std::string_view welcomeData(welcomeBytes, sizeof welcomeBytes);

constexpr std::string_view bannerRule = "------------------------------------------\n";
constexpr std::string_view bannerStarted = " Rank Sync Server started on :8085\n";
constexpr std::string_view bannerEndpoint = " Endpoint: http://YOUR_IP:8085/get_rank\n";
constexpr std::string_view queryLogPrefix = "[LOG] Запрос от игры! IP: ";
constexpr std::string_view welcomeLog = "<<< Отправлен Welcome (4007)\n";

// Writes 'text' as the error log's last line and ends the program with status 1.
[[noreturn]] void fatal(std::string_view text) {
    httpfront::writeErrorLogLine(text);
    _exit(1);
}

// Builds "%s,%s" from the rank and wins texts into 'out'; returns the text.
std::string_view formatResponseData(char* out) {
    std::memcpy(out, rankText.data(), rankText.size());
    out[rankText.size()] = ',';
    std::memcpy(out + rankText.size() + 1, winsText.data(), winsText.size());
    return {out, rankText.size() + 1 + winsText.size()};
}

// The "<<<" line of a rank reply: "<<< Отправлено в игру: ранг %s, побед %s\n".
std::string sentLine() {
    std::string line = "<<< Отправлено в игру: ранг ";
    line += rankText;
    line += ", побед ";
    line += winsText;
    line += '\n';
    return line;
}

} // namespace

// Answers a rank query with "18,666" as text/plain, logging the query and the answer.
void getRankHandler(httpfront::ResponseWriter& writer, const httpfront::RequestView& request) {
    static const std::string sentText = sentLine();
    // The "[LOG]" line is assembled on the stack: a peer address text is at most ~70 bytes.
    char logLine[256];
    std::string_view peer =
        request.peerAddress.substr(0, sizeof logLine - queryLogPrefix.size() - 1);
    std::memcpy(logLine, queryLogPrefix.data(), queryLogPrefix.size());
    std::memcpy(logLine + queryLogPrefix.size(), peer.data(), peer.size());
    logLine[queryLogPrefix.size() + peer.size()] = '\n';
    httpfront::writeConsoleLine({logLine, queryLogPrefix.size() + peer.size() + 1});

    char responseBuffer[16];
    std::string_view responseData = formatResponseData(responseBuffer);
    writer.setHeader("Content-Type", "text/plain");
    (void)writer.write(responseData);
    httpfront::writeConsoleLine(sentText);
}

// Answers a GC message of type "4006" with the welcome bytes; other messages get an empty reply.
void gcHandler(httpfront::ResponseWriter& writer, const httpfront::RequestView& request) {
    std::string_view msgType = request.header(msgTypeField);
    if (msgType != welcomeType)
        return;
    (void)writer.write(welcomeData);
    httpfront::writeConsoleLine(welcomeLog);
}

// Starts the front and serves until it fails; returns the failure's text.
std::string serve() {
    httpfront::ServerSettings settings;
    settings.listenAddress = std::string(listenAddress);
    settings.routes.push_back({"/get_rank", getRankHandler});
    settings.routes.push_back({"/gc", gcHandler});
    settings.errorLog = httpfront::writeErrorLogLine;

    httpfront::writeConsoleLine(bannerRule);
    httpfront::writeConsoleLine(bannerStarted);
    httpfront::writeConsoleLine(bannerEndpoint);
    httpfront::writeConsoleLine(bannerRule);

    httpfront::Server server(std::move(settings));
    std::string failure = server.listen();
    if (failure.empty())
        failure = server.serve();
    return failure;
}

int main() {
    // SIGTERM always ends the program, even when it was ignored at start; SIGINT and SIGHUP
    // keep what they were given, so a server started with hang-ups ignored survives them.
    std::signal(SIGTERM, SIG_DFL);
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &terminate, nullptr);
    httpfront::holdClosedOutputs();

    // Memory that runs out while the front starts, or in what it cannot serve without, ends
    // the program as any failure to serve does.
    try {
        fatal(serve());
    } catch (const std::bad_alloc&) {
        fatal("operator new: cannot allocate memory");
    }
}
