// The lock, change counter and pending-write record of one profile file.
#include "profile/lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/io.h"
#include "os/shared_lock.h"
#include "text/ascii.h"
#include "text/hash.h"

namespace compat {
namespace profile {

namespace {

// Where the change counter lies in the state (see lock_file.h).
const size_t COUNTER_AT = 0;

// rel escaped for a folder entry, as lock_file_name says, with suffix.
std::string escaped_name(const std::string &rel, const char *suffix)
{
    std::string name;
    // Read as unsigned char, a byte such as 0xE9 prints as %E9; a negative char would widen to
    // more digits than hex holds. '%' is itself escaped, so before any cut different paths give
    // different names: a/b becomes a%2Fb.
    for (unsigned char c : rel) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '-' || c == '_';
        if (plain) {
            name += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            name += hex;
        }
    }
    // The hash covers the whole of rel, so long paths that share their first 180 escaped bytes
    // still get names of their own.
    if (name.size() > 200)
        name = name.substr(0, 180) + "~" + fnv1a_64_hex(rel);
    return name + suffix;
}

}  // namespace

std::string lock_file_name(const std::string &rel)
{
    return escaped_name(ascii_lower(rel), ".mutex");
}

std::string linked_lock_file_name(dev_t dev, ino_t ino)
{
    char name[64];
    snprintf(name, sizeof name, "LINKED-%llx-%llx.mutex", static_cast<unsigned long long>(dev),
             static_cast<unsigned long long>(ino));
    return name;
}

std::string saved_file_name(const std::string &lock_name)
{
    // Only the last extension goes: a.ini.mutex gives a.ini.saved.
    size_t dot = lock_name.rfind('.');
    return lock_name.substr(0, dot) + ".saved";
}

std::string old_lock_file_name(const std::string &rel)
{
    return escaped_name(rel, ".lock");
}

ProfileLock::ProfileLock(std::string path, std::string saved_path)
    : path_(std::move(path)), saved_path_(std::move(saved_path))
{
}

// Defined here because deleting lock_ needs the whole of os::SharedLock, which the header only
// declares.
ProfileLock::~ProfileLock() = default;

void ProfileLock::retarget(std::string path, std::string saved_path)
{
    // A lock left open would still be the old path's, and is_open() would hide that.
    close();
    path_ = std::move(path);
    saved_path_ = std::move(saved_path);
}

int ProfileLock::open(bool create)
{
    close();
    unsigned flags = os::SHARED_LOCK_REPLACE_DAMAGED | (create ? os::SHARED_LOCK_CREATE : 0u);
    int err = os::SharedLock::open(path_, flags, 0600, LOCK_STATE_SIZE, lock_);
    if (err == ENOENT && create) {
        // The lock files' folder is the stand-in's own: made again when missing.
        int made = os::make_folder(os::parent_folder(path_), 0700);
        // EEXIST means the folder appeared in the meantime, so the second try goes ahead.
        if (made != 0 && made != EEXIST)
            return made;
        err = os::SharedLock::open(path_, flags, 0600, LOCK_STATE_SIZE, lock_);
    }
    return err;
}

bool ProfileLock::damaged() const
{
    return lock_ && lock_->damaged();
}

void ProfileLock::close()
{
    lock_.reset();
}

uint64_t ProfileLock::counter() const
{
    if (!lock_)
        return 0;
    return __atomic_load_n(state_word(COUNTER_AT), __ATOMIC_SEQ_CST);
}

int ProfileLock::lock()
{
    return lock_ ? lock_->lock() : EBADF;
}

void ProfileLock::unlock()
{
    if (lock_)
        lock_->unlock();
}

uint64_t *ProfileLock::state_word(size_t at) const
{
    // lock_ is not tested here, so callers must have the lock file open.
    return reinterpret_cast<uint64_t *>(lock_->state() + at);
}

bool ProfileLock::held() const
{
    return lock_ && lock_->held();
}

void ProfileLock::begin_change()
{
    uint64_t *counter = state_word(COUNTER_AT);
    uint64_t value = __atomic_load_n(counter, __ATOMIC_RELAXED);
    // An odd counter stays as it is: one more would make it even and mark a half-changed file as
    // whole. So 6 becomes 7, and 7 stays 7.
    if (value % 2 == 0)
        __atomic_store_n(counter, value + 1, __ATOMIC_SEQ_CST);
}

void ProfileLock::end_change()
{
    uint64_t *counter = state_word(COUNTER_AT);
    uint64_t value = __atomic_load_n(counter, __ATOMIC_RELAXED);
    // Goes on from 7 to 8, not back to 6, so that a reader who copied the file at 6 sees the
    // change. An even counter is left alone.
    if (value % 2 == 1)
        __atomic_store_n(counter, value + 1, __ATOMIC_SEQ_CST);
}

}  // namespace profile
}  // namespace compat
