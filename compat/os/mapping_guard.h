// The one SIGBUS guard: shared mappings of files that another program may
// cut short while they are mapped.
//
// A page of a shared file mapping that lies past the file's end once the
// file is cut (truncate -s 0 of a lock file, say) cannot be touched: the
// access raises SIGBUS, whose default action ends the process. A mapping
// registered here is guarded instead: the first access that faults so
// replaces the whole mapping, at the same address, with private memory
// filled with zeros (so that the access and every later one go on
// harmlessly), and marks it cut. Its owner looks at mapping_cut() after the
// accesses that matter and fails the call with an error code.
//
// The guard is one process-wide SIGBUS handler, installed with the first
// registration and kept. A SIGBUS that is not a fault in a guarded mapping
// goes on as the disposition before the handler says: to the handler that
// was there, or, where there was none, to the default action (the process
// ends, as it would have without the guard). Registering and looking cost
// no system call but the handler's one installation. (Code that may be
// left part way, such as LMDB's, is guarded by map_guard.h instead.)
#ifndef INIREG_COMPAT_OS_MAPPING_GUARD_H
#define INIREG_COMPAT_OS_MAPPING_GUARD_H

#include <cstddef>

namespace compat {
namespace os {

// The most mappings guarded at once.
const int GUARDED_MAPPINGS = 64;

// Guard the mapping [address, address + size), made by map_shared (io.h)
// and mapped until unguard_mapping. Returns its slot (0 or more), or -1
// with errno set: ENOMEM when GUARDED_MAPPINGS are guarded already, or the
// errno of installing the handler.
int guard_mapping(void *address, size_t size);

// Stop guarding the mapping of slot (-1: none), before it is unmapped.
void unguard_mapping(int slot);

// True once an access to the mapping of slot faulted: the mapping is then
// private zeroed memory, no longer the file's.
bool mapping_cut(int slot);

}  // namespace os
}  // namespace compat

#endif
