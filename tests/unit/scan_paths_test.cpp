// scan_paths: the head reader's two paths, sixteen bytes per step (x86-64) and byte at a time
// (other processors), read the same generated heads and must find the same: outcome, request
// line, fields, host, framing and where the head ends, whole and in pieces. The heads come from
// a seeded generator: request lines and field lines of bytes their rules allow, runs around
// multiples of sixteen bytes long, and bytes of any value put in at any place in most of them.
// Built only where both paths exist (tests/CMakeLists.txt).
#ifdef HAS_BYTE_AT_A_TIME_READER

#include "support/bytes.hpp"
#include "support/head_reading.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testing_support::HeadReading;
using testing_support::shown;
using namespace std::string_view_literals;

constexpr std::string_view tokenBytes =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-.^_`|~";
constexpr std::string_view hexDigits = "0123456789abcdefABCDEF";

// Makes heads from a fixed seed, the same on every run.
class HeadMaker {
  public:
    explicit HeadMaker(std::uint32_t seed) : random_(seed) {}

    std::string head() {
        std::string out = requestLine();
        int fieldCount = below(7);
        int hostAt = chance(8) ? -1 : below(fieldCount + 1);
        for (int i = 0; i <= fieldCount; ++i) {
            if (i == hostAt)
                out += "Host: " + run(hostBytes) + lineEnd();
            if (i == fieldCount)
                break;
            out += fieldLine();
            if (chance(8))
                out += (chance(2) ? " " : "\t") + run(valueBytes) + lineEnd();
        }
        out += lineEnd();
        if (chance(3))
            out += "GET /next HTTP/1.1\r\n";
        // Now and then a byte of any value at any place, replacing one or put in.
        if (chance(4)) {
            std::size_t at = below(out.size());
            if (chance(2))
                out[at] = oddByte();
            else
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), oddByte());
        }
        return out;
    }

    // Where a head arrives in pieces: one to three cuts inside it, ascending.
    std::vector<std::size_t> cuts(std::size_t size) {
        std::vector<std::size_t> out;
        for (int n = 1 + below(3); n > 0 && size > 1; --n)
            out.push_back(1 + below(size - 1));
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

    bool chance(int oneIn) { return below(static_cast<std::size_t>(oneIn)) == 0; }

  private:
    std::size_t below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }
    int below(int n) { return static_cast<int>(below(static_cast<std::size_t>(n))); }
    char pick(std::string_view bytes) { return bytes[below(bytes.size())]; }

    // A run length around a multiple of sixteen: 0 to 3, or within 4 of 16, 32 or 48.
    std::size_t runSize() {
        if (chance(4))
            return below(std::size_t{4});
        return 16 * (1 + below(std::size_t{3})) + below(std::size_t{9}) - 4;
    }
    // A byte of any value, half the time one at the edge of a byte class.
    char oddByte() {
        static constexpr std::string_view edges =
            "\x00\x08\x09\x0a\x0d\x1f !\"#%,/:;<>?@[\\]^`{|}~\x7f\x80\xff"sv;
        return chance(2) ? pick(edges) : static_cast<char>(below(256));
    }
    // A run of 'bytes', one in ten with a byte of any value in it.
    std::string run(std::string_view bytes) {
        std::string out;
        for (std::size_t n = runSize(); n > 0; --n)
            out += pick(bytes);
        if (!out.empty() && chance(10))
            out[below(out.size())] = oddByte();
        return out;
    }

    std::string lineEnd() { return chance(5) ? "\n" : "\r\n"; }

    std::string targetRun() {
        std::string out;
        for (std::size_t n = runSize(); n > 0; --n) {
            if (chance(12)) {
                out += '%';
                out += pick(hexDigits);
                out += pick(hexDigits);
            } else {
                out += pick(targetBytes);
            }
        }
        if (!out.empty() && chance(10))
            out[below(out.size())] = oddByte();
        return out;
    }

    std::string requestLine() {
        static constexpr std::string_view methods[] = {"GET",     "POST",    "HEAD",
                                                       "CONNECT", "OPTIONS", "PRI"};
        std::string method = chance(3) ? run(tokenBytes) : std::string(methods[below(6)]);
        if (method.empty())
            method = "GET";
        std::string target;
        switch (below(5)) {
        case 0:
            target = "http://" + run(hostBytes) + "/" + targetRun();
            break;
        case 1:
            // Host and port alone, which only CONNECT may send (mostly).
            target = run(hostBytes) + ":" + std::to_string(below(65536));
            if (!chance(8))
                method = "CONNECT";
            break;
        case 2:
            target = "*";
            break;
        default:
            target = "/" + targetRun();
        }
        if (chance(3))
            target += "?" + targetRun();
        static constexpr std::string_view versions[] = {"HTTP/1.0", "HTTP/2.0", "HTTP/1.9"};
        std::string_view version = chance(4) ? versions[below(3)] : "HTTP/1.1";
        return method + " " + target + " " + std::string(version) + lineEnd();
    }

    std::string fieldLine() {
        switch (below(8)) {
        case 0:
            return "Content-Length: " + std::to_string(below(100000)) + lineEnd();
        case 1:
            return "Transfer-Encoding: " + std::string(chance(2) ? "chunked" : "ChUnKeD ") +
                   lineEnd();
        case 2:
            return "Connection: " + run(" ,\tclosekeep-alive") + lineEnd();
        default: {
            std::string name = run(tokenBytes);
            if (name.empty() || chance(10))
                name += " x";
            return name + ":" + std::string(below(3), ' ') + run(valueBytes) + lineEnd();
        }
        }
    }

    static constexpr std::string_view hostBytes =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!$&'()*+,-.:;=[]_~";
    static constexpr std::string_view targetBytes =
        "abcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/#\x80\xff";
    static constexpr std::string_view valueBytes =
        "abcdefghijklmnopqrstuvwxyz0123456789 \t!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\x80\xc3\xa9\xff";

    std::mt19937 random_;
};

