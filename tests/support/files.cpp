/*
 * Gives tests a scratch folder that lives as long as its object, and helpers to read, write, list,
 * copy and compare files. Failures to create, write or copy are recorded with ADD_FAILURE, which
 * lets the test run on, while a file or folder that cannot be opened for reading just yields an
 * empty result. Copying a tree is built from the listing, reading and writing helpers.
 */
#include "files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "scratch.h"

TempDir::TempDir() : path_(make_scratch_folder("inireg-test"))
{
    if (path_.empty())
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
}

TempDir::~TempDir()
{
    remove_tree(path_);
}

TempPrefix::TempPrefix() : setting_(path())
{
    if (!setting_.ok())
        ADD_FAILURE() << "cannot set INIREG_PREFIX";
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // When the file did not open, nothing is inserted and the result is "", the same as for an
    // empty file.
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check below also catches errors that appear only then,
    // such as a full disk.
    out.close();
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

bool path_exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> folder_names(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (struct dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    // readdir promises no order; sorting makes listings comparable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

std::string folder_entries(const std::string &path)
{
    std::string out;
    for (const std::string &name : folder_names(path))
        out += (out.empty() ? "" : " ") + name;
    return out;
}

void make_folders(const std::string &path)
{
    // Starting at 1 skips a leading slash: "/a/b" makes "/a", then "/a/b" when find returns npos.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            ADD_FAILURE() << "mkdir " << part << ": " << strerror(errno);
        if (at == std::string::npos)
            return;
    }
}

void copy_tree(const std::string &from, const std::string &to)
{
    struct stat st;
    // mkdir fails on an existing folder, so the target must be new.
    if (stat(from.c_str(), &st) != 0 || mkdir(to.c_str(), st.st_mode & 07777) != 0) {
        ADD_FAILURE() << "cannot copy " << from << " to " << to << ": " << strerror(errno);
        return;
    }
    for (const std::string &name : folder_names(from)) {
        std::string source = from + "/" + name, target = to + "/" + name;
        if (lstat(source.c_str(), &st) != 0) {
            ADD_FAILURE() << "lstat " << source << ": " << strerror(errno);
        } else if (S_ISDIR(st.st_mode)) {
            copy_tree(source, target);
        } else if (S_ISREG(st.st_mode)) {
            write_file(target, read_file(source));
            // The umask limits the mode of a newly created file, so the source's mode is set
            // explicitly.
            if (chmod(target.c_str(), st.st_mode & 07777) != 0)
                ADD_FAILURE() << "chmod " << target << ": " << strerror(errno);
        } else {
            ADD_FAILURE() << "cannot copy " << source << ": neither a folder nor a file";
        }
    }
}

// Skips the common prefix, then requires the rest of both texts to match. From "ac" to "abc", at
// is 1 and added is 1; "c" matches "c", so "b" is returned. Equal texts give "".
std::string inserted(const std::string &before, const std::string &after)
{
    if (after.size() < before.size())
        return "(shorter)";
    size_t at = 0;
    while (at < before.size() && before[at] == after[at])
        ++at;
    size_t added = after.size() - before.size();
    if (after.compare(at + added, std::string::npos, before, at, std::string::npos) != 0)
        return "(changed)";
    return after.substr(at, added);
}
