#pragma once
// Collecting the answers of dispatched calls in tests.

#include "shared/json.h"
#include "shell/call.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

namespace kestrin::shell {

inline void PrintTo(Reply const& reply, std::ostream* out)
{
    *out << (reply.outcome == Outcome::Resolved ? "resolved " : "rejected ") << reply.json;
}

inline Reply resolves(nlohmann::json const& value) { return { Outcome::Resolved, shared::json::dump_compact(value) }; }
inline Reply rejects(nlohmann::json const& value) { return { Outcome::Rejected, shared::json::dump_compact(value) }; }

// Shared with the answer callback, so it outlives whichever of the two ends last.
class Replies {
public:
    static std::shared_ptr<Replies> make() { return std::make_shared<Replies>(); }

    static Answer::Callback into(std::shared_ptr<Replies> const& replies)
    {
        return [replies](Reply reply) {
            {
                std::lock_guard lock(replies->m_mutex);
                replies->m_replies.push_back(std::move(reply));
            }
            replies->m_arrived.notify_all();
        };
    }

    std::vector<Reply> all() const
    {
        std::lock_guard lock(m_mutex);
        return m_replies;
    }

    // The first reply, waiting for it at most `timeout`.
    std::optional<Reply> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(m_mutex);
        if (!m_arrived.wait_for(lock, timeout, [&] { return !m_replies.empty(); }))
            return std::nullopt;
        return m_replies.front();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::vector<Reply> m_replies;
};

}
