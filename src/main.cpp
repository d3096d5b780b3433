// kestrin-desktop: the desktop program on GTK with its embedded front end.

#include "lib/gtk_factory.h"

int main() { kestrin::lib::run(kestrin::lib::gtk_application_factory()); }
