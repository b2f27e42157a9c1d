#pragma once
// The launcher's presence with the Kinloft friends service: the presence task that reports this session
// again and again for the life of the process (creating a default Friends profile when the service asks for
// one), and the exit hook that withdraws the report with one last short request.

#include "core/result.hpp"
#include "framework/app.hpp"
#include "framework/call.hpp"
#include "social/social.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace ulvenard::social {

using framework::AppHandle;
using framework::Json;

inline constexpr std::array<std::string_view, 7> AVATARS = {"grass", "stone", "gold", "mars",
                                                            "earth", "moon",  "sun"};
// The one service text the presence task answers by creating a profile.
inline constexpr std::string_view PROFILE_SETUP_NEEDED = "Set up your Friends profile first.";
inline constexpr std::string_view PRESENCE_PATH = "/v1/launcher/presence";
inline constexpr std::string_view PROFILE_PATH = "/v1/profile";
inline constexpr std::chrono::seconds PRESENCE_INTERVAL{45};
inline constexpr std::chrono::seconds PRESENCE_RETRY{30};
inline constexpr std::chrono::milliseconds PRESENCE_END_TIMEOUT{2000};

// {"session": session}
Json presence_body(std::string_view session);

// The avatar of the default profile: the session read as a hexadecimal number, modulo 7 (0 when it cannot
// be read), so one process always asks for the same avatar.
std::string_view default_avatar(std::string_view session);

// PUT /v1/profile with the session's avatar, an empty name and "replace" false. The reply is not looked at.
Result<void> create_default_profile(Social& social);

// One presence report, with the profile step when the service asks for a profile first. On success
// `presence_reported` is set.
Result<void> report_presence(Social& social);

// How the presence task waits between reports. The launcher's wait sleeps for the pause or until a stop
// is asked for; tests pass one that records the pause and lets them drive the cycles.
using PresenceWait = std::function<void(std::chrono::seconds pause, std::stop_token stop)>;
void sleep_between_reports(std::chrono::seconds pause, std::stop_token stop);

// Reports at once, then again 45 s after a successful report or 30 s after a failed one, until `stop` is
// asked for. Texts of failures are dropped. Takes `Social` from the application; ends at once when none
// is managed.
void presence_loop(const AppHandle& app, std::stop_token stop, const PresenceWait& wait);

// The setup hook: starts the presence task on a thread of its own that runs until the process ends, and
// returns at once. It never fails; when no thread can be started there is simply no presence.
void start_presence(const AppHandle& app);

// A presence task that stops and is joined when this goes away (tests and orderly ends).
class PresenceTask {
public:
    PresenceTask(AppHandle app, PresenceWait wait);
    ~PresenceTask();
    PresenceTask(const PresenceTask&) = delete;
    PresenceTask& operator=(const PresenceTask&) = delete;

private:
    std::jthread m_thread;
};

// The exit hook, on the main thread. First stops the presence task: no presence request starts after
// this. Then, when presence was reported, the token cache is free at this moment (it is only tried, never
// waited for) and holds a token, sends the presence end request and waits for it alone, at most 2 s;
// otherwise it returns at once. A report already on its way is not waited for.
void end_presence(const AppHandle& app);

// DELETE /v1/launcher/presence with the token and the session, limited to `limit` (2 s), its outcome
// ignored: no renewal, no retry, and the reply body is never read.
void end_presence_request(const Social& social, std::string_view token,
                          std::chrono::milliseconds limit = PRESENCE_END_TIMEOUT);

} // namespace ulvenard::social
