// Prints what the robot ports listing finds on this computer's devices: the JSON array, or "error: " and the text.
// The udev test runs it inside a mocked device tree.

#include "modules/maintenance/ports.h"

#include <cstdio>

int main()
{
    auto ports = kestrin::modules::maintenance::ports::list_robot_ports();
    if (!ports) {
        std::printf("error: %s\n", ports.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", ports->dump().c_str());
    return 0;
}
