// The per-user prefix folder that holds drive C and the registry.
#ifndef INIREG_COMPAT_OS_PREFIX_H
#define INIREG_COMPAT_OS_PREFIX_H

#include <string>

namespace compat {
namespace os {

// The prefix path as configured now: $INIREG_PREFIX when set and not empty,
// else $XDG_DATA_HOME/inireg when that is an absolute path, else
// $HOME/.local/share/inireg (the passwd entry's home when HOME is unset).
// Empty when no home folder can be found.
std::string prefix_path();

// The prefix path, set up first when its folder is missing or empty: a new
// folder (mode 0700) holding drive_c/windows takes its place in one rename,
// so that concurrent first uses see either no prefix or a complete one. A
// prefix that holds anything is used as it is. Returns 0 and sets out, or
// returns an errno value.
int ready_prefix(std::string &out);

}  // namespace os
}  // namespace compat

#endif
