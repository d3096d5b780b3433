#include "shell/call.h"

#include "shell/texts.h"
#include "shared/json.h"

namespace kestrin::shell {

Answer::Answer(std::string command, Callback callback)
    : m_state(std::make_unique<State>(std::move(command), std::move(callback)))
{
}

Answer::Answer(Answer&& other) noexcept = default;

Answer& Answer::operator=(Answer&& other) noexcept
{
    if (this != &other) {
        drop();
        m_state = std::move(other.m_state);
    }
    return *this;
}

Answer::~Answer() { drop(); }

void Answer::drop()
{
    // Destructors must not throw; a failing shell callback cannot be answered any better.
    try {
        if (m_state)
            reject(shared::json::dump_compact(nlohmann::json(texts::no_answer(m_state->command))));
    } catch (...) {
    }
}

bool Answer::resolve(std::string json) { return send(Reply { Outcome::Resolved, std::move(json) }); }

bool Answer::reject(std::string json) { return send(Reply { Outcome::Rejected, std::move(json) }); }

bool Answer::send(Reply reply)
{
    if (!m_state || m_state->answered.exchange(true))
        return false;
    // Only the thread that won the exchange reaches the callback, so it is taken without a lock.
    auto callback = std::exchange(m_state->callback, nullptr);
    callback(std::move(reply));
    return true;
}

Call::Call(AppHandle& app, std::string name, Payload payload, Answer::Callback on_answer)
    : app(app)
    , name(name)
    , payload(std::move(payload))
    , answer(std::move(name), std::move(on_answer))
{
}

}
