#include "lib/gtk_factory.h"

#include "../program.h"
#include "shared/spawn.h"
#include "support/test_support.h"
#include "support/test_command.h"

namespace kestrin::lib {
namespace {

using ::testing::ElementsAre;

TEST(GtkLifecycle, the_smoke_exit_timer_ends_the_real_window_program_through_the_exit_with_code_0)
{
    KESTRIN_SKIP_WITHOUT_DISPLAY();
    kestrin::testing::TempDir scratch;
    auto command = kestrin::testing::test_command({ KESTRIN_GTK_PROGRAM });
    command.environment = testing::environment_with(testing::program_environment(scratch / "instance",
        { { "XDG_DATA_HOME", (scratch / "data").string() }, { "KESTRIN_DAEMON_DISABLE_AUTO_START", "1" },
            { "KESTRIN_DESKTOP_DAEMON_SMOKE_EXIT_AFTER_MS", "300" } }));
    command.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto ended = MUST(shared::process::run(command));
    EXPECT_EQ(ended.ending, shared::process::Ending::Exited);
    EXPECT_EQ(ended.exit_code, 0) << ended.stderr_bytes;
    EXPECT_THAT(testing::names_in(scratch / "instance" / "desktop-clients"), ElementsAre("clients.lock"));
}

}
}
