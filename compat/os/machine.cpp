// This machine's clocks and name.
#include "os/machine.h"

#include <limits.h>
#include <unistd.h>

#include <cstring>

namespace compat {
namespace os {

bool read_clocks(struct timespec &wall, struct timespec &steady)
{
    return clock_gettime(CLOCK_REALTIME, &wall) == 0 && clock_gettime(CLOCK_MONOTONIC, &steady) == 0;
}

bool host_name(std::string &name)
{
    char text[HOST_NAME_MAX + 1];
    if (gethostname(text, sizeof text) != 0)
        return false;
    // A name cut to fit may lack its NUL.
    name.assign(text, strnlen(text, sizeof text));
    return true;
}

}  // namespace os
}  // namespace compat
