// Replays every seed of the fuzzers' corpora through their targets, so the default build keeps
// them passing without libFuzzer; a failed check names the seed file.
#include "support/files.hpp"
#include "targets.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <vector>

namespace {

using testing_support::readFile;

struct CheckFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<std::filesystem::path> seedsOf(std::string_view target) {
    std::vector<std::filesystem::path> seeds;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(FUZZ_CORPUS_DIR) / target))
        if (entry.is_regular_file())
            seeds.push_back(entry.path());
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}

void replay(std::string_view target, void (*run)(std::string_view)) {
    fuzzing::checkFailureHandler() = [](const std::string& what) { throw CheckFailed(what); };
    std::vector<std::filesystem::path> seeds = seedsOf(target);
    EXPECT_FALSE(seeds.empty());
    for (const auto& seed : seeds) {
        try {
            run(readFile(seed));
        } catch (const CheckFailed& failure) {
            ADD_FAILURE() << seed.filename() << ": " << failure.what();
        }
    }
}

TEST(FuzzReplay, RequestCorpus) { replay("request", fuzzing::fuzzRequest); }

TEST(FuzzReplay, ConnectionCorpus) { replay("connection", fuzzing::fuzzConnection); }

} // namespace
