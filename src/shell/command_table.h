#pragma once
// The command table and the dispatcher that serves the page's calls from it.
//
// A row is built with `in_place(name, inputs..., body)` or `task(name, inputs..., body)`; the inputs come from
// shell/arguments.h and are read in the order given, which must be the handle, then states, then named
// arguments. The body receives the decoded values in the same order:
//
//   table.add(in_place("debug_log", args::text("level"), args::text("text"),
//       [](std::string level, std::string text) { ... }));              // no error of its own: returns a value or void
//   table.add(task("start_daemon", inputs::app(), inputs::state<DaemonState>("DaemonState"),
//       [](AppHandle& app, std::shared_ptr<DaemonState> state) -> asio::awaitable<ErrorOr<StartDaemonResult>> {
//           ...
//       }));
//
// An in-place body runs on the thread that delivers the call (the main thread) before the dispatcher returns;
// it returns ErrorOr<T, E> (or a plain value, or void). A task body is a coroutine returning
// asio::awaitable<ErrorOr<T, E>> (or of a plain value, or void) that runs on the application's async runtime;
// it takes its inputs by value, and hands blocking work to shared::async::spawn_blocking. Results and errors are
// answered as shell/serialize.h describes. A body that throws is answered with texts::internal_error.

#include "shared/async.h"
#include "shell/arguments.h"
#include "shell/call.h"
#include "shell/serialize.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrin::shell {

enum class Kind { InPlace, Task };

struct Command {
    std::string name;
    Kind kind;
    std::vector<InputDescription> inputs;
    std::function<Reply(ReadContext const&)> run_in_place;                      // Kind::InPlace
    std::function<boost::asio::awaitable<Reply>(ReadContext)> run_task;         // Kind::Task
};

class CommandTable {
public:
    // Throws std::logic_error for a name that is already present or inputs out of order (programming errors).
    void add(Command);
    // Exact, byte-wise match; null when absent.
    std::shared_ptr<Command const> find(std::string_view name) const;
    // Every row, by name.
    std::vector<std::shared_ptr<Command const>> commands() const;
    std::size_t size() const { return m_commands.size(); }

private:
    std::map<std::string, std::shared_ptr<Command const>, std::less<>> m_commands;
};

// Serves one call from `table`. An unknown name returns false and leaves `call` untouched and unanswered (the
// shell answers it); a known name takes the call and answers it exactly once: before returning for an in-place
// command, from a task on call.app's runtime otherwise.
bool dispatch(CommandTable const& table, Call&& call);

namespace detail {

template<typename... Inputs>
ErrorOr<std::tuple<typename Inputs::Value...>> read_inputs(ReadContext const& context, std::tuple<Inputs...> const& inputs)
{
    std::tuple<std::optional<typename Inputs::Value>...> slots;
    std::optional<Error> failure;
    // The first input that cannot be produced ends the reading.
    auto read_one = [&]<std::size_t Index>(std::integral_constant<std::size_t, Index>) {
        auto value = std::get<Index>(inputs).read(context);
        if (!value) {
            failure = std::move(value).error();
            return false;
        }
        std::get<Index>(slots).emplace(std::move(*value));
        return true;
    };
    [&]<std::size_t... Index>(std::index_sequence<Index...>) {
        static_cast<void>((read_one(std::integral_constant<std::size_t, Index> {}) && ...));
    }(std::index_sequence_for<Inputs...> {});
    if (failure)
        return std::move(*failure);
    return [&]<std::size_t... Index>(std::index_sequence<Index...>) {
        return std::tuple<typename Inputs::Value...>(std::move(*std::get<Index>(slots))...);
    }(std::index_sequence_for<Inputs...> {});
}

template<typename T>
struct AwaitableTraits : std::false_type { };
template<typename T, typename Executor>
struct AwaitableTraits<boost::asio::awaitable<T, Executor>> : std::true_type {
    using Value = T;
};

template<typename Body, typename... Inputs>
Reply run_in_place(Body const& body, std::tuple<Inputs...> const& inputs, ReadContext const& context)
{
    auto values = read_inputs(context, inputs);
    if (!values)
        return rejected_text(values.error().message);
    using Result = std::invoke_result_t<Body const&, typename Inputs::Value&&...>;
    if constexpr (std::is_void_v<Result>) {
        std::apply(body, std::move(*values));
        return resolved_null();
    } else {
        return to_reply(std::apply(body, std::move(*values)));
    }
}

// Everything by value: the frame outlives the dispatcher's stack.
template<typename Body, typename... Inputs>
boost::asio::awaitable<Reply> run_task(Body body, std::tuple<Inputs...> inputs, ReadContext context)
{
    auto values = read_inputs(context, inputs);
    if (!values)
        co_return rejected_text(values.error().message);
    using Result = typename AwaitableTraits<std::invoke_result_t<Body&, typename Inputs::Value&&...>>::Value;
    if constexpr (std::is_void_v<Result>) {
        co_await std::apply(body, std::move(*values));
        co_return resolved_null();
    } else {
        auto result = co_await std::apply(body, std::move(*values));
        co_return to_reply(result);
    }
}

template<Kind K, typename Body, typename... Inputs>
Command make_command(std::string name, Body body, std::tuple<Inputs...> inputs)
{
    static_assert(std::is_invocable_v<Body&, typename Inputs::Value&&...>,
        "the body must take the values of the inputs, in their order");
    using Result = std::invoke_result_t<Body&, typename Inputs::Value&&...>;
    Command command { std::move(name), K, {}, {}, {} };
    std::apply([&](auto const&... input) { command.inputs = { input.description()... }; }, inputs);
    if constexpr (K == Kind::InPlace) {
        static_assert(!AwaitableTraits<Result>::value, "a coroutine body belongs in task(...), not in_place(...)");
        command.run_in_place = [body = std::move(body), inputs = std::move(inputs)](ReadContext const& context) {
            return run_in_place(body, inputs, context);
        };
    } else {
        static_assert(AwaitableTraits<Result>::value, "a task body is a coroutine returning boost::asio::awaitable<...>");
        command.run_task = [body = std::move(body), inputs = std::move(inputs)](ReadContext context) {
            return run_task(body, inputs, context);
        };
    }
    return command;
}

template<Kind K, typename... Parts, std::size_t... Index>
Command split_command(std::string name, std::tuple<Parts...> parts, std::index_sequence<Index...>)
{
    constexpr auto body_index = sizeof...(Parts) - 1;
    return make_command<K>(std::move(name), std::get<body_index>(std::move(parts)),
        std::tuple { std::get<Index>(std::move(parts))... });
}

}

// A command answered in place: `in_place(name, inputs..., body)`.
template<typename... Parts>
Command in_place(std::string name, Parts... parts)
{
    static_assert(sizeof...(Parts) >= 1, "a command needs a body");
    return detail::split_command<Kind::InPlace>(std::move(name), std::tuple<Parts...> { std::move(parts)... },
        std::make_index_sequence<sizeof...(Parts) - 1> {});
}

// A command run as a task of the async runtime: `task(name, inputs..., body)`.
template<typename... Parts>
Command task(std::string name, Parts... parts)
{
    static_assert(sizeof...(Parts) >= 1, "a command needs a body");
    return detail::split_command<Kind::Task>(std::move(name), std::tuple<Parts...> { std::move(parts)... },
        std::make_index_sequence<sizeof...(Parts) - 1> {});
}

}
