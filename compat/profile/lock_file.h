// The lock and change-counter file of one profile file.
//
// Each profile file has a lock file under <prefix>/ini-locks: every call
// that reads the file from disk holds a shared flock on it, every write the
// exclusive one. Its layout (native byte order; a file of the old, 8-byte
// layout is grown to this one, zero-filled, by the first process that may
// write it):
//
//   [0, 8)        the change counter: each write but an append bumps it
//                 under the exclusive lock before it changes the file; the
//                 cache (profile_cache.h) tells by it that a copy it holds
//                 has gone stale.
//   [8, 48)       the pending write: what a writer is about to do to the
//                 file in place (kind, offset, length, hash of the new
//                 bytes, length of the old bytes, 8 bytes each; see
//                 PendingWrite), recorded before it makes the write and
//                 cleared once it is made. kind is stored last when
//                 recording and cleared alone, so that a record that says
//                 something is whole. One left behind is the mark of a
//                 writer that died (or could not undo a failed write) in
//                 the middle: the next process that holds the lock sets
//                 the file right before it uses it.
//   [48, 64)      unused, zero.
//   [64, 4096)    the old bytes of an overwrite or a replaced tail, when
//                 they fit; else they follow the page, from 4096 on
//                 (written with pwrite; the file is cut back to one page
//                 when the record is cleared).
//
// The file's space is set aside (fallocate) when it is made or grown, so
// that a write through the mapping can never meet a full disk (which would
// end the process with SIGBUS). Writers write the record through a shared,
// writable mapping of the file (no system call: an append or an overwrite
// stays one pwrite), or with pwrite where it cannot be mapped. A process
// that has the lock file only for reading reads the record but cannot
// clear it.
#ifndef INIREG_COMPAT_PROFILE_LOCK_FILE_H
#define INIREG_COMPAT_PROFILE_LOCK_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace compat {
namespace profile {

// The lock file's name for the profile file at rel (relative to drive_c):
// rel with every byte but letters, digits, '.', '-' and '_' written as %XX,
// and ".lock". A name too long for a folder entry is cut and ends in a hash
// of rel.
std::string lock_file_name(const std::string &rel);

// A write made in place in a profile file, recorded in its lock file while
// it is under way.
struct PendingWrite {
    enum Kind : uint64_t {
        none = 0,
        append = 1,     // length bytes added at offset, the file's size before (0: a new file)
        overwrite = 2,  // length bytes at offset replaced by as many (old_bytes before)
        replace_tail = 3,  // the bytes from offset to the end (old_bytes) replaced by length bytes
    };
    uint64_t kind = none;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t hash = 0;      // fnv1a_64 of the new bytes
    std::string old_bytes;  // overwrite, replace_tail: the bytes replaced
};

// The lock file's size, and the most old bytes a record holds in it.
const size_t LOCK_FILE_SIZE = 4096;
const size_t OLD_BYTES_IN_PAGE = LOCK_FILE_SIZE - 64;

class ProfileLock {
public:
    explicit ProfileLock(std::string path) : path_(std::move(path)) {}
    ~ProfileLock() { close(); }
    ProfileLock(const ProfileLock &) = delete;
    ProfileLock &operator=(const ProfileLock &) = delete;

    // The lock file's descriptor; -1 while it is not open.
    int fd() const { return fd_; }

    // Make fd() an open descriptor of the lock file, creating the file (and
    // its folder) with counter 0 and no pending write when missing, growing
    // one of the old layout, and mapping it into memory when it can be (a
    // file that cannot be grown, under a file size limit or on a full disk,
    // is read and written with pread and pwrite, and takes no record). One
    // opened by a parent process
    // is replaced, and so is one whose file was removed when check_removed
    // is true; then *opened_anew is set. Returns false with errno set when
    // it cannot.
    bool open(bool check_removed, bool *opened_anew);

    // Read the change counter (0 while the file holds none). Returns false
    // with errno set when it cannot be read.
    bool read_counter(uint64_t &value) const;

    // Store value as the change counter; the exclusive lock must be held.
    // Returns false with errno set on failure.
    bool write_counter(uint64_t value);

    // True when a pending write is recorded (or the record cannot be read);
    // a lock must be held. One load from memory where the file is mapped.
    bool has_pending() const;

    // Set write to the pending write recorded (kind none when there is
    // none); a lock must be held. Returns false with errno set when the
    // record cannot be read.
    bool pending(PendingWrite &write) const;

    // Record write as pending, before making it; the exclusive lock must be
    // held. Through memory alone when the file is mapped and the old bytes
    // fit in its page. Returns false with errno set when it cannot be
    // recorded (then the write must not be made).
    bool record(const PendingWrite &write);

    // Clear the pending write, once it is made or undone; a lock must be
    // held (a shared one is enough: every holder that clears has set the
    // file right first). Returns false with errno set on failure.
    bool clear_pending();

    // In a child process after fork: the descriptor is the parent's, whose
    // flocks the child would share; it is opened again before use.
    void mark_inherited() { inherited_ = true; }

    // Close the lock file (the flocks held through it go with it).
    void close();

private:
    std::string path_;
    int fd_ = -1;
    unsigned char *map_ = nullptr;  // the whole file, mapped; NULL: read and written with pread and pwrite
    bool map_writable_ = false;
    int grow_error_ = 0;  // why the file could not be given its size (it then takes no record), or 0
    mutable bool spilled_ = false;  // the record last made or read has its old bytes after the page
    bool inherited_ = false;
};

}  // namespace profile
}  // namespace compat

#endif
