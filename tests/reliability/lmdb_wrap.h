// Faults in LMDB's own system calls, for the tests that link LMDB's static
// library with the linker's --wrap (tests/reliability/CMakeLists.txt): in
// that copy of LMDB's object code, and in no other code of the program,
// every call of msync, fdatasync, fsync, pwrite, ftruncate, write and writev
// goes to a wrap here, which counts it and passes it on to the C library,
// or, when a plan says so, fails it with a chosen errno or writes only part
// of it. LMDB's mmap and munmap are wrapped too, to hold it to unmapping
// only what it mapped: a munmap of any other memory (another map's pages,
// the program's own) is counted and not made.
//
// The counts and the plan live in one page of memory shared with every
// child made by fork(), so that a test sees what LMDB did in a child,
// through the end of its process, once the child has ended.
#ifndef INIREG_TESTS_RELIABILITY_LMDB_WRAP_H
#define INIREG_TESTS_RELIABILITY_LMDB_WRAP_H

#include <cstddef>

// The system calls of LMDB's that are wrapped.
enum class LmdbCall { msync, fdatasync, fsync, pwrite, ftruncate, write, writev };
const size_t LMDB_CALL_KINDS = 7;

// Its name, as the C library has it.
const char *lmdb_call_name(LmdbCall call);

// What happens to the chosen call.
enum class LmdbFault {
    fail,        // it fails with the plan's errno, making no change
    short_write  // a pwrite or write writes the first half of its bytes and
                 // returns that count (a full disk's first answer); any
                 // other call: as fail
};

struct LmdbFaultPlan {
    LmdbCall call = LmdbCall::msync;
    long fail_at = 0;  // the call of that kind that fails, counting from 1; 0: none
    int error = 0;     // its errno
    LmdbFault action = LmdbFault::fail;
};

// Start counting every kind of call from zero, under plan (fail_at 0: only
// count). Made before a fork(), it holds in the child too.
void set_lmdb_fault_plan(const LmdbFaultPlan &plan);

// The calls of kind call counted since the plan was set.
long lmdb_calls(LmdbCall call);

// The calls failed or cut short since the plan was set: 0 or 1.
long lmdb_faults_made();

// LMDB's munmap calls, since the plan was set, of memory that LMDB had not
// mapped (or had unmapped already): none is made.
long lmdb_stray_unmaps();

#endif
