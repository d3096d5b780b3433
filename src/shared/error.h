#pragma once
// Errors as values: `Error` carries a code and a message; `ErrorOr<T>` is either a value or an error.
// Propagate with TRY in plain functions and CO_TRY / CO_TRY_ASSIGN in coroutines.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestrin {

// A failure: `code` is a snake_case word (empty where only the text matters), `message` is shown as it stands.
struct Error {
    std::string code;
    std::string message;

    static Error from_message(std::string message) { return Error { {}, std::move(message) }; }
    static Error with_code(std::string code, std::string message) { return Error { std::move(code), std::move(message) }; }

    bool operator==(Error const&) const = default;
};

// A failure told by its code alone: the code is also the message, so the page and the robot see the word itself.
inline Error code_error(std::string_view code)
{
    return Error::with_code(std::string(code), std::string(code));
}

// libstdc++ 12's std::expected is not [[nodiscard]]; this class is, so a dropped error cannot pass silently.
template<typename T, typename E = Error>
class [[nodiscard]] ErrorOr : public std::expected<T, E> {
public:
    using std::expected<T, E>::expected;
    ErrorOr(E error)
        : std::expected<T, E>(std::unexpect, std::move(error))
    {
    }
    ErrorOr(std::unexpected<E> error)
        : std::expected<T, E>(std::move(error))
    {
    }
    // Allow `return value;` for any type T is constructible from.
    template<typename U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, E>
            && !std::is_same_v<std::remove_cvref_t<U>, ErrorOr>)
    ErrorOr(U&& value)
        : std::expected<T, E>(std::in_place, std::forward<U>(value))
    {
    }
};

template<typename E>
class [[nodiscard]] ErrorOr<void, E> : public std::expected<void, E> {
public:
    using std::expected<void, E>::expected;
    ErrorOr()
        : std::expected<void, E>()
    {
    }
    ErrorOr(E error)
        : std::expected<void, E>(std::unexpect, std::move(error))
    {
    }
    ErrorOr(std::unexpected<E> error)
        : std::expected<void, E>(std::move(error))
    {
    }
};

namespace detail {
template<typename T>
decltype(auto) release_value(T&& result)
{
    if constexpr (std::is_void_v<typename std::remove_cvref_t<T>::value_type>)
        return;
    else
        return std::move(*result);
}
[[noreturn]] void must_failed(char const* expression, std::string const& message, char const* file, int line);
}

}

// Unwraps a result or returns its error from the enclosing function.
#define TRY(expression)                                                       \
    ({                                                                        \
        auto&& _kestrin_try_result = (expression);                            \
        if (!_kestrin_try_result.has_value()) [[unlikely]]                    \
            return std::unexpected(std::move(_kestrin_try_result).error());   \
        ::kestrin::detail::release_value(std::move(_kestrin_try_result));     \
    })

// For results that cannot fail; aborts with the error text if they do.
#define MUST(expression)                                                                               \
    ({                                                                                                 \
        auto&& _kestrin_must_result = (expression);                                                    \
        if (!_kestrin_must_result.has_value()) [[unlikely]]                                            \
            ::kestrin::detail::must_failed(#expression, _kestrin_must_result.error().message, __FILE__, __LINE__); \
        ::kestrin::detail::release_value(std::move(_kestrin_must_result));                             \
    })

#define KESTRIN_CONCAT_INNER(a, b) a##b
#define KESTRIN_CONCAT(a, b) KESTRIN_CONCAT_INNER(a, b)

// Coroutine forms (a statement expression cannot hold co_return).
// CO_TRY_ASSIGN(auto x, co_await f()); declares x from the value or co_returns the error.
#define CO_TRY_ASSIGN(declaration, expression) \
    CO_TRY_ASSIGN_IMPL(KESTRIN_CONCAT(_kestrin_co_try_, __LINE__), declaration, expression)
#define CO_TRY_ASSIGN_IMPL(temporary, declaration, expression) \
    auto temporary = (expression);                             \
    if (!temporary.has_value()) [[unlikely]]                   \
        co_return std::unexpected(std::move(temporary).error()); \
    declaration = std::move(*temporary)

// CO_TRY(co_await f()); for results without a value.
#define CO_TRY(expression) CO_TRY_IMPL(KESTRIN_CONCAT(_kestrin_co_try_, __LINE__), expression)
#define CO_TRY_IMPL(temporary, expression)                         \
    do {                                                           \
        auto temporary = (expression);                             \
        if (!temporary.has_value()) [[unlikely]]                   \
            co_return std::unexpected(std::move(temporary).error()); \
    } while (false)
