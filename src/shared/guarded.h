#pragma once
// A value behind a mutex. A holder that leaves by an exception poisons it: later locks report an error
// instead of handing out a half-updated value.

#include "shared/error.h"

#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace kestrin::shared {

template<typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value)
        : m_value(std::move(value))
    {
    }

    class Locked {
    public:
        Locked(Guarded& owner)
            : m_owner(&owner)
            , m_lock(owner.m_mutex)
            , m_exceptions(std::uncaught_exceptions())
        {
        }
        Locked(Locked&&) = default;
        ~Locked()
        {
            if (m_owner && std::uncaught_exceptions() > m_exceptions)
                m_owner->m_poisoned = true;
        }
        T& operator*() { return m_owner->m_value; }
        T* operator->() { return &m_owner->m_value; }

    private:
        Guarded* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions;
    };

    // The value, locked; an error naming `what` when an earlier holder left by an exception.
    ErrorOr<Locked> lock(std::string_view what = "state")
    {
        Locked locked(*this);
        if (m_poisoned)
            return Error::with_code("poisoned_lock", std::string(what) + " lock poisoned");
        return locked;
    }

    bool is_poisoned() const { return m_poisoned; }

private:
    std::mutex m_mutex;
    T m_value {};
    bool m_poisoned { false };
};

}
