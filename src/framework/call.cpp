#include "framework/call.hpp"

#include "framework/errors.hpp"

namespace ulvenard::framework {

Json to_envelope(const Reply& reply) {
    Json envelope = Json::object();
    envelope["ok"] = reply.ok;
    envelope[reply.ok ? "value" : "error"] = reply.value;
    return envelope;
}

CommandCall::CommandCall(std::string name, Json args, ReplyCallback reply)
    : m_name(std::move(name)), m_args(std::move(args)), m_reply(std::move(reply)) {}

CommandCall::CommandCall(CommandCall&& other) noexcept
    : m_name(std::move(other.m_name)), m_args(std::move(other.m_args)), m_reply(std::move(other.m_reply)) {
    other.m_reply = nullptr;
}

CommandCall& CommandCall::operator=(CommandCall&& other) noexcept {
    if (this != &other) {
        answer_unanswered();
        m_name = std::move(other.m_name);
        m_args = std::move(other.m_args);
        m_reply = std::move(other.m_reply);
        other.m_reply = nullptr;
    }
    return *this;
}

CommandCall::~CommandCall() {
    answer_unanswered();
}

bool CommandCall::answer(Reply reply) {
    if (!m_reply)
        return false;
    // Cleared before the callback runs, so that nothing the callback does can answer a second time.
    ReplyCallback callback = std::move(m_reply);
    m_reply = nullptr;
    callback(std::move(reply));
    return true;
}

void CommandCall::answer_unanswered() {
    if (!m_reply)
        return;
    try {
        answer(Reply::error(unanswered_error(m_name)));
    } catch (...) {
        // Called from a destructor: a callback that throws here has nowhere to report to.
    }
}

} // namespace ulvenard::framework
