// The record of a write made in place in a profile file: what a writer is
// about to do to the file (an append, an overwrite, a replaced tail), kept
// in the file's lock file (lock_file.h) from before the write until it is
// made, so that a writer that dies in the middle leaves enough for the next
// holder of the lock to undo what part of it reached the file. Making the
// record, the writes it covers, clearing it and playing it back are all
// here, as a journal's writing and its playback go together.
//
// Playing back a record undoes its write only on the very file and state
// it was made on: the file the record names (device and inode), of a size
// that the write passes through, each byte at the write's place the old
// one or the new one there, and some of each (all new: the write is whole;
// all old: it never began). A file that is not so (another program changed
// it since, or saved a new one in its place) is left as it is, and so is
// one whose record cannot be trusted (damaged, forged, of the layout
// before: see lock_file.h); either way the record is dropped. So playback
// writes only over bytes that the killed write left.
#ifndef INIREG_COMPAT_PROFILE_WRITE_RECORD_H
#define INIREG_COMPAT_PROFILE_WRITE_RECORD_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/file_identity.h"
#include "profile/lock_file.h"
#include "text/file_encoding.h"

namespace compat {
namespace profile {

struct ProfileFile;

// A write made in place in a profile file, recorded in its lock file while
// it is under way.
struct PendingWrite {
    enum Kind : uint64_t {
        none = 0,
        append = 1,     // length bytes added at offset, the file's size before (0: a new file)
        overwrite = 2,  // length bytes at offset replaced by as many (old_bytes before)
        replace_tail = 3,  // the bytes from offset to the end (old_bytes) replaced by length bytes
        unverifiable = 4,  // a record that cannot be trusted (lock_file.h): dropped, the file left as it is
    };
    uint64_t kind = none;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t hash = 0;      // fnv1a_64 of the new bytes
    uint64_t dev = 0;       // the file written: its device and inode
    uint64_t ino = 0;
    uint64_t size = 0;      // its size before the write
    std::string old_bytes;  // overwrite, replace_tail: the bytes replaced
    std::string new_bytes;  // the bytes written
};

// The record of a write of bytes at offset in the file whose identity is
// file (device, inode and size: os::identity_without_times), made before
// it (its old bytes are the caller's to add).
PendingWrite pending_write(PendingWrite::Kind kind, size_t offset, const std::string &bytes,
                           const os::FileIdentity &file);

// The writes made in place, each recorded in lock (held) while under way,
// with the identity of the file as it is at that moment (one statx, which
// asks for no times).

// Append bytes at the end of the file open at fd. The bytes go to the end
// the file has at that moment, and the record says so. Returns false with
// errno set, the file cut back to that end, when it cannot.
bool append_recorded(ProfileLock &lock, int fd, const std::string &bytes);

// Overwrite the bytes at splice in place in the file open at fd, whose
// bytes were old. Returns false with errno set, the old bytes put back,
// when it cannot; EAGAIN, nothing written, when the file no longer reaches
// past the splice (another program cut it since old was read).
bool overwrite_recorded(ProfileLock &lock, int fd, const RawSplice &splice, const std::string &old);

// Write bytes as the new file at path (mode 0666 less the umask; there
// must be none), recorded once it is made as an append to it, empty.
// Returns its descriptor, or -1 with errno set and no file left.
int create_recorded(ProfileLock &lock, const std::string &path, const std::string &bytes);

// Rewrite the file open at fd, holding old, to hold content, in place from
// the first byte that changes on. Returns false with errno set when it
// cannot (the record then stays, for the next holder to play back); EAGAIN,
// nothing written, when the file is no longer of old's size (another
// program changed it since old was read).
bool rewrite_in_place_recorded(ProfileLock &lock, int fd, const std::string &old, const std::string &content);

// How a recorded write was settled.
enum class Settled {
    done,        // nothing was pending, or it is settled on disk
    copy_only,   // raw is set right, but the file cannot be here
    unreadable,  // the record cannot be read
};

// With file's lock held and raw just read from its file (open at fd, -1:
// there is none; writable: fd is open for writing), with identity: settle
// the write left under way, in raw and, when this process can, on disk
// (identity then follows): then the record is cleared and the counter made
// even.
Settled settle(ProfileFile &file, int fd, bool writable, std::string &raw, os::FileIdentity &identity);

// The one older layout read: the 4 KiB lock file named with ".lock"
// (old_lock_file_name), taken with flock. Under both locks, that one's
// flock and file's own, the old file is removed. A write it records as
// under way carries neither the file's identity nor its new bytes, so that
// nothing tells whether the file still holds what that write left: it is
// dropped with the file, the profile file left as it is.
void take_over_old_lock(ProfileFile &file);

}  // namespace profile
}  // namespace compat

#endif
