#pragma once
// How a benchmark program judges its goals: each figure against its limit, and at the end one verdict that
// names every goal missed and by how much, with the exit code of the whole run. A figure that only gets
// printed is a figure nobody looks at twice, so a missed goal fails the run.

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ulvenard::bench {

// The exit codes every benchmark program shares.
inline constexpr int ALL_MET = 0;
inline constexpr int MISSED = 1;
// A step the measure depends on failed, so there is nothing to judge.
inline constexpr int GAVE_UP = 2;

class Goals {
public:
    explicit Goals(std::string program) : m_program(std::move(program)) {}

    // A figure that must stay at or below `limit`; `unit` follows both numbers ("ms", "times sha256sum").
    // Returns whether it does.
    bool at_most(std::string_view goal, double figure, double limit, std::string_view unit) {
        return judge(goal, figure, limit, unit, figure <= limit, "at most", figure - limit);
    }

    // A figure that must reach `limit`.
    bool at_least(std::string_view goal, double figure, double limit, std::string_view unit) {
        return judge(goal, figure, limit, unit, figure >= limit, "at least", limit - figure);
    }

    // Prints the goals missed, each with its shortfall, or that every goal was met; gives the exit code.
    int verdict() const {
        if (m_missed.empty()) {
            std::printf("%s: %d of %d goals met\n", m_program.c_str(), m_judged, m_judged);
            return ALL_MET;
        }
        std::printf("%s: %zu of %d goals MISSED\n", m_program.c_str(), m_missed.size(), m_judged);
        for (const std::string& miss : m_missed)
            std::printf("  MISSED %s\n", miss.c_str());
        return MISSED;
    }

private:
    // Whole numbers from 100 up (KiB, ms), three digits below.
    static std::string number(double value) {
        char text[64];
        std::snprintf(text, sizeof text, value >= 100 || value <= -100 ? "%.0f" : "%.3g", value);
        return text;
    }

    bool judge(std::string_view goal, double figure, double limit, std::string_view unit, bool met,
               const char* bound, double off) {
        ++m_judged;
        if (met)
            return true;
        char share[32];
        std::snprintf(share, sizeof share, "%.0f%%", limit != 0 ? 100 * off / limit : 100.0);
        m_missed.push_back(std::string(goal) + ": " + number(figure) + " " + std::string(unit) + ", goal " +
                           bound + " " + number(limit) + " (off by " + number(off) + ", " + share + ")");
        return false;
    }

    std::string m_program;
    int m_judged = 0;
    std::vector<std::string> m_missed;
};

} // namespace ulvenard::bench
