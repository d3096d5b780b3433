#include "lib/commands/commands.h"

#include "modules/account/account.h"

namespace kestrin::lib::commands {

namespace account = modules::account;
using shared::async::Task;

void register_account_commands(shell::CommandTable& table)
{
    table.add(shell::task("account_session_read", shell::args::optional_text("region"),
        [](std::optional<std::string> region) -> Task<ErrorOr<std::optional<std::string>>> {
            co_return co_await account::session_read(std::move(region));
        }));
    table.add(shell::task("account_session_write", shell::args::text("value"), shell::args::optional_text("region"),
        [](std::string value, std::optional<std::string> region) -> Task<ErrorOr<void>> {
            co_return co_await account::session_write(std::move(value), std::move(region));
        }));
    table.add(shell::task("account_session_remove", shell::args::optional_text("region"),
        [](std::optional<std::string> region) -> Task<ErrorOr<void>> {
            co_return co_await account::session_remove(std::move(region));
        }));
}

}
