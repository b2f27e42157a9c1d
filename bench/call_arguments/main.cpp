// Times the reading of a page call whose arguments hold one object with many keys, at the top of the
// arguments and one level down, as the window's thread reads every call before it is dispatched: the strict
// reader's checks (repeated keys refused) and the value built from the text. The page never sends such a
// call, but its script can post any text, and the window answers nothing while it reads.
//
// Usage: bench_call_arguments [keys...] (25,000, 50,000 and 100,000 unless given); each count is timed by
// the quickest of three readings. The goal: 100,000 keys read in under half a second of processor time,
// and processor time that grows linearly with the keys: the ratio of the largest and the smallest count's
// times stays within three times the ratio of the counts (the smaller calls fit in the processor's caches,
// which makes the larger ones dearer per key; a reading quadratic in the keys takes the square of the
// ratio). The exit status is 1 when a goal is missed, 2 when a call is not read as written.

#include "../goals.hpp"
#include "../need.hpp"
#include "../processor_time.hpp"
#include "framework/gtk/bridge.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

using namespace ulvenard;
using ulvenard::bench::GiveUp;
using ulvenard::bench::need;
using ulvenard::bench::processor_seconds;

constexpr std::size_t GOAL_KEYS = 100'000;
constexpr double GOAL_SECONDS = 0.5;
constexpr int ROUNDS = 3;
constexpr double GROWTH_MARGIN = 3;

// {"cmd":"friends_request","args":{...}} with `keys` members "k0": 0, "k1": 1, ... in the arguments
// themselves, or in the object of their one member "action".
std::string call_text(std::size_t keys, bool nested) {
    std::string members;
    members.reserve(keys * 16);
    for (std::size_t i = 0; i < keys; ++i)
        members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    const std::string object = "{" + members + "}";
    return R"({"cmd":"friends_request","args":)" + (nested ? R"({"action":)" + object + "}" : object) + "}";
}

// Processor seconds for the quickest of a few readings of the call (a loaded machine adds to some of them,
// never takes away), after checking that each was read as written.
double time_reading(std::size_t keys, bool nested) {
    const std::string text = call_text(keys, nested);
    const std::string last = "k" + std::to_string(keys - 1);
    double best = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const double start = processor_seconds();
        framework::gtk::BridgeMessage message = need(framework::gtk::read_bridge_message(text));
        const double spent = processor_seconds() - start;
        const framework::Json& object = nested ? message.args["action"] : message.args;
        if (object.size() != keys || !object.contains(last) || object[last] != keys - 1 ||
            object.begin().key() != "k0")
            throw GiveUp{"the call was not read as written"};
        best = round == 0 ? spent : std::min(best, spent);
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::size_t> counts;
        for (int i = 1; i < argc; ++i)
            counts.push_back(std::stoul(argv[i]));
        if (counts.empty())
            counts = {25'000, 50'000, GOAL_KEYS};
        bench::Goals goals("bench_call_arguments");
        for (bool nested : {false, true}) {
            const char* where = nested ? "one level down" : "at the top";
            std::vector<double> times;
            for (std::size_t keys : counts) {
                times.push_back(time_reading(keys, nested));
                std::printf("%zu keys %s: %.3f s\n", keys, where, times.back());
                if (keys == GOAL_KEYS)
                    goals.at_most(std::to_string(GOAL_KEYS) + " keys " + where, times.back(), GOAL_SECONDS,
                                  "s");
            }
            if (counts.size() > 1 && counts.front() > 0) {
                const double count_ratio =
                    static_cast<double>(counts.back()) / static_cast<double>(counts.front());
                const double time_ratio = times.back() / std::max(times.front(), 1e-6);
                goals.at_most(std::string("growth ") + where, time_ratio, GROWTH_MARGIN * count_ratio,
                              "times the smallest call's time");
            }
        }
        return goals.verdict();
    } catch (const GiveUp& give_up) {
        std::fprintf(stderr, "bench_call_arguments: %s\n", give_up.what.c_str());
        return bench::GAVE_UP;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_call_arguments: %s\n", error.what());
        return bench::GAVE_UP;
    }
}
