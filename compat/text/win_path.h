// Windows paths of drive C, lexed into paths relative to the drive's root.
#ifndef INIREG_COMPAT_TEXT_WIN_PATH_H
#define INIREG_COMPAT_TEXT_WIN_PATH_H

#include <string>

namespace compat {

/* True when the Windows path path names its file from the process's current
 * folder, as resolve_drive_c_path takes it: a path with a folder part but no
 * drive (".\\test.ini", "./test.ini", "sub\\test.ini", "..\\x\\test.ini"),
 * or with a drive but no separator after it ("c:test.ini"). A bare name
 * ("test.ini"), a path from a drive's root and a UNC or device path need no
 * current folder; nor does NULL or "". Looks at path alone.
 */
bool needs_current_folder(const char *path);

/* Resolve the Windows path path to the file it names on drive C, as a path
 * relative to the drive's root: "c:\\windows\\test.ini" gives
 * "windows/test.ini". The path is resolved lexically, without looking at any
 * file:
 *
 *   - '\' and '/' both separate names; repeated separators count as one;
 *   - "c:\..." or "C:/..." is a path from the drive's root; "\..." is too
 *     (C is the only drive, so it is the current one);
 *   - a bare name, without a drive or a separator ("test.ini"), is in
 *     c:\windows, as the platform looks for a profile file named so;
 *   - a path that needs_current_folder ("sub\\test.ini", ".\\test.ini",
 *     "c:test.ini") is relative to current, the current folder of drive C
 *     as a path below the drive's root ("" for the root itself, else names
 *     joined by '/', as this function gives them); no other path uses it;
 *   - "." names are dropped; ".." removes the name before it, one of
 *     current's included.
 *
 * Returns true and sets out. Returns false, with out unchanged, when path is
 * NULL or empty; names another drive; is a UNC or device path ("\\\\server\\share",
 * "\\\\?\\...", "\\\\.\\..."); climbs above the drive's root with ".."; holds a
 * character that Windows does not allow in names (< > : " | ? * or a control
 * character); or does not end in a file name (it ends in a separator, ".", ".."
 * or names the drive's root).
 */
bool resolve_drive_c_path(const char *path, const std::string &current, std::string &out);

}  // namespace compat

#endif
