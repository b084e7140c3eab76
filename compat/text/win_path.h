// Windows paths of drive C, lexed into paths relative to the drive's root.
#ifndef INIREG_COMPAT_TEXT_WIN_PATH_H
#define INIREG_COMPAT_TEXT_WIN_PATH_H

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

}  // namespace compat

#endif
