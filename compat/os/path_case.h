// Windows names match without regard to case; the files on disk have one
// spelling. This finds it.
#ifndef INIREG_COMPAT_OS_PATH_CASE_H
#define INIREG_COMPAT_OS_PATH_CASE_H

#include <string>

namespace compat {
namespace os {

/* Spell rel, a path relative to folder root as resolve_drive_c_path gives
 * it, the way the files on disk are spelled: each name that does not exist
 * as given takes the spelling of the entry of its folder that matches it
 * ignoring ASCII case (the first in byte order when several do). From the
 * first name that matches nothing on, the names stay as given, so a new
 * file keeps the spelling asked for. A folder that cannot be read counts as
 * holding no match. Returns the spelled path.
 */
std::string match_existing_case(const std::string &root, const std::string &rel);

}  // namespace os
}  // namespace compat

#endif
