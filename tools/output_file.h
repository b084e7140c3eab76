// The file that inireg-reg export writes, made so that no other user can
// steer the write: run by root, the tool must not replace or create a file
// of its choosing through a symbolic link or a folder that somebody else
// arranged.
//
// FILE's folder is opened one name at a time, and everything after that
// happens in the folder so opened, so that a name on the way changed
// meanwhile cannot move the write elsewhere. A symbolic link on the way is
// followed only when no other user can have put it there or swapped it:
// the folder that holds it may be written by no other user, or it is a
// sticky folder of the caller's or root's and the link is the caller's or
// root's. FILE itself is refused when it is a symbolic link, anything but
// a regular file, or another user's file; and when its folder is another
// user's (root's counts as the caller's own: root may change anything
// anyway) or may be written by other users, but for a sticky folder, as
// /tmp, where nobody else may remove or rename the caller's files.
//
// The content goes into a new temporary file in that folder (O_CREAT |
// O_EXCL | O_NOFOLLOW), written whole and synced, then renamed onto FILE:
// a process killed at any point leaves the old file whole, or no new file.
#ifndef INIREG_TOOLS_OUTPUT_FILE_H
#define INIREG_TOOLS_OUTPUT_FILE_H

#include <sys/stat.h>

#include <string>

#include "os/io.h"

namespace inireg_reg {

// FILE as found before anything is written.
struct OutputFile {
    compat::os::Fd folder;  // its folder, opened name by name (O_PATH)
    std::string name;       // its name there
    bool exists = false;
    struct stat old {};     // what stands there, when it exists (not followed)
};

// Open the folder of path and look at what stands at path, as the header
// says. Returns "" with out filled, or why nothing may be written at path,
// a reason to follow "cannot write PATH: " (an errno's text when a name
// cannot be looked at).
std::string find_output(const std::string &path, OutputFile &out);

// Write bytes as out's file through a temporary file renamed onto it: an
// existing file's mode and group go to the new one, a new file gets 0666
// less the umask, as any new file of the caller's. A name that was free
// when found is never taken from what appeared there meanwhile (EEXIST).
// Returns 0; or an errno value, with the folder as it was, or with
// written_unsynced set when the new file is in place but its folder could
// not be synced to the disk.
int write_output(const OutputFile &out, const std::string &bytes, bool &written_unsynced);

}  // namespace inireg_reg

#endif
