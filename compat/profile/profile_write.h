// Writing an entry into a profile file, or deleting a key or a section.
//
// A write changes the file in one of three ways: a new entry at the end is
// appended with one pwrite (cut back to the old size when it fails); a text
// replaced by one of the same length within one page is overwritten in
// place (put back when it fails); anything else writes the whole new content
// to a temporary file in the same folder and renames it over the file. None
// of them can leave a file that is cut short or a text half-written, even
// when the process is killed in the middle: at worst, for the call that never
// returned, a new line at the end (or a new file) is there in part, or a
// temporary file is left beside the file.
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

}  // namespace profile
}  // namespace compat

#endif
