// The lock and change-counter file of one profile file.
//
// Each profile file has a lock file under <prefix>/ini-locks: every call
// that reads the file from disk holds a shared flock on it, every write the
// exclusive one. Its first 8 bytes are a change counter that each write but
// an append bumps under the exclusive lock before it changes the file; the
// cache (profile_cache.h) tells by it that a copy it holds has gone stale.
#ifndef INIREG_COMPAT_PROFILE_LOCK_FILE_H
#define INIREG_COMPAT_PROFILE_LOCK_FILE_H

#include <cstdint>
#include <string>

namespace compat {
namespace profile {

// The lock file's name for the profile file at rel (relative to drive_c):
// rel with every byte but letters, digits, '.', '-' and '_' written as %XX,
// and ".lock". A name too long for a folder entry is cut and ends in a hash
// of rel.
std::string lock_file_name(const std::string &rel);

class ProfileLock {
public:
    explicit ProfileLock(std::string path) : path_(std::move(path)) {}
    ~ProfileLock() { close(); }
    ProfileLock(const ProfileLock &) = delete;
    ProfileLock &operator=(const ProfileLock &) = delete;

    // The lock file's descriptor; -1 while it is not open.
    int fd() const { return fd_; }

    // Make fd() an open descriptor of the lock file, creating the file (and
    // its folder) with counter 0 when missing, its counter mapped into
    // memory when it can be. One opened by a parent process is replaced,
    // and so is one whose file was removed when check_removed is true; then
    // *opened_anew is set. Returns false with errno set when it cannot.
    bool open(bool check_removed, bool *opened_anew);

    // Read the change counter (0 while the file holds none). Returns false
    // with errno set when it cannot be read.
    bool read_counter(uint64_t &value) const;

    // Store value as the change counter; the exclusive lock must be held.
    // Returns false with errno set on failure.
    bool write_counter(uint64_t value);

    // In a child process after fork: the descriptor is the parent's, whose
    // flocks the child would share; it is opened again before use.
    void mark_inherited() { inherited_ = true; }

    // Close the lock file (the flocks held through it go with it).
    void close();

private:
    std::string path_;
    int fd_ = -1;
    const uint64_t *counter_map_ = nullptr;  // the counter, mapped; NULL: read with pread
    bool inherited_ = false;
};

}  // namespace profile
}  // namespace compat

#endif
