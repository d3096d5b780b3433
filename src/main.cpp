// kestrin-desktop: the desktop program on GTK with its embedded front end.

#include "lib/gtk_factory.h"
#include "lib/startup.h"

int main()
{
    kestrin::lib::take_termination_signals();
    kestrin::lib::run(kestrin::lib::gtk_application_factory());
}
