// The profile files this process has used, kept in memory, and when a kept
// copy may still serve a call.
//
// This process keeps the bytes and the parsed index of the files it used
// last, and each file open. A copy serves a call only when the file is
// shown to be as the copy holds it. The file's change counter (see
// lock_file.h) tells apart two writes of this stand-in that leave size and
// times alike; any other change shows in the file's identity (device,
// inode, size, times), but only once the system's clock has moved past the
// times the copy was checked against.
//
// The identity is looked at once per call, with one stat of the file's
// path, never of the open file: a change in place shows in its size and
// times; a file removed, replaced by a rename over it, or reached through a
// link made to lead elsewhere shows as another file or none; and so does
// one whose prefix, or a folder above it, was moved (renamed), which takes
// the open file along while the name leads elsewhere. A write then goes to
// the file that the path names, as the platform's calls, which open the
// file by its name each time, write it.
//
// The system stamps a change with a coarse clock (or a finer one) cut to
// the file system's granularity: a change made in the same tick as the one
// before it, or in the same second where the file system keeps seconds,
// may leave size and times exactly as they were. So times prove a copy
// current only when the look that found them came after the clock had
// passed them (os::times_prove). Until then the copy is "racily clean", as
// git calls such an entry of its index: it serves a call only once the file
// is read again and found to hold the copy's very bytes. That is always so
// after a write of this process, whose times are its own tick's, and a
// change that another program makes at any moment after it, in place and
// keeping the size, is seen by the next call all the same. The copy found
// so takes the times of that look, and needs no more reading once a later
// look finds the same times with the clock past them: in practice, from the
// tick after this process's last write on (from the second after, where the
// file system keeps whole seconds).
//
// In the tick in which this process's own write returned, the file's times
// can prove nothing (they are no older than that tick), so the look asks
// for none (identity_without_times): the system stamps a change of a file
// whose times were asked for since its last change with a fine time, and a
// fine stamp at every append makes the appends dearer.
//
// A file is used only when the folders it lies in, from drive_c on, and
// ini-locks, are this user's own and not writable by group or others,
// checked when a process first uses the file (see trusted_folder).
#ifndef INIREG_COMPAT_PROFILE_PROFILE_CACHE_H
#define INIREG_COMPAT_PROFILE_PROFILE_CACHE_H

#include <time.h>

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
    ProfileFile(std::string locks_folder, std::string lock_name, std::string old_lock);

    std::string name;       // the Windows path it was last named by
    std::string prefix;     // the prefix it is in
    std::string rel;        // its path below drive_c, as spelled on disk (or as given, for a new file)
    std::string path;       // the file, under drive_c
    std::string locks;      // the lock files' folder, ini-locks
    std::string lock_name;  // the lock file's name for the file's real path (lock_file_name)
    std::string old_lock;   // the lock file of the 4 KiB ".lock" layout, taken over at the first use
    ProfileLock lock;       // its lock and change counter, under ini-locks: lock_name's, or linked's
    // The lock is the one of the file with several names whose device and
    // inode these are (linked_lock_file_name), not lock_name's.
    bool linked = false;
    dev_t linked_dev = 0;
    ino_t linked_ino = 0;
    os::Fd data;           // the file, open; none open: not valid
    bool data_writable = false;  // data is open for writing too
    // The last look (see look) found something at the path: a call that
    // succeeds without a file tells it by this, with no look of its own.
    bool found = false;
    // Bytes and index are the file at counter, as it was when identity was
    // taken (identity.times false: its times were not read, as after a
    // write of this process in place).
    bool loaded = false;
    os::FileIdentity identity;
    // identity's times prove the copy current (os::times_prove): a change
    // since would show in them. Otherwise the copy serves a call only once
    // the file is found to hold its bytes (is_current).
    bool proven = false;
    struct timespec written_tick = {0, 0};  // the coarse clock after this process's last write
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
// cannot be set up, name names no file on drive C (errno ENOENT), name is
// taken from the current folder (needs_current_folder) and that lies
// outside drive_c or cannot be found (errno ENOTDIR), or a folder it lies
// in (or ini-locks) may not be trusted (errno EACCES). Kept files are found
// by the path that name resolves to, so that a name taken from the current
// folder reaches the file in the folder current at this call; it alone
// looks at the current folder, never a bare name or a path from the root.
ProfileFile *profile_file(const char *name);

