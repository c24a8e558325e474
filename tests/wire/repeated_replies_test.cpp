// Replies that follow one another on a connection: the front writes a head again from the last
// one only when everything it was made of is the same, so a handler whose output changes from one
// request to the next (a field's value, the body, its size, its sniffed type, the status) or a
// request that asks differently (HEAD, HTTP/1.0) never gets the head of the reply before.
// Exact bytes, Date masked.
#include "front.hpp"

#include <string>
#include <string_view>

namespace {

using namespace testing_support;
using testing_support::PrintTo;

// Answers by its query: the same query, the same output.
void varyingHandler(httpfront::ResponseWriter& writer, const httpfront::RequestView& request) {
    std::string_view query = request.query;
    if (query == "plain" || query == "created") {
        writer.setHeader("Content-Type", "text/plain");
        if (query == "created")
            writer.commitStatus(201);
        writer.write("abc");
    } else if (query == "otherBody") {
        writer.setHeader("Content-Type", "text/plain");
        writer.write("xyz");
    } else if (query == "longer") {
        writer.setHeader("Content-Type", "text/plain");
        writer.write("abcd");
    } else if (query == "step1" || query == "step2") {
        writer.setHeader("X-Step", query.substr(4));
        writer.write("abc");
    } else if (query == "ownKeepAlive") {
        writer.setHeader("Connection", "keep-alive");
        writer.setHeader("Content-Type", "text/plain");
        writer.write("abc");
    } else if (query == "html") {
        writer.write("<html>");
    } else if (query == "pdf") {
        writer.write("%PDF-x");
    }
}

struct Exchange {
    std::string request;
    std::string_view reply; // Date values masked
};

Exchange get(std::string_view query, std::string_view reply) {
    return {"GET /vary?" + std::string(query) + " HTTP/1.1\r\nHost: a\r\n\r\n", reply};
}

constexpr std::string_view plainReply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                        "Date: <date>\r\nContent-Length: 3\r\n\r\nabc";

// Each reply differs from the one before it in one thing, or repeats it.
const Exchange exchanges[] = {
    get("plain", plainReply),
    get("plain", plainReply),
    get("otherBody", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                     "Date: <date>\r\nContent-Length: 3\r\n\r\nxyz"),
    get("longer", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                  "Date: <date>\r\nContent-Length: 4\r\n\r\nabcd"),
    get("step1", "HTTP/1.1 200 OK\r\nX-Step: 1\r\nDate: <date>\r\nContent-Length: 3\r\n"
                 "Content-Type: text/plain; charset=utf-8\r\n\r\nabc"),
    get("step1", "HTTP/1.1 200 OK\r\nX-Step: 1\r\nDate: <date>\r\nContent-Length: 3\r\n"
                 "Content-Type: text/plain; charset=utf-8\r\n\r\nabc"),
    get("step2", "HTTP/1.1 200 OK\r\nX-Step: 2\r\nDate: <date>\r\nContent-Length: 3\r\n"
                 "Content-Type: text/plain; charset=utf-8\r\n\r\nabc"),
    get("html", "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 6\r\n"
                "Content-Type: text/html; charset=utf-8\r\n\r\n<html>"),
    get("pdf", "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 6\r\n"
               "Content-Type: application/pdf\r\n\r\n%PDF-x"),
    get("pdf", "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 6\r\n"
               "Content-Type: application/pdf\r\n\r\n%PDF-x"),
    get("created", "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\n"
                   "Date: <date>\r\nContent-Length: 3\r\n\r\nabc"),
    {"HEAD /vary?plain HTTP/1.1\r\nHost: a\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 3\r\n\r\n"},
    {"GET /vary?plain HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 3\r\n"
     "Connection: keep-alive\r\n\r\nabc"},
    get("ownKeepAlive", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/plain\r\n"
                        "Date: <date>\r\nContent-Length: 3\r\n\r\nabc"),
    {"GET /vary?ownKeepAlive HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/plain\r\n"
     "Date: <date>\r\nContent-Length: 3\r\n\r\nabc"},
};

// How a connection ends: a request, then a last one that differs from it in one thing. The
// connection closes after the last.
struct Ending {
    const char* name;
    Exchange before;
    Exchange last;
};
constexpr std::string_view plainCloseReply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                             "Date: <date>\r\nContent-Length: 3\r\n"
                                             "Connection: close\r\n\r\nabc";
const Ending endings[] = {
    {"asHttp10",
     get("plain", plainReply),
     {"GET /vary?plain HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n"
                                          "Date: <date>\r\nContent-Length: 3\r\n\r\nabc"}},
    {"askingToClose",
     get("plain", plainReply),
     {"GET /vary?plain HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", plainCloseReply}},
    {"withMalformedBodyAfterAWellFramedOne",
     {"POST /vary?plain HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n",
      plainReply},
     {"POST /vary?plain HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\nZZ\r\n\r\n",
      plainCloseReply}},
};

class RepeatedReplies : public ::testing::TestWithParam<Ending> {
  protected:
    RunningFront front{{{"/vary", varyingHandler}}, "127.0.0.1:0", 1};
};

TEST_P(RepeatedReplies, EachRequestWaitingForItsReply) {
    Client client(front.port());
    for (const Exchange& exchange : exchanges) {
        client.send(exchange.request);
        EXPECT_EQ(receiveMasked(client, exchange.reply), exchange.reply) << exchange.request;
    }
    for (const Exchange& exchange : {GetParam().before, GetParam().last}) {
        client.send(exchange.request);
        EXPECT_EQ(receiveMasked(client, exchange.reply), exchange.reply) << exchange.request;
    }
    EXPECT_TRUE(client.isClosedByPeer());
}

TEST_P(RepeatedReplies, AllPipelinedInOneWrite) {
    std::string requests, replies;
    for (const Exchange& exchange : exchanges) {
        requests += exchange.request;
        replies += exchange.reply;
    }
    for (const Exchange& exchange : {GetParam().before, GetParam().last}) {
        requests += exchange.request;
        replies += exchange.reply;
    }
    Client client(front.port());
    client.send(requests);
    EXPECT_EQ(receiveMasked(client, replies), replies);
    EXPECT_TRUE(client.isClosedByPeer());
}

INSTANTIATE_TEST_SUITE_P(Ending, RepeatedReplies, testing::ValuesIn(endings), rowName);

} // namespace
