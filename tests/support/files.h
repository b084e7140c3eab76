// Files and folders for the tests: temporary folders removed with
// everything in them, and whole-file reads and writes.
#ifndef INIREG_TESTS_SUPPORT_FILES_H
#define INIREG_TESTS_SUPPORT_FILES_H

#include <string>
#include <vector>

#include "scratch.h"
#include "utf16_file.h"

// A new, empty folder under $TMPDIR (or /tmp), removed with its contents
// when the object goes. Fails the current test when it cannot be made.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A TempDir that is the stand-in's prefix (INIREG_PREFIX) while it exists;
// the previous setting comes back when it goes.
class TempPrefix : public TempDir {
public:
    TempPrefix();

private:
    PrefixSetting setting_;
};

// The whole content of the file at path; "" when it cannot be read.
std::string read_file(const std::string &path);

// The run of bytes that after holds inserted into before, when after is
// before with one such run; else "(shorter)" or "(changed)".
std::string inserted(const std::string &before, const std::string &after);

// Replace the file at path with bytes. Fails the current test on error.
void write_file(const std::string &path, const std::string &bytes);

// The names in folder path, "." and ".." left out, sorted; none when it
// cannot be read.
std::vector<std::string> folder_names(const std::string &path);

// The names in folder path joined by spaces, as folder_names gives them.
std::string folder_entries(const std::string &path);

// True when something exists at path.
bool path_exists(const std::string &path);

// Make the folder path (mode 0755) and every missing one above it. Fails
// the current test on error.
void make_folders(const std::string &path);

// Copy the folder from, with every folder and file in it and their
// permission bits, to a new folder to. Fails the current test on error.
void copy_tree(const std::string &from, const std::string &to);

#endif
