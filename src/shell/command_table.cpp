#include "shell/command_table.h"

#include "shell/texts.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace kestrin::shell {

void CommandTable::add(Command command)
{
    // Inputs are read handle first, then states, then named arguments; a row that lists them otherwise is a
    // mistake of whoever registers it, found at start-up.
    auto previous = InputDescription::Source::App;
    bool seen_app = false;
    for (auto const& input : command.inputs) {
        if (input.source < previous || (input.source == InputDescription::Source::App && seen_app))
            throw std::logic_error("command " + command.name + " lists its inputs out of order");
        seen_app = seen_app || input.source == InputDescription::Source::App;
        previous = input.source;
    }
    bool runnable = command.kind == Kind::InPlace ? bool(command.run_in_place) : bool(command.run_task);
    if (!runnable)
        throw std::logic_error("command " + command.name + " has no body of its kind");
    auto name = command.name;
    auto [position, inserted] = m_commands.try_emplace(std::move(name), std::make_shared<Command const>(std::move(command)));
    if (!inserted)
        throw std::logic_error("command " + position->first + " is registered twice");
}

std::shared_ptr<Command const> CommandTable::find(std::string_view name) const
{
    auto found = m_commands.find(name);
    if (found == m_commands.end())
        return nullptr;
    return found->second;
}

std::vector<std::shared_ptr<Command const>> CommandTable::commands() const
{
    std::vector<std::shared_ptr<Command const>> result;
    result.reserve(m_commands.size());
    for (auto const& [name, command] : m_commands)
        result.push_back(command);
    return result;
}

namespace {

// Only the name: the exception's text may quote arguments, which never reach a log.
void log_internal_error(std::string const& name)
{
    std::fprintf(stderr, "[ipc] command %s ended by an exception\n", name.c_str());
}

std::string describe_exception(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

void answer_internal_error(Call& call, std::exception_ptr failure)
{
    log_internal_error(call.name);
    call.answer.send(rejected_text(texts::internal_error(call.name, describe_exception(failure))));
}

void answer_in_place(Command const& command, Call& call)
{
    std::exception_ptr failure;
    try {
        call.answer.send(command.run_in_place(ReadContext { call.name, call.payload, call.app }));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        answer_internal_error(call, failure);
}

boost::asio::awaitable<void> answer_task(std::shared_ptr<Command const> command, Call call)
{
    std::optional<Reply> reply;
    std::exception_ptr failure;
    try {
        ReadContext context { call.name, call.payload, call.app };
        reply = co_await command->run_task(context);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        answer_internal_error(call, failure);
        co_return;
    }
    call.answer.send(std::move(*reply));
}

}

bool dispatch(CommandTable const& table, Call&& call)
{
    auto command = table.find(call.name);
    if (!command)
        return false;
    Call taken = std::move(call);
    if (command->kind == Kind::InPlace) {
        answer_in_place(*command, taken);
        return true;
    }
    auto executor = taken.app.runtime().executor();
    auto name = taken.name;
    shared::async::spawn_detached(std::move(executor), answer_task(std::move(command), std::move(taken)), std::move(name));
    return true;
}

}