std::string cutsText(const std::vector<std::size_t>& cuts) {
    std::string out;
    for (std::size_t cut : cuts)
        out += std::to_string(cut) + " ";
    return out.empty() ? "none" : out;
}

bool readAlike(const std::string& head, const std::vector<std::size_t>& cuts, bool afterPost) {
    return httpfront::readHead(head, cuts, afterPost) ==
           httpfront_byte_at_a_time::readHead(head, cuts, afterPost);
}

// A head that reads differently made as short as it goes: runs of bytes taken out, long runs
// first, while the whole head still reads differently.
std::string shortened(std::string head, bool afterPost) {
    for (std::size_t size = head.size() / 2; size > 0; size /= 2)
        for (std::size_t at = 0; at + size <= head.size();) {
            std::string shorter = head.substr(0, at) + head.substr(at + size);
            if (!readAlike(shorter, {}, afterPost))
                head = shorter;
            else
                at += size;
        }
    return head;
}

constexpr std::uint32_t seed = 20260126;
constexpr int headCount = 20000;
// Of those, the first are also read split in two at every byte.
constexpr int splitEverywhereCount = 400;

TEST(ScanPaths, WideAndByteAtATimeReadGeneratedHeadsAlike) {
    HeadMaker maker(seed);
    int differences = 0;
    // Reports the first way a head reads differently; false when there is one.
    auto compare = [&](int index, const std::string& head, const std::vector<std::size_t>& cuts,
                       bool afterPost) {
        if (readAlike(head, cuts, afterPost))
            return true;
        if (++differences > 5)
            return false;
        std::string shortest = cuts.empty() ? shortened(head, afterPost) : head;
        ADD_FAILURE() << "head " << index << " of seed " << seed << ", cuts " << cutsText(cuts)
                      << (afterPost ? ", after a POST" : "")
                      << "\n  head:           " << shown(head)
                      << "\n  shortened:      " << shown(shortest) << "\n  wide:           "
                      << testing::PrintToString(httpfront::readHead(shortest, cuts, afterPost))
                      << "\n  byte at a time: "
                      << testing::PrintToString(
                             httpfront_byte_at_a_time::readHead(shortest, cuts, afterPost));
        return false;
    };
    for (int i = 0; i < headCount; ++i) {
        std::string head = maker.head();
        bool afterPost = maker.chance(10);
        if (afterPost)
            head.insert(0, maker.chance(2) ? "\r\n" : "\n");
        bool alike =
            compare(i, head, {}, afterPost) && compare(i, head, maker.cuts(head.size()), afterPost);
        for (std::size_t split = 1; alike && i < splitEverywhereCount && split < head.size();
             ++split)
            alike = compare(i, head, {split}, afterPost);

        // The field-line check of trailers, on each line of the head after the first.
        std::string_view rest(head);
        bool isFirst = true;
        for (std::size_t lineEnd = rest.find('\n'); lineEnd != std::string_view::npos;
             lineEnd = rest.find('\n')) {
            rest.remove_prefix(lineEnd + 1);
            std::string_view line = rest.substr(0, rest.find('\n'));
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            if (line.empty())
                break;
            bool spaced = maker.chance(2);
            if (httpfront::checkFieldLine(line, isFirst, spaced) !=
                    httpfront_byte_at_a_time::checkFieldLine(line, isFirst, spaced) &&
                ++differences <= 5)
                ADD_FAILURE() << "field line of head " << i << " of seed " << seed
                              << (isFirst ? ", first" : "")
                              << (spaced ? ", spaced names allowed" : "") << ": " << shown(line);
            isFirst = false;
        }
    }
    EXPECT_EQ(differences, 0) << "readings that differ between the paths";
}

} // namespace

#endif
