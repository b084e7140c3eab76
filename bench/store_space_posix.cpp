// The store space on POSIX systems: a temporary prefix for the stand-in.
#include "store_space.h"

#include <windows.h>

#include <cerrno>
#include <cstring>

#include "scratch.h"

namespace bench {

StoreSpace::StoreSpace() : folder_(make_scratch_folder("inireg-bench"))
{
    if (folder_.empty()) {
        error_ = std::string("cannot make a temporary folder: ") + strerror(errno);
        return;
    }
    // The empty folder is the prefix: the stand-in sets it up on first use.
    prefix_ = std::make_unique<PrefixSetting>(folder_);
    if (!prefix_->ok())
        error_ = "cannot set INIREG_PREFIX";
}

StoreSpace::~StoreSpace()
{
    prefix_.reset();
    remove_tree(folder_);
}
std::string StoreSpace::profile_file_path(const char *name)
{
    // One entry in a file of its own makes the stand-in set the prefix up.
    if (!WritePrivateProfileStringA("space", "ready", "1", "c:\\windows\\space.ini")) {
        error_ = "cannot set up the prefix (WritePrivateProfileStringA failed)";
        return "";
    }
    return folder_ + "/drive_c/windows/" + name;
}

}  // namespace bench
