// The per-user prefix folder that holds drive C and the registry.
#ifndef INIREG_COMPAT_OS_PREFIX_H
#define INIREG_COMPAT_OS_PREFIX_H

#include <string>

namespace compat {
namespace os {

// The prefix path as configured now: $INIREG_PREFIX when set and not empty,
// else $XDG_DATA_HOME/inireg when that is an absolute path, else
// $HOME/.local/share/inireg (the passwd entry's home when HOME is unset).
// Empty when no home folder can be found.
std::string prefix_path();

// The prefix path, set up first when its folder is missing or empty: a new
// folder (mode 0700) holding drive_c/windows takes its place in one rename,
// so that concurrent first uses see either no prefix or a complete one. A
// folder that holds drive_c, registry or ini-locks is a prefix and is used
// as it is. Returns 0 and sets out, or returns an errno value:
//   EACCES   the folder is not this user's own (see trusted_folder), or it
//            holds other things and is no prefix (it is left untouched);
//   ENOENT   no home folder to put the prefix in;
//   ENOTDIR  a file stands where the prefix should be;
//   another  from setting it up (EACCES, ENOSPC, ...).
// What the set-up of processes killed in the middle left beside the prefix
// is removed by the next set-up.
int ready_prefix(std::string &out);

// As ready_prefix, but out is set to the path kept here, without a copy;
// it holds until the next call of either.
int ready_prefix(const std::string *&out);

// A folder that a process builds beside others and then moves into place
// is named for it: stem, the process's id, '-' and six characters that
// mkdtemp(3) fills in. This is the template for one in parent.
std::string pid_tagged_folder(const std::string &parent, const char *stem);

// Remove, through remove (which ignores failures), every folder in parent
// named as pid_tagged_folder names them for stem whose process no longer
// runs: what a process killed before its move left.
void remove_dead_folders(const std::string &parent, const char *stem, void (*remove)(const std::string &path));

// Whether the folder at path may be trusted with this user's data: it is a
// folder owned by the process's effective user and not writable by its
// group or others, so that no other user can have put a file or a link in
// it. Returns 0, EACCES when it is not, or the errno of looking at it
// (ENOENT when missing, ENOTDIR when not a folder).
int trusted_folder(const std::string &path);

// Whether the way from the folder root to the file root/rel may be trusted:
// every folder on it below root (a symbolic link on the way judged by the
// folder it leads to) is trusted_folder, up to the first name that does
// not exist. Sets through_link when a name on the way, the file's own
// included, is a symbolic link. Returns 0, EACCES when a folder may not be
// trusted, or the errno of looking at one. [one lstat per name, a stat
// per link]
int trusted_way(const std::string &root, const std::string &rel, bool &through_link);

}  // namespace os
}  // namespace compat

#endif
