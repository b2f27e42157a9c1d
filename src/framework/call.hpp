#pragma once
// One command call from the page: its name, its JSON arguments and the channel that answers it. The channel
// answers exactly once: a call that is dropped without an answer still answers, with an error.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ulvenard::framework {

using Json = nlohmann::ordered_json;

// What the page receives: a resolution with `value`, or a rejection whose `value` is the error value. Every
// error this program makes is a JSON string holding one user-facing text.
struct Reply {
    bool ok = false;
    Json value;

    static Reply success(Json value) { return Reply{true, std::move(value)}; }
    static Reply error(std::string text) { return Reply{false, Json(std::move(text))}; }
};

// The envelope the page bridge carries: {"ok":true,"value":...} or {"ok":false,"error":...}, so that a
// rejection reaches the page as the plain text.
Json to_envelope(const Reply& reply);

// Receives the one reply of a call, on the thread that answers it (the UI thread for every answer the
// runtime and the dispatcher give).
using ReplyCallback = std::function<void(Reply)>;

// Owned by one thread at a time and moved between them; not shared.
class CommandCall {
public:
    CommandCall(std::string name, Json args, ReplyCallback reply);
    CommandCall(CommandCall&& other) noexcept;
    CommandCall& operator=(CommandCall&& other) noexcept;
    CommandCall(const CommandCall&) = delete;
    CommandCall& operator=(const CommandCall&) = delete;
    // Answers with `unanswered_error` when nobody answered.
    ~CommandCall();

    const std::string& name() const { return m_name; }
    // The argument object as the page sent it; commands read only the keys they know.
    const Json& args() const { return m_args; }

    // Each returns false, and sends nothing, when the call was already answered.
    bool answer(Reply reply);
    bool resolve(Json value) { return answer(Reply::success(std::move(value))); }
    bool reject(std::string text) { return answer(Reply::error(std::move(text))); }

    bool answered() const { return !m_reply; }

private:
    void answer_unanswered();

    std::string m_name;
    Json m_args;
    ReplyCallback m_reply;
};

} // namespace ulvenard::framework
