// The desktop program on GTK with the test's web assets, as the executable starts it.

#include "lib/gtk_factory.h"

int main() { kestrin::lib::run(kestrin::lib::gtk_application_factory()); }
