// Writing an entry into a profile file, or deleting a key or a section.
//
// A write changes the file in one of three ways: a new entry at the end is
// appended with one pwrite (a new file is written so too); a text replaced
// by one of the same length is overwritten in place with one pwrite, when
// its old bytes fit in the lock file's record (OLD_BYTES_IN_STATE); and
// anything else writes the whole new content to a temporary file in the
// same folder and renames it over the file (a file with more names than
// one is written again in place instead, so that its names stay one file).
// An append or an overwrite that fails is undone (cut back, the old text
// put back).
//
// Each append and overwrite is recorded in the lock file before it is made
// and the record cleared after (lock_file.h; through memory, no system call
// more). A writer killed in the middle leaves its record, and the next
// process to hold the lock, writer or reader, undoes what part of the write
// reached the file before it uses it: cuts an append back to the old size
// (or keeps it when the whole of it is there), puts an overwrite's old text
// back. A reader that may not write the file sets its copy right instead
// and leaves the record for a writer. So no call that can open the lock
// file ever sees a line cut short or a text that nobody wrote: at worst, for
// the call that never returned, a new file is left empty, or a temporary
// file beside the file, which the next writer removes.
//
// (A pwrite inside one page is not torn by a signal: the kernel copies a
// page as one step once the bytes to copy are in memory. One that crosses
// a page can be cut between the pages by a kill; the record covers that,
// and bytes evicted between that check and the copy.)
#ifndef INIREG_COMPAT_PROFILE_PROFILE_WRITE_H
#define INIREG_COMPAT_PROFILE_PROFILE_WRITE_H

#include "profile/profile_cache.h"

namespace compat {
namespace profile {

// Store text under key in section of file (text NULL: delete the key; key
// NULL: delete the section), as WritePrivateProfileStringA does; the names
// and text must have passed ini_writable. Takes the file's exclusive lock
// for the time of the write. Returns false, with the file as it was, on
// failure.
bool write_entry(ProfileFile &file, const char *section, const char *key, const char *text);

// For the tests: when set, called by write_entry once it has looked at the
// file and before it takes the lock, so that a test can make another write
// come in between, as a process running at the same time might.
extern void (*before_write_lock)();

}  // namespace profile
}  // namespace compat

#endif