// What a look at a profile file found: its identity, and the coarse clock
// read just before it, by which its times prove or do not.
struct Look {
    os::FileIdentity id;
    struct timespec tick = {0, 0};
};

// True when a copy read at identity cached with change counter
// cached_counter, its times proving it, is still the file whose identity is
// now now and whose counter is counter.
bool copy_is_current(const os::FileIdentity &cached, uint64_t cached_counter, const os::FileIdentity &now,
                     uint64_t counter);

// Set now to file's identity as it is now: one stat of its path (see
// above), and file.found to whether something is there. Returns false with
// errno set when it cannot be found out.
bool look(ProfileFile &file, Look &now);

// True when file's copy is the file whose identity is now now and whose
// counter is counter (even): copy_is_current where the copy's times prove
// it; otherwise the file, if it is still the one the copy was read from and
// of its size, is read again through file.data and must hold the copy's
// bytes, and the copy then takes now's identity (see above). Returns false
// also when that read fails.
bool is_current(ProfileFile &file, const Look &now, uint64_t counter);

// True when file's lock is the one for the file whose identity is now
// now: the file's own lock (linked_lock_file_name) when it has more names
// than one, else the lock of its path, so that every name that reaches one
// file takes one lock.
inline bool lock_fits(const ProfileFile &file, const os::FileIdentity &now)
{
    bool linked = now.exists && now.links > 1;
    return linked == file.linked && (!linked || (now.dev == file.linked_dev && now.ino == file.linked_ino));
}

// Make file's lock the one that fits now (it must not be held). The copy,
// checked against another lock's counter, is then read again.
void change_lock(ProfileFile &file, const os::FileIdentity &now);

// Make file's lock the one that fits now, when it is not (as change_lock).
inline void fit_lock(ProfileFile &file, const os::FileIdentity &now)
{
    if (!lock_fits(file, now))
        change_lock(file, now);
}

// Make sure file's lock file is open (made when missing, replaced when
// damaged). Returns 0 or an errno value.
int open_lock(ProfileFile &file);

// Take file's lock; a lock file found cut meanwhile is opened again, once.
// Returns as ProfileLock::lock.
int take_lock(ProfileFile &file);

// What load does about a change of the file that the lock file marks as
// under way (an odd counter, a pending write; lock_file.h), found while the
// lock is held: a change whose writer never finished it.
enum class Pending {
    ignore,
    settle_as_reader,  // settle it on disk when this process may, else in the copy alone
    settle_as_writer,  // settle it on disk through fd, open for writing, or fail
};

// Make file's copy the file open at fd (or no file, fd < 0): bytes, text,
// index and identity; file.counter is left to the caller, and so is keeping
// fd as file.data (one kept before is closed unless it is fd). With pending
// other than ignore, a change left under way is settled first: the part of
// a pending write that reached the file is undone (an append cut back, an
// overwrite's old bytes put back; one made whole, or not begun, kept as it
// is), the record cleared and the counter made even. Returns false with
// errno set when the file cannot be read (or decoded), or a pending write
// cannot be settled as pending asks; the copy is then marked not loaded.
bool load(ProfileFile &file, int fd, Pending pending = Pending::ignore);

// Open the profile file at path for reading (or, with write, for reading and
// writing). Returns the descriptor; -1 with errno ENOENT when there is no
// file; -1 with another errno on failure.
int open_profile(const std::string &path, bool write);

// Spell file's path as the files on disk are now spelled (a file that was
// missing may have been made since under another spelling). Returns true
// when the spelling changed.
bool respell(ProfileFile &file);

// Bring file's copy in line with the file on disk for a read: the copy is
// checked, and read again when stale, without the lock unless a change is
// under way (then under it, a change left half made settled first). A name
// that names no regular file makes no lock file. Returns false when the
// file cannot be read (or is no regular file).
bool refresh_for_read(ProfileFile &file);

}  // namespace profile
}  // namespace compat

#endif
