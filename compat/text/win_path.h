// Windows paths of drive C, mapped onto paths inside the prefix's drive_c.
#ifndef INIREG_COMPAT_WIN_PATH_H
#define INIREG_COMPAT_WIN_PATH_H

#include <string>

namespace compat {

/* Resolve the Windows path path to the file it names on drive C, as a path
 * relative to the drive's root: "c:\\windows\\test.ini" gives
 * "windows/test.ini". The path is resolved lexically, without looking at any
 * file:
 *
 *   - '\' and '/' both separate names; repeated separators count as one;
 *   - "c:\..." or "C:/..." is a path from the drive's root; "\..." is too
 *     (C is the only drive, so it is the current one);
 *   - a path without a drive ("test.ini", "sub\\test.ini") or with a drive but
 *     no separator after it ("c:test.ini") is relative to c:\windows;
 *   - "." names are dropped; ".." removes the name before it.
 *
 * Returns true and sets out. Returns false, with out unchanged, when path is
 * NULL or empty; names another drive; is a UNC or device path ("\\\\server\\share",
 * "\\\\?\\...", "\\\\.\\..."); climbs above the drive's root with ".."; holds a
 * character that Windows does not allow in names (< > : " | ? * or a control
 * character); or does not end in a file name (it ends in a separator, ".", ".."
 * or names the drive's root).
 */
bool resolve_drive_c_path(const char *path, std::string &out);

/* Spell rel, a path relative to folder root as resolve_drive_c_path gives
 * it, the way the files on disk are spelled, since Windows names match
 * without regard to case: each name that does not exist as given takes the
 * spelling of the entry of its folder that matches it ignoring ASCII case
 * (the first in byte order when several do). From the first name that
 * matches nothing on, the names stay as given, so a new file keeps the
 * spelling asked for. Unlike resolve_drive_c_path this looks at the folders;
 * one that cannot be read counts as holding no match. Returns the spelled
 * path.
 */
std::string match_existing_case(const std::string &root, const std::string &rel);

}  // namespace compat

#endif
