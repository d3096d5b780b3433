#pragma once
// One call of the page into the back end: the command name, the argument payload and the answer channel.
// The shell builds a Call for every invoke of the page and hands it to the command dispatcher.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

namespace kestrin::shell {

class AppHandle;

// A payload of bytes instead of JSON; no command accepts it for a named argument.
struct RawBytes {
    std::vector<std::uint8_t> bytes;
};

using Payload = std::variant<nlohmann::json, RawBytes>;

enum class Outcome { Resolved, Rejected };

// What the page receives: its call resolves or rejects with this JSON text.
struct Reply {
    Outcome outcome;
    std::string json;

    bool operator==(Reply const&) const = default;
};

// The answer channel of one call. The first resolve or reject is delivered, also when several threads answer at
// once; later ones are ignored and return false. An Answer destroyed without an answer rejects, so a lost call
// never leaves the page waiting. Move-only (a move is not an answer and races with none); the moved-from object
// owes nothing.
class Answer {
public:
    using Callback = std::function<void(Reply)>;

    Answer(std::string command, Callback);
    Answer(Answer&&) noexcept;
    Answer& operator=(Answer&&) noexcept;
    Answer(Answer const&) = delete;
    Answer& operator=(Answer const&) = delete;
    ~Answer();

    bool resolve(std::string json);
    bool reject(std::string json);
    bool send(Reply);
    bool answered() const { return !m_state || m_state->answered.load(); }

private:
    struct State {
        std::string command;
        Callback callback;
        std::atomic<bool> answered { false };
    };

    void drop();

    std::unique_ptr<State> m_state;
};

struct Call {
    Call(AppHandle& app, std::string name, Payload payload, Answer::Callback on_answer);

    AppHandle& app;
    std::string name;
    Payload payload;
    Answer answer;
};

}
