// An empty place for the stores that a benchmark fills and times.
#ifndef INIREG_BENCH_STORE_SPACE_H
#define INIREG_BENCH_STORE_SPACE_H

#include <memory>
#include <string>

#ifndef _WIN32
#include "scratch.h"
#endif

namespace bench {

// Natively: a new scratch folder under $TMPDIR (or /tmp) that
// INIREG_PREFIX names while the object lives; the folder goes with it, and
// the previous INIREG_PREFIX comes back.
// On Windows: the benchmark's own profile files and registry keys, deleted
// when the object is made and again when it goes, so that every space starts
// with none of them.
// Only one space may exist at a time.
class StoreSpace {
public:
    StoreSpace();
    ~StoreSpace();
    StoreSpace(const StoreSpace &) = delete;
    StoreSpace &operator=(const StoreSpace &) = delete;

    // False when the space could not be made; error() then says why.
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    // The path, for this process's own file calls (fopen), of the file that
    // the profile-file calls name c:\windows\<name>. Natively the prefix is
    // set up first (by one profile-file call on another file), so that the
    // folder exists; "" when that fails.
    std::string profile_file_path(const char *name);

private:
    std::string error_;
#ifndef _WIN32
    std::string folder_;
    std::unique_ptr<PrefixSetting> prefix_;
#endif
};

}  // namespace bench

#endif
