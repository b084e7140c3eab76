// The lock, change counter and pending-write record of one profile file.
//
// Each profile file has a lock file under <prefix>/ini-locks, named after
// the file's real path below drive_c (symbolic links resolved) folded to
// small letters (lock_file_name), so that every spelling of one file, and
// every link to it, takes one lock; a file with more names than one (hard
// links) has no one path, and takes a lock named after its device and
// inode instead (linked_lock_file_name), which every name of it finds. Each
// call takes the lock that fits the file as it looks at it, and a writer
// that reads the file again under the lock checks that it still fits,
// taking the other one should it not: a file given a second name, or left
// with one, takes the other lock from then on. (A name made by another
// program while a write through another name is under way may meet that
// write unlocked, as any change by another program may; a write left half
// made under one of the two locks, when the file gains or loses names
// before this stand-in uses it again, is set right by none; and a linked
// lock file stays when its file goes, for a later file given the same
// inode number and several names to take over.) The lock is an
// os::SharedLock (a flock of the lock file, os/shared_lock.h) whose 8,064
// bytes of state, mapped, hold, in native byte order,
//
//   [0, 8)        the change counter: every change of the file moves it
//                 to an odd number before it touches the file and to the
//                 next even one once the file is whole again, under the
//                 lock. Readers read it without the lock: a copy is current
//                 while the counter (even) and the file's identity are what
//                 they were when it was read (profile_cache.h), and a read
//                 of the file is whole when the counter was even and the
//                 same before and after it. An odd counter with the lock
//                 free is the mark of a writer that died, or could not undo
//                 a failed write, in the middle: the next process to hold
//                 the lock sets the file right and makes it even.
//   [8, 80)       the pending write: what a writer is about to do to the
//                 file in place (see write_record.h), recorded before it
//                 makes the write and cleared once it is made, 8 bytes
//                 each:
//                   [8, 16)   its kind, with this layout's mark ("rec2")
//                             in the upper half; 0: none
//                   [16, 24)  the offset of the write
//                   [24, 32)  the length of the new bytes
//                   [32, 40)  the hash (fnv1a_64) of the new bytes
//                   [40, 48)  the length of the old bytes
//                   [48, 56)  the device of the file written
//                   [56, 64)  its inode
//                   [64, 72)  its size before the write
//                   [72, 80)  the checksum: fnv1a_64 of [8, 72) and the
//                             old bytes (the new ones have their hash)
//                 kind is stored last when recording and cleared alone,
//                 so that a record that says something is whole.
//   [80, 128)     unused, zero.
//   [128, 8064)   the old bytes of an overwrite or a replaced tail, then
//                 the new bytes of the write, when both fit (those of an
//                 overwrite in place always do: OLD_BYTES_IN_STATE); else
//                 both go, in that order, to the file's saved file,
//                 <name>.saved beside the lock file, made for the write and
//                 removed once the record is cleared.
//
// A record is played back only when it holds together: its mark, its
// checksum and its new bytes' hash right, its sizes those of its kind and
// within a file's reach, its bytes within the state's room or its saved
// file of their very length. Any other is dropped, the file left as it
// is, so that a damaged or forged record can neither cut nor overwrite the
// file, nor make a call allocate what its lengths say. The layout before
// this one kept the same four words at [16, 48), a kind without the mark
// at [8, 16) and the old bytes alone at [64, 8064): its records carry no
// identity, new bytes or checksum, so that nothing tells whether the file
// still holds what their write left; one found is dropped the same way.
// (A process of that layout takes one of these for a write of a kind it
// does not know, and drops it too.)
//
// The state is written through the mapping: recording, clearing and
// moving the counter take no system call, so an append or an overwrite
// stays one pwrite (beside the statx that finds the file's identity for
// the record). A lock file that is not whole (cut, or damaged by another
// program) is replaced by a new one; one cut while it is mapped faults
// into this process's own copy instead of ending it (damaged()).
//
// One older layout is still read: a 4 KiB file named with ".lock"
// (old_lock_file_name) and taken with flock, which write_record.h removes
// with any record of a write under way that it holds, unplayed, as above
// (take_over_old_lock).
#ifndef INIREG_COMPAT_PROFILE_LOCK_FILE_H
#define INIREG_COMPAT_PROFILE_LOCK_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace compat {
namespace os {
class SharedLock;
}  // namespace os

