#pragma once
// The stand-in services program run by a test: started as a child process, its lines read up to "ready"
// (both services listen then), and ended by SIGTERM, so it removes what it made.

#include "platform/process.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ulvenard::stand_in {

class ServicesProgram {
public:
    // Starts `program` and returns once it has printed "ready"; throws, with what it printed, when it did
    // not start or ended before.
    ServicesProgram(const std::filesystem::path& program, std::vector<std::string> arguments = {});
    ServicesProgram(const ServicesProgram&) = delete;
    ServicesProgram& operator=(const ServicesProgram&) = delete;
    // Ends it as end() does, when that has not been called.
    ~ServicesProgram();

    // The rest of the line the program printed after `key` and a space ("downloads", "friends",
    // "authority", "sdk-scenario", "installer-report", "friends-log"), or empty when it printed no such line.
    std::string value(const std::string& key) const;

    // Sends SIGTERM and waits for the end: the exit code, or nothing when a signal ended it or it was still
    // running after the limit.
    std::optional<int> end();

    static constexpr auto END_LIMIT = std::chrono::seconds(30);

private:
    platform::Child m_child;
    std::map<std::string, std::string> m_values;
    bool m_ended = false;
};

} // namespace ulvenard::stand_in
