#include "shell/call.h"

#include "shell/texts.h"
#include "shared/json.h"

namespace kestrin::shell {

Answer::Answer(std::string command, Callback callback)
    : m_command(std::move(command))
    , m_callback(std::move(callback))
{
}

Answer::Answer(Answer&& other) noexcept
    : m_command(std::move(other.m_command))
    , m_callback(std::exchange(other.m_callback, nullptr))
{
}

Answer& Answer::operator=(Answer&& other) noexcept
{
    if (this != &other) {
        drop();
        m_command = std::move(other.m_command);
        m_callback = std::exchange(other.m_callback, nullptr);
    }
    return *this;
}

Answer::~Answer() { drop(); }

void Answer::drop()
{
    if (!m_callback)
        return;
    // Destructors must not throw; a failing shell callback cannot be answered any better.
    try {
        reject(shared::json::dump_compact(nlohmann::json(texts::no_answer(m_command))));
    } catch (...) {
    }
}

bool Answer::resolve(std::string json) { return send(Reply { Outcome::Resolved, std::move(json) }); }

bool Answer::reject(std::string json) { return send(Reply { Outcome::Rejected, std::move(json) }); }

bool Answer::send(Reply reply)
{
    if (!m_callback)
        return false;
    auto callback = std::exchange(m_callback, nullptr);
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
