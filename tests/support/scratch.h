// Scratch folders for the tests and the benchmarks: made under $TMPDIR and
// removed with everything in them, and the stand-in's prefix set to one of
// them for a while. Free of GoogleTest, so that the benchmarks use it too.
#ifndef INIREG_TESTS_SUPPORT_SCRATCH_H
#define INIREG_TESTS_SUPPORT_SCRATCH_H

#include <string>

// Make a new, empty folder $TMPDIR/<stem>-XXXXXX (/tmp when TMPDIR is unset
// or empty). Returns its path, or "" with errno set.
std::string make_scratch_folder(const char *stem);

// Remove path and everything under it, opening up folders a test made
// read-only first. Failures are ignored: a leftover harms nothing.
void remove_tree(const std::string &path);

// Makes path the stand-in's prefix (INIREG_PREFIX) while it exists; the
// previous setting comes back when it goes.
class PrefixSetting {
public:
    explicit PrefixSetting(const std::string &path);
    ~PrefixSetting();
    PrefixSetting(const PrefixSetting &) = delete;
    PrefixSetting &operator=(const PrefixSetting &) = delete;

    // False when the variable could not be set.
    bool ok() const { return ok_; }

private:
    std::string saved_;
    bool had_saved_ = false;
    bool ok_ = false;
};

#endif
