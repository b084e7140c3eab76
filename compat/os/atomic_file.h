// Writing a file so that a process killed in the middle leaves either the
// old file or the new one, never a mix: new files made whole or not at all,
// and whole replacements through a temporary file and one rename; and, for
// a file that cannot be replaced so, its new content written over the old.
#ifndef INIREG_COMPAT_OS_ATOMIC_FILE_H
#define INIREG_COMPAT_OS_ATOMIC_FILE_H

#include <string>

namespace compat {
namespace os {

// Write content as the new file at path (there must be none; mode 0666
// less the umask). Returns the descriptor of the new file, open for reading
// and writing, or -1 with errno set and no file left.
int create_file(const std::string &path, const std::string &content);

// Set target to the file that a replacement of path replaces: path itself,
// or the file a symbolic link at path leads to. Returns false with errno set
// when the link leads nowhere.
bool replacement_target(const std::string &path, std::string &target);

// Replace the file at path, open at old_fd, with one holding content: a
// temporary file in the same folder, given the old one's mode and owner,
// written whole and renamed over it (over the file a symbolic link at path
// leads to). Returns the descriptor of the new file, or -1 with errno set
// and the file as it was.
int replace_file(const std::string &path, int old_fd, const std::string &content);

// The length of the bytes that old and content start with alike.
size_t common_start(const std::string &old, const std::string &content);

// Write content over the file open at fd, whose bytes are old, in place:
// the bytes from the first one that differs on are written (disk space for
// a longer file set aside first), and a shorter file is cut to its new
// size. For a file that replace_file cannot replace (its folder may not be
// written, or it is another user's and cannot be given its owner). Returns
// false with errno set, the old bytes put back, when it cannot (should that
// fail too, the file holds part of content). A process killed in the
// middle leaves a file holding the old bytes up to some point from the
// first changed byte on, and the new ones after.
bool rewrite_in_place(int fd, const std::string &old, const std::string &content);

// Remove the temporary files of replace_file for the file at target that
// processes killed in the middle left behind. The caller must make sure no
// replacement of that file is under way (the stores hold the file's writers'
// lock). One that cannot be removed is left: it harms nothing.
void remove_dead_temporaries(const std::string &target);

}  // namespace os
}  // namespace compat

#endif
