// The profile files this process has used, kept in memory, and when a kept
// copy may still serve a call.
//
// This process keeps the bytes and the parsed index of the files it used
// last. A copy serves a call as long as the file's change counter (see
// lock_file.h) and the file's identity (device, inode, size, times) are
// what they were when it was read. The counter tells apart two writes of
// this stand-in that leave size and times alike; an append always leaves
// the file larger than it was; any other change shows in the identity.
#ifndef INIREG_COMPAT_PROFILE_PROFILE_CACHE_H
#define INIREG_COMPAT_PROFILE_PROFILE_CACHE_H

#include <cstdint>
#include <string>

#include "os/file_identity.h"
#include "os/io.h"
#include "profile/lock_file.h"
#include "text/file_encoding.h"
#include "text/ini_text.h"

namespace compat {
namespace profile {

// A profile file as this process last read or wrote it.
struct ProfileFile {
    explicit ProfileFile(std::string lock_path) : lock(std::move(lock_path)) {}

    std::string name;    // the Windows path it was last named by
    std::string prefix;  // the prefix it is in
    std::string path;    // the file, under drive_c
    ProfileLock lock;    // its lock and change counter, under ini-locks
    os::Fd data;         // the file at identity, for reading and writing; none open: not valid
    bool loaded = false;  // bytes and index are the file at identity and counter
    os::FileIdentity identity;
    uint64_t counter = 0;
    std::string bytes;  // the file's text as ANSI bytes: for a file of bytes, the file itself
    EncodedFile text;   // an encoded file's bytes, and where its text lies in them
    IniIndex index;     // of bytes
};

// The file's bytes as file's copy holds them.
inline const std::string &raw_bytes(const ProfileFile &file)
{
    return file.text.encoding == FileEncoding::bytes ? file.bytes : file.text.raw;
}

// The kept file for the Windows path name, added when new (the least
// recently used one goes when too many are kept); NULL when the prefix
// cannot be set up or name names no file on drive C.
ProfileFile *profile_file(const char *name);

// True when a copy read at identity cached with change counter
// cached_counter is still the file whose identity is now now and whose
// counter is counter.
bool copy_is_current(const os::FileIdentity &cached, uint64_t cached_counter, const os::FileIdentity &now,
                     uint64_t counter);

// What load does about a write in place that the lock file records as
// under way (lock_file.h), found while a lock is held: a write whose writer
// never finished it.
enum class Pending {
    ignore,
    settle_as_reader,  // settle it on disk when this process may, else in the copy alone
    settle_as_writer,  // settle it on disk through fd, open for writing, or fail
};

// Make file's copy the file open at fd (or no file, fd < 0): bytes, text,
// index and identity; file.counter is left to the caller, and so is keeping
// fd as file.data (one kept before is closed unless it is fd). With pending
// other than ignore, a pending write is settled first: the part of it that
// reached the file is undone (an append cut back, an overwrite's old bytes
// put back; one made whole, or not begun, kept as it is) and the record
// cleared. Returns false with errno set when the file cannot be read (or
// decoded), or a pending write cannot be settled as pending asks; the copy
// is then marked not loaded.
bool load(ProfileFile &file, int fd, Pending pending = Pending::ignore);

// Open the profile file at path for reading (or, with write, for reading and
// writing). Returns the descriptor; -1 with errno ENOENT when there is no
// file; -1 with another errno on failure.
int open_profile(const std::string &path, bool write);

// Bring file's copy in line with the file on disk for a read: the copy is
// checked, and read again under the shared lock when stale (a write left
// pending settled first). Returns false when the file cannot be read.
bool refresh_for_read(ProfileFile &file);

}  // namespace profile
}  // namespace compat

#endif