namespace profile {

// The lock file's name for the profile file at rel (relative to drive_c):
// rel in small letters, with every byte but letters, digits, '.', '-' and
// '_' written as %XX, and ".mutex". A name too long for a folder entry is
// cut and ends in a hash of rel.
std::string lock_file_name(const std::string &rel);

// The lock file's name for a profile file that has more names than one
// (hard links): named after the file itself, device and inode, so that
// every name of it takes one lock. Upper-case letters never come out of
// lock_file_name, so that no path's lock can have this name.
std::string linked_lock_file_name(dev_t dev, ino_t ino);

// The name of the file that holds old bytes too many for the lock file
// whose name is lock_name.
std::string saved_file_name(const std::string &lock_name);

// The name of a lock file of the 4 KiB ".lock" layout: rel as spelled on
// disk, escaped as above, and ".lock".
std::string old_lock_file_name(const std::string &rel);

struct PendingWrite;  // write_record.h

// The bytes of state in a lock file; the room in it for a record's old and
// new bytes; and the longest overwrite in place whose old and new bytes
// both fit there.
const size_t LOCK_STATE_SIZE = 8064;
const size_t RECORD_BYTES_IN_STATE = LOCK_STATE_SIZE - 128;
const size_t OLD_BYTES_IN_STATE = RECORD_BYTES_IN_STATE / 2;

class ProfileLock {
public:
    // The lock file at path, and its saved file at saved_path.
    ProfileLock(std::string path, std::string saved_path);
    ~ProfileLock();
    ProfileLock(const ProfileLock &) = delete;
    ProfileLock &operator=(const ProfileLock &) = delete;

    // The lock file's path.
    const std::string &path() const { return path_; }

    // Close the lock file (it must not be held) and stand for the lock
    // file at path, with its saved file at saved_path, from now on.
    void retarget(std::string path, std::string saved_path);

    // Open the lock file and map it; with create, make it (and its folder)
    // when there is none. One that is not whole is
    // replaced. Returns 0; ENOENT when there is none and create is not
    // set; else the errno of opening or making it (shared_lock.h).
    int open(bool create);

    bool is_open() const { return lock_ != nullptr; }

    // True when the lock file was found cut while mapped: every value read
    // from it since is this process's own; close() it and open() again.
    bool damaged() const;

    // Unmap and close the lock file; it must not be held.
    void close();

    // The change counter, read without the lock (0 while not open).
    uint64_t counter() const;

    // Take the lock: 0 when held; else the errno of shared_lock.h's lock(),
    // or EBADF when not open. What a holder that died left half done is
    // told by the state (an odd counter, a pending write), not by this.
    int lock();

    // Release the lock, when held.
    void unlock();

    bool held() const;

    // With the lock held: move the counter to odd before a change of the
    // file, and to even once the file is whole (as it was, or as changed).
    void begin_change();
    void end_change();

    // The record of a write under way (write_record.h, where these four
    // are defined with the rest of the record).

    // True when a pending write is recorded; the lock must be held.
    bool has_pending() const;

    // Set write to the pending write recorded: kind none when there is
    // none, unverifiable when the record does not hold together (see
    // above: damaged, forged, of the layout before, or its saved file
    // missing or of another size); the lock must be held. Returns false
    // with errno set when the saved file cannot be read.
    bool pending(PendingWrite &write) const;

    // Record write as pending, before making it; the lock must be held.
    // Returns false with errno set when it cannot be recorded (then the
    // write must not be made): EINVAL when its sizes are not those of its
    // kind, else the errno of writing the saved file.
    bool record(const PendingWrite &write);
    // As record(write), with the new bytes given as fresh instead of by
    // write.new_bytes (which is not read): a write need not copy its bytes
    // into the record that describes it.
    bool record(const PendingWrite &write, std::string_view fresh);

    // Clear the pending write, once it is made or undone; the lock must be
    // held.
    void clear_pending();

private:
    // The 8-byte word at at of the state, in native byte order.
    uint64_t *state_word(size_t at) const;

    std::string path_;
    std::string saved_path_;
    std::unique_ptr<os::SharedLock> lock_;
};

// Releases a lock taken when it goes.
class Unlocker {
public:
    explicit Unlocker(ProfileLock &lock) : lock_(lock) {}
    ~Unlocker() { lock_.unlock(); }
    Unlocker(const Unlocker &) = delete;
    Unlocker &operator=(const Unlocker &) = delete;

private:
    ProfileLock &lock_;
};

}  // namespace profile
}  // namespace compat

#endif
