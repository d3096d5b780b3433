// kestrin-desktop: the desktop program on GTK with its embedded front end.

#include "lib/gtk_factory.h"
#include "lib/startup.h"
#include "shared/spawn.h"

int main()
{
    kestrin::shared::process::take_child_exit_statuses();
    kestrin::lib::take_termination_signals();
    kestrin::lib::run(kestrin::lib::gtk_application_factory());
}
