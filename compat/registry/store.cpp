// The registry store: keys and values over one LMDB table, laid out as
// text/registry_record.h describes.
//
// One table rather than one per kind: the root of a named table is itself
// an entry of the unnamed one, so each change to a named table rewrites one
// more page; that page is an eighth of what a set costs.
//
// The file in five divisions, in this order:
//
//   1. Opening and making the store   open, create_folder, open_files,
//                                     map_store, note_files, initialize,
//                                     find_older_holders, ~Store
//   2. Faults and damage              closing_on_damage, close_after_fault,
//                                     usable, look_at_files, result
//   3. Reads and their snapshots      begin_read, end_checked_read,
//                                     checked_read, get, cursor_get
//   4. The writers' lock, growth,     lock_writers, release_writers,
//      commit and flush               adopt_map, grow, begin_write, commit,
//                                     write, flush
//   5. The key tree and its values    walk, find_key, create_key, set_value,
//                                     read_value, list_entries, put_value,
//                                     erase_key, apply
//   6. HKEY_CLASSES_ROOT's view       walk_view, find_view, create_view,
//                                     move_earlier_classes, the view's
//                                     reads, lists and changes
#include "registry/store.h"

#include <lmdb.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <utility>

#include "os/fault.h"
#include "os/file_size_signal.h"
#include "os/folder_watch.h"
#include "os/io.h"
#include "os/prefix.h"
#include "os/shared_lock.h"
#include "registry/environment.h"
#include "registry/lmdb_guarded.h"
#include "text/ascii.h"
#include "text/code_page_case.h"

namespace compat {
namespace registry {

namespace {

const char NEXT_ID_KEY[] = "mnext-id";

// The start of the names of new stores being made beside their folder
// (os/prefix.h, pid_tagged_folder): one that a killed process left is
// removed by the next process that makes a store there.
const char NEW_STORE_STEM[] = ".registry-new-";

// Remove the half-made store folder path; failures are ignored, as the
// folder is ours and holds nothing of the user's.
void remove_new_store(const std::string &path)
{
    os::remove_file(path + DATA_FILE);
    os::remove_file(path + LOCK_FILE);
    os::remove_file(path + WRITERS_FILE);
    os::remove_folder(path);
}

// True when something is at path (a broken link included).
bool exists(const std::string &path)
{
    struct stat st;
    return os::lstat_path(path, st) || errno != ENOENT;
}

// What a read of a store without LMDB's lock file returns when a writer
// committed while it read: it is made again (READ_TRIES in all).
const LONG SNAPSHOT_PASSED = -1;
const int READ_TRIES = 3;

// What initialize() returns for a store opened with LMDB's lock file that
// is of the current format: open_files() opens it again without one.
const LONG WITHOUT_LOCK_FILE = -2;

// Check path as a key of HKEY_CLASSES_ROOT's view and set classes_path to
// its path below the user's and the machine's root, where it lies
// CLASSES_DEPTH levels deeper. Returns ERROR_SUCCESS, or check_path's
// errors for either.
LONG classes_path_of(const char *path, std::string &classes_path)
{
    LONG status = check_path(path);
    if (status != ERROR_SUCCESS)
        return status;
    classes_path = CLASSES_PATH;
    if (path && *path)
        classes_path.append("\\").append(path);
    return check_path(classes_path.c_str());
}

// Check change (any kind but delete_key, which erase_key checks) as apply()
// takes it. Returns ERROR_SUCCESS, or ERROR_INVALID_PARAMETER or
// check_path's errors.
LONG check_change(const Change &change)
{
    if (change.path.find('\0') != std::string::npos)
        return ERROR_INVALID_PARAMETER;
    LONG status = check_path(change.path.c_str());
    if (status != ERROR_SUCCESS)
        return status;
    bool names_value = change.kind == Change::Kind::delete_value || change.kind == Change::Kind::set_value;
    if (names_value && (change.name.size() > MAX_NAME_SIZE || change.name.find('\0') != std::string::npos))
        return ERROR_INVALID_PARAMETER;
    if (change.kind == Change::Kind::set_value && change.data.size() > MAX_DATA_SIZE)
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

}  // namespace
// ==========================================================================
// 1. Opening and making the store
// ==========================================================================

void set_growth_step(size_t bytes)
{
    growth_step_override = bytes;
}

LONG Store::open(const std::string &folder, Access access, size_t map_size, std::unique_ptr<Store> &out)
{
    try {
        bool read_only = access == Access::read_only;
        struct stat st;
        if (!os::stat_path(folder, st)) {
            if (errno != ENOENT)
                return status_from_lmdb(errno);
            if (read_only)
                return ERROR_FILE_NOT_FOUND;
            std::unique_ptr<Store> made;
            LONG status = create_folder(folder, map_size, made);
            if (status != ERROR_SUCCESS || made) {
                if (made)
                    out = std::move(made);
                return status;
            }
            // Another process put its new store there first: opened below.
        } else if (!S_ISDIR(st.st_mode)) {
            return ERROR_REGISTRY_CORRUPT;
        } else if (!read_only) {
            // A folder that another user could have put files or links in
            // (another's, or open to others' writes) is not written: LMDB
            // would follow a data file linked to any file of this user's.
            int trust = os::trusted_folder(folder);
            if (trust == EACCES)
                return ERROR_ACCESS_DENIED;
            if (trust != 0)
                return status_from_lmdb(trust);
        }

        std::string data = folder + DATA_FILE;
        if (os::stat_path(data, st)) {
            if (!S_ISREG(st.st_mode))
                return ERROR_REGISTRY_CORRUPT;
            if (st.st_size > 0) {
                // Without a writers' lock file and without LMDB's, no
                // writer of any build has been at work: the format entry
                // may be read without a reader's slot, so that a store of
                // another kind is refused before anything is made for it.
                // (A writer of an older build has LMDB's lock file, and no
                // writers' lock file, while it commits.) A lock file made
                // meanwhile leaves that to the checks made once the store
                // is open.
                auto unlocked = [&folder] { return !exists(folder + WRITERS_FILE) && !exists(folder + LOCK_FILE); };
                Format format = Format::none;
                LONG format_status = ERROR_SUCCESS;
                LONG probed = probe_store(folder, !read_only, unlocked(), format, format_status);
                if (probed != ERROR_SUCCESS)
                    return probed;
                if (format_status != ERROR_SUCCESS && unlocked())
                    return format_status;
            } else if (read_only) {
                return ERROR_FILE_NOT_FOUND;
            }
        } else if (errno != ENOENT) {
            return status_from_lmdb(errno);
        } else if (read_only) {
            return ERROR_FILE_NOT_FOUND;
        }

        std::unique_ptr<Store> store(new Store);
        store->set_folder(folder);
        store->parent_folder_ = os::parent_folder(folder);
        store->read_only_ = read_only;
        store->map_limit_ = map_size;
        Store *opening = store.get();
        LONG opened = store->closing_on_damage([opening, map_size]() -> LONG { return opening->open_files(map_size); });
        if (opened != ERROR_SUCCESS)
            return opened;
        out = std::move(store);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Make a new, empty store for folder, which is missing: it is made in a
// folder beside it and moved into place in one rename, so that other
// processes find either no store or a whole one; the open store moves with
// its folder. The folders of new stores that killed processes left there
// are removed first. Sets out to it, or leaves out empty when another
// process put its store there first. Returns a Win32 result.
LONG Store::create_folder(const std::string &folder, size_t map_size, std::unique_ptr<Store> &out)
{
    std::string parent = os::parent_folder(folder);
    os::remove_dead_folders(parent, NEW_STORE_STEM, remove_new_store);
    std::string made = os::pid_tagged_folder(parent, NEW_STORE_STEM);
    if (!mkdtemp(&made[0]))
        return status_from_lmdb(errno);
    std::unique_ptr<Store> store(new Store);
    store->set_folder(made);
    store->parent_folder_ = parent;
    store->map_limit_ = map_size;
    Store *opening = store.get();
    LONG status = store->closing_on_damage([opening, map_size]() -> LONG { return opening->open_files(map_size); });
    int err = 0;
    if (status == ERROR_SUCCESS && !os::rename_path(made, folder)) {
        err = errno;
        // ENOTEMPTY or EEXIST: another process was first, which is fine.
        status = (err != ENOTEMPTY && err != EEXIST) || !os::is_folder(folder) ? status_from_lmdb(err) : ERROR_SUCCESS;
    }
    if (status != ERROR_SUCCESS || err != 0) {
        // Nothing of it is to reach the disk.
        store->unsynced_ = false;
        store.reset();
        remove_new_store(made);
        return status;
    }
    // The first flush makes the new files and folder durable.
    store->set_folder(folder);
    store->unsynced_ = true;
    out = std::move(store);
    return ERROR_SUCCESS;
}

// Open the writers' lock and the LMDB environment of the store in folder_,
// and get it ready (initialize). map_size is the map of a writer of a store
// kept with LMDB's lock file (map_store).
// The writers' lock is held from the moment LMDB's lock file is looked for
// until the store is ready, so that no other process of this build opens,
// marks or brings to the current format the store in between. Returns a
// Win32 result.
LONG Store::open_files(size_t map_size)
{
    int err = os::SharedLock::open(writers_path_, !read_only_, 0600, writers_);
    // A reader that may not write the lock file takes it shared: that keeps
    // it apart from writers, which take it exclusive around every change.
    if (read_only_ && (err == EACCES || err == EPERM || err == EROFS))
        err = os::SharedLock::open_shared_reader(writers_path_, writers_);
    // One that finds none (a store of an older format) reads without it:
    // no writer of the current format is at work.
    if (err != 0 && !(read_only_ && err == ENOENT))
        return status_from_lmdb(err);
    struct Held {
        Store *store;
        ~Held() { store->release_writers(); }
    } held{this};
    LONG locked = lock_writers(read_only_);
    if (locked != ERROR_SUCCESS)
        return locked;
    // A store of the current format has no LMDB lock file. One that has one
    // is of an older format (or was opened by a process of an older build,
    // which made it and then refused the store): it is opened with it, for
    // the processes of older builds that may have the store open and rely on
    // it, and opened again without it once it is found to be of the current
    // format or brought to it. A reader that may not write it, or finds
    // none, reads without it rather than fail or make one (lockless_).
    lockless_ = !exists(lock_path_);
    if (!lockless_ && read_only_ && faccessat(AT_FDCWD, lock_path_.c_str(), W_OK, AT_EACCESS) != 0) {
        if (errno != ENOENT && errno != EACCES && errno != EPERM && errno != EROFS)
            return status_from_lmdb(errno);
        lockless_ = true;
    }
    LONG status = map_store(map_size);
    if (status != WITHOUT_LOCK_FILE)
        return status;
    // Closed with its reader slot given back, and opened again. LMDB's lock
    // file then goes, under the writers' lock, which every opener of a store
    // holding one takes first: no process of this build finds it again. A
    // store found damaged keeps it, as it keeps every other byte.
    int closed = inireg_txn_abort(reader_);
    // One that faults is kept, as the environment is (close_after_fault).
    if (closed != MDB_SUCCESS)
        abandon_transaction(reader_);
    reader_ = nullptr;
    if (closed == MDB_SUCCESS)
        closed = inireg_env_close(env_);
    if (closed != MDB_SUCCESS) {
        torn_ = true;
        return result(closed);
    }
    env_ = nullptr;
    lockless_ = true;
    status = map_store(map_size);
    if (status == ERROR_SUCCESS && !read_only_ && !os::remove_file(lock_path_) && errno != ENOENT)
        return status_from_lmdb(errno);
    return status;
}

// Open the LMDB environment of the store (without LMDB's lock file when
// lockless_), under the writers' lock, and get it ready (initialize).
// Returns a Win32 result, or WITHOUT_LOCK_FILE from initialize().
LONG Store::map_store(size_t map_size)
{
    // A writer maps the data file as it is now, taken under the lock: LMDB
    // sets the file to the map's size. A missing or empty one gets the two
    // pages of a new environment's headers, and grows at the first write.
    // A reader maps the file as it is now too, rounded up to pages, and
    // maps more when a read finds that the file has grown (adopt_map). So
    // neither needs more of the address space than the file takes.
    // A writer of a store kept with LMDB's lock file is the exception:
    // processes of older builds may write the file with plain writes
    // meanwhile, which no map that LMDB sizes the file to may cut short,
    // so it is mapped as a plain writer maps it, map_size bytes
    // (DEFAULT_MAP_SIZE for the registry calls). Such a store needs that
    // much of the address space to be written: under a lower limit
    // (RLIMIT_AS) LMDB cannot map it, and the open fails with
    // ERROR_NOT_ENOUGH_MEMORY.
    size_t map = map_size;
    bool writable_map = !read_only_ && lockless_;
    if (writable_map || read_only_) {
        struct stat st;
        bool found = os::stat_path(data_path_, st);
        if (!found && (read_only_ || errno != ENOENT))
            return status_from_lmdb(errno);
        size_t size = found ? static_cast<size_t>(st.st_size) : 0;
        size_t headers = 2 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
        if (read_only_)
            map = read_map_size(size);
        else
            map = size < headers ? headers : size;
    }
    unsigned int flags = MDB_NOTLS | (read_only_ ? MDB_RDONLY : MDB_NOSYNC);
    if (writable_map)
        flags |= MDB_WRITEMAP;
    if (lockless_)
        flags |= MDB_NOLOCK;
    int rc = open_environment(folder_, flags, map, env_);
    MDB_envinfo info;
    if (rc == MDB_SUCCESS)
        rc = inireg_env_info(env_, &info);
    if (rc != MDB_SUCCESS)
        return result(rc);
    map_size_ = info.me_mapsize;
    note_files();
    return initialize();
}

// Use folder for the store, and the paths of its files in it.
void Store::set_folder(const std::string &folder)
{
    folder_ = folder;
    data_path_ = folder + DATA_FILE;
    lock_path_ = folder + LOCK_FILE;
    writers_path_ = folder + WRITERS_FILE;
}

// Watch the folder, then note the folder and files that the store opened.
// The data file is the one LMDB has open; the others are taken by their
// paths, just after they were opened (one replaced in between goes
// unnoticed). Where no watch can be made, every call looks (usable()).
void Store::note_files()
{
    (void)os::FolderWatch::open(folder_, watch_);
    auto noted = [](bool found, const struct stat &st) { return FileId{st.st_dev, st.st_ino, found}; };
    struct stat st;
    folder_id_ = noted(os::stat_path(folder_, st), st);
    int fd = -1;
    data_id_ = noted(mdb_env_get_fd(env_, &fd) == MDB_SUCCESS && os::stat_fd(fd, st), st);
    // LMDB's lock file counts only for a store opened with it.
    lock_id_ = noted(!lockless_ && os::stat_path(lock_path_, st), st);
    writers_id_ = noted(writers_ && os::stat_path(writers_path_, st), st);
    // What changed after the watch began is told; the data file replaced
    // before it is told by its path: the first call looks then.
    bool data_in_place = os::stat_path(data_path_, st) && data_id_.known && st.st_dev == data_id_.device &&
                         st.st_ino == data_id_.inode;
    if (watch_ && data_in_place)
        watch_->take();
}

// Under the writers' lock, held by the open: clear the reader slots of
// dead processes and take this process's slot (with LMDB's lock file), open
// the table, check its format and structure, and bring a new store or one
// of an older format to the current one. Returns a Win32 result, or
// WITHOUT_LOCK_FILE when the store, opened with LMDB's lock file, is (now)
// of the current format and is to be opened again without it.
LONG Store::initialize()
{
    size_limit_ = os::file_size_limit();
    int dead = 0;
    int rc = lockless_ ? MDB_SUCCESS : inireg_reader_check(env_, &dead);
    if (rc == MDB_SUCCESS)
        rc = begin_transaction(env_, MDB_RDONLY, reader_);
    if (rc != MDB_SUCCESS) {
        reader_ = nullptr;
        return result(rc);
    }
    // Under the lock no writer of this build commits: the meta page of the
    // snapshot is read as the snapshot was taken.
    MetaPages metas;
    LONG status = read_metas(env_, metas);
    // Without the writers' lock, a writer that committed meanwhile may have
    // written the meta page over: a new snapshot is taken and the pages read
    // again (snapshot_read). Without LMDB's lock file, a snapshot that a
    // writer committed past while it was checked is taken again.
    Format format = Format::none;
    for (int tries = 0;; ++tries) {
        for (int metas_read = 0; status == ERROR_SUCCESS && !writers_ && metas_read < 3 && !snapshot_read(metas);
             ++metas_read) {
            rc = inireg_txn_reset(reader_);
            if (rc == MDB_SUCCESS)
                rc = inireg_txn_renew(reader_);
            if (rc != MDB_SUCCESS)
                return result(rc);
            status = read_metas(env_, metas);
        }
        // Every page of the snapshot is checked before LMDB reads any of them.
        if (status == ERROR_SUCCESS)
            status = check_structure(reader_, metas, lockless_ ? MetaRule::newest : MetaRule::parity);
        if (status == ERROR_SUCCESS) {
            rc = inireg_dbi_open(reader_, 0, &table_);
            status = rc == MDB_SUCCESS ? check_format(reader_, table_, format) : result(rc);
            // A fault in check_format is told as damage: the store closes.
            if (status == ERROR_REGISTRY_CORRUPT)
                damage_found_ = true;
        }
        if (status == ERROR_SUCCESS)
            status = end_checked_read(status);
        else
            (void)result(inireg_txn_reset(reader_));
        if (status != SNAPSHOT_PASSED)
            break;
        if (tries + 1 == READ_TRIES)
            return ERROR_REGISTRY_IO_FAILED;
        rc = inireg_txn_renew(reader_);
        if (rc != MDB_SUCCESS)
            return result(rc);
        status = read_metas(env_, metas);
    }
    if (status != ERROR_SUCCESS)
        return status;
    fold_ = format == Format::current || format == Format::none ? NameFold::code_page : NameFold::ascii;
    // A store of the later formats is opened without LMDB's lock file
    // first; one of format 3 is then brought to the current one below.
    if (!lockless_ && (format == Format::current || format == Format::ascii_names))
        return WITHOUT_LOCK_FILE;
    if (format == Format::current)
        return ERROR_SUCCESS;
    if (read_only_) {
        empty_ = format == Format::none;
        return ERROR_SUCCESS;
    }
    // A store kept with LMDB's lock file that a process of an older build
    // has open stays as it is while that process may write it or read it
    // through its slot, which writers of the current format would not see:
    // this process reads it as they do and writes nothing.
    if (!lockless_) {
        status = find_older_holders();
        if (status != ERROR_SUCCESS || shared_with_older_)
            return status;
    }
    // Marked under LMDB's write mutex too when it has its lock file, which
    // keeps out the writers of every older build; a plain write then, which
    // may make the file larger.
    // Names are refolded only without LMDB's lock file: a process of an
    // older build that takes its slot meanwhile must find the store as it
    // left it (the format entry put back below). Such a store becomes
    // format 3 here, and the current one when it is opened again.
    os::FileSizeSignalGuard guard(!lockless_);
    Format marked = Format::ascii_names;
    status = write([&](MDB_txn *txn, bool &) {
        LONG allowed = may_write();
        if (allowed != ERROR_SUCCESS)
            return allowed;
        bool folded = false;
        if (lockless_) {
            LONG refolded = refold_names(txn, folded);
            if (refolded != ERROR_SUCCESS)
                return refolded;
        }
        marked = folded ? Format::current : Format::ascii_names;
        return result(mark_format(write_cursor_, marked));
    });
    if (status == ERROR_SUCCESS)
        fold_ = marked == Format::current ? NameFold::code_page : NameFold::ascii;
    // Written without a writable map, the file may have holes: each would
    // be a page without disk space behind the map it is opened with next.
    if (status == ERROR_SUCCESS && (format == Format::plain_map || !lockless_)) {
        int err = fill_data_file(env_);
        if (err != 0)
            status = status_from_lmdb(err);
    }
    if (status != ERROR_SUCCESS || lockless_)
        return status;
    // A process of an older build that took its slot before the mark was
    // committed may have read the old format entry and taken the store for
    // one it may write: the entry is put back, and the store stays as it was.
    status = find_older_holders();
    if (status != ERROR_SUCCESS || !shared_with_older_)
        return status == ERROR_SUCCESS ? WITHOUT_LOCK_FILE : status;
    shared_with_older_ = false;
    status = write([&](MDB_txn *, bool &) { return result(mark_format(write_cursor_, format)); });
    shared_with_older_ = true;
    return status;
}

// Set shared_with_older_ when another process holds a slot in the reader
// table of LMDB's lock file (the store is open with it: lockless_ is
// false), whose dead holders initialize() cleared. Returns a Win32 result.
LONG Store::find_older_holders()
{
    int others = 0;
    LONG status = result(inireg_reader_others(env_, static_cast<int>(getpid()), &others));
    if (status == ERROR_SUCCESS)
        shared_with_older_ = others > 0;
    return status;
}

// In the write transaction txn, move every table key that folding by the
// letters of Windows-1252 places elsewhere (folds_beyond_ascii) to its new
// place. folded is set when the table's keys are then all as the current
// format folds them; when two names of one key or value list fold to one
// (a key "\xC4" beside "\xE4"), nothing is moved, as either would hide the
// other, and the store keeps folding by ASCII case. Returns a Win32 result.
LONG Store::refold_names(MDB_txn *txn, bool &folded)
{
    folded = false;
    struct Moved {
        std::string from, to, data;
    };
    std::vector<Moved> moves;
    // Walked with the transaction's own cursor, which its end releases.
    MDB_val at, found;
    int rc;
    for (rc = cursor_get(write_cursor_, nullptr, MDB_FIRST, at, found); rc == MDB_SUCCESS;
         rc = cursor_get(write_cursor_, nullptr, MDB_NEXT, at, found)) {
        const unsigned char *bytes = static_cast<const unsigned char *>(at.mv_data);
        if (at.mv_size < KEY_HEAD || (bytes[0] != KEY_TAG && bytes[0] != VALUE_TAG) ||
            !folds_beyond_ascii(bytes, at.mv_size))
            continue;
        unsigned char refolded[MAX_KEY_SIZE];
        size_t size = make_key(refolded, bytes[0], get_id(bytes + 1), reinterpret_cast<const char *>(bytes + KEY_HEAD),
                               at.mv_size - KEY_HEAD, NameFold::code_page);
        moves.push_back({std::string(reinterpret_cast<const char *>(bytes), at.mv_size),
                         std::string(reinterpret_cast<const char *>(refolded), size),
                         std::string(static_cast<const char *>(found.mv_data), found.mv_size)});
    }
    if (rc != MDB_NOTFOUND)
        return result(rc);
    // Two moved keys that meet, or one that meets a key in place.
    std::vector<std::string> targets;
    targets.reserve(moves.size());
    for (const Moved &move : moves)
        targets.push_back(move.to);
    std::sort(targets.begin(), targets.end());
    if (std::adjacent_find(targets.begin(), targets.end()) != targets.end())
        return ERROR_SUCCESS;
    for (const Moved &move : moves) {
        MDB_val key = {move.to.size(), const_cast<char *>(move.to.data())};
        rc = get(txn, key, found);
        if (rc == MDB_SUCCESS)
            return ERROR_SUCCESS;
        if (rc != MDB_NOTFOUND)
            return result(rc);
    }
    for (const Moved &move : moves) {
        MDB_val from = {move.from.size(), const_cast<char *>(move.from.data())};
        MDB_val to = {move.to.size(), const_cast<char *>(move.to.data())};
        MDB_val data = {move.data.size(), const_cast<char *>(move.data.data())};
        rc = inireg_cursor_del_key(write_cursor_, &from);
        if (rc == MDB_SUCCESS)
            rc = inireg_cursor_put(write_cursor_, &to, &data, 0);
        if (rc != MDB_SUCCESS)
            return result(rc);
    }
    folded = true;
    return ERROR_SUCCESS;
}

bool Store::names_match(const std::string &a, const std::string &b) const
{
    return fold_ == NameFold::code_page ? code_page_equal_ignoring_case(a, b) : ascii_equal_ignoring_case(a, b);
}

// name as this store folds it into its table keys: the names that match it
// have the same form.
std::string Store::folded(const std::string &name) const
{
    return fold_ == NameFold::code_page ? code_page_lower(name) : ascii_lower(name);
}

// On a store that folds names by ASCII case, look at the format entry in
// txn: a writer may have brought the store to the current format since it
// was opened, and its keys are then folded as that format folds them.
// Returns a Win32 result.
LONG Store::follow_format(MDB_txn *txn)
{
    if (fold_ == NameFold::code_page)
        return ERROR_SUCCESS;
    Format format = Format::none;
    LONG status = check_format(txn, table_, format);
    if (status == ERROR_SUCCESS && format == Format::current)
        fold_ = NameFold::code_page;
    return status;
}

Store::~Store()
{
    if (!env_)
        return;
    if (reader_ && inireg_txn_abort(reader_) != MDB_SUCCESS) {
        abandon_transaction(reader_);
        reader_ = nullptr;
        torn_ = true;
        close_after_fault();
        return;
    }
    reader_ = nullptr;
    // Nothing can report a failure here; flush() is the checked way.
    (void)flush();
    if (broken_)
        return;
    // With LMDB's lock file, closed under the writers' lock, as it was
    // opened: LMDB takes the first process to open a store for its only one
    // by whether others hold its lock file, which one closing lets go of.
    bool locked = !lockless_ && lock_writers(read_only_) == ERROR_SUCCESS;
    if (inireg_env_close(env_) != MDB_SUCCESS)
        abandon_environment(env_);
    env_ = nullptr;
    if (locked)
        unlock_writers();
}

// ==========================================================================
// 2. Faults and damage
// ==========================================================================

// Run body, which returns a Win32 result and makes its LMDB calls guarded
// (registry/lmdb_guarded.h). A fault on the way, or damage that LMDB
// reported (both noted by result()), closes the store for this process
// once body has returned. Returns body's result.
template <typename Body>
LONG Store::closing_on_damage(Body body)
{
    damage_found_ = false;
    LONG status = body();
    if (damage_found_)
        close_after_fault();
    return status;
}

// Close the store after a fault inside it (or damage found): every object
// the faulting body used may be half changed, so each is released in a
// guard of its own, and one that faults again is abandoned, kept for the
// rest of the process. What is known to be sound is still done: the
// changes acknowledged before go to the disk, LMDB's write transaction is
// aborted (nothing of it was committed; with a writable map its pages were
// free ones, which no snapshot reads) so that LMDB's write mutex is
// released, and the writers' lock is let go of. Other processes then find
// the store as this process left it at its last commit.
void Store::close_after_fault()
{
    broken_ = true;
    if (broken_status_ == ERROR_SUCCESS)
        broken_status_ = ERROR_REGISTRY_CORRUPT;
    bool whole = !torn_;
    if (cursor_ && inireg_cursor_close(cursor_) != MDB_SUCCESS)
        whole = false;
    cursor_ = nullptr;
    if (whole && env_ && unsynced_ && !read_only_ && !sync_failed_ && inireg_env_sync(env_, 1) == MDB_SUCCESS)
        unsynced_ = false;
    if (whole && write_txn_ && inireg_txn_abort(write_txn_) == MDB_SUCCESS)
        write_txn_ = nullptr;
    else if (write_txn_)
        whole = false;
    if (whole && writers_ && !writers_->held())
        (void)lock_writers(read_only_);
    if (whole) {
        close_environment_after_fault(env_, reader_);
    } else {
        abandon_transaction(write_txn_);
        abandon_transaction(reader_);
        abandon_environment(env_);
    }
    write_txn_ = nullptr;
    env_ = nullptr;
    reader_ = nullptr;
    release_writers();
}

// ERROR_SUCCESS while the store may be used; else the reason it may not.
// When the folder's watch tells of a change in its entries (or with no
// watch), the files are looked at first: a store whose files were removed
// or replaced is closed for this process. Before a change (changing), the
// folder is looked for at its path all the same (folder_in_place), since
// the watch cannot see a folder above the prefix's moved.
LONG Store::usable(bool changing)
{
    if (broken_)
        return broken_status_;
    LONG status = ERROR_SUCCESS;
    if (!watch_ || watch_->changed())
        status = look_at_files();
    else if (changing)
        status = folder_in_place();
    if (status == ERROR_SUCCESS)
        return status;
    broken_status_ = status;
    close_after_fault();
    return status;
}

// Whether the store's folder is still the one at its path: one stat of the
// whole path. The watch sees the entries of the folder and of the one
// holding it (the prefix), not those of the folders above: a rename of the
// prefix, or of any folder on the way to it, moves the open store along
// with it and tells the watch nothing, while every other process finds
// another store at the path, or none. A change made there would be lost to
// them. Looked at before each change, not before reads: a read of the
// store moved away gives what it held, and loses nothing. A move between
// the look and the commit is taken as coming after the change. Returns
// ERROR_SUCCESS, or ERROR_REGISTRY_IO_FAILED when the folder has moved or
// is gone (look_at_files, which looks at the same path, finds it so too).
LONG Store::folder_in_place()
{
    struct stat st;
    bool same = folder_id_.known && os::stat_path(folder_, st) && st.st_dev == folder_id_.device &&
                st.st_ino == folder_id_.inode;
    return same ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

// Whether the store's folder and files are still those it opened (not
// removed, nor replaced by a rename). Returns ERROR_SUCCESS, or
// ERROR_REGISTRY_IO_FAILED.
LONG Store::look_at_files()
{
    if (watch_)
        watch_->take();
    auto same = [](const std::string &path, const FileId &id) {
        struct stat st;
        return !id.known || (os::stat_path(path, st) && st.st_dev == id.device && st.st_ino == id.inode);
    };
    bool same_files = folder_id_.known && data_id_.known && same(folder_, folder_id_) && same(data_path_, data_id_) &&
                      same(lock_path_, lock_id_) && same(writers_path_, writers_id_);
    return same_files ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

// The Win32 result for LMDB result rc, noting damage or a fatal error,
// which close the store at the end of the call.
LONG Store::result(int rc)
{
    LONG status = status_from_lmdb(rc);
    if (closes_store(rc)) {
        damage_found_ = true;
        broken_status_ = status;
    }
    // LMDB no longer knows what it maps: the environment is abandoned. So
    // is one whose write transaction met a fault part way: LMDB's state of
    // it (its pages, the cursors it tracks) is half changed, and an abort
    // would free what it should not. Without LMDB's lock file, it holds
    // nothing that another process or thread waits for.
    if (rc == MAP_LOST || (rc == INIREG_LMDB_FAULT && write_txn_))
        torn_ = true;
    return status;
}

// ==========================================================================
// 3. Reads and their snapshots
// ==========================================================================

// Renew the reused read transaction and hand it out until end_read().
// Returns a Win32 result.
LONG Store::begin_read(MDB_txn *&txn)
{
    // Counted for fault injection as a read: it reads LMDB's reader table.
    int rc = 0;
    if (os::injected_fault(os::Call::read, rc))
        return status_from_lmdb(rc);
    rc = inireg_txn_renew(reader_);
    // A reader through LMDB's lock file holds no lock that keeps writers
    // from growing the file again between the adoption and the renewal:
    // adopt until the map is current (under the writers' lock, taken
    // shared, one round does). Each round must find a larger file; one that
    // does not was cut short under the store (its pages are used beyond its
    // end).
    while (rc == MDB_MAP_RESIZED) {
        size_t before = map_size_;
        LONG adopted = adopt_map();
        if (adopted != ERROR_SUCCESS)
            return adopted;
        if (map_size_ <= before)
            return ERROR_REGISTRY_CORRUPT;
        rc = inireg_txn_renew(reader_);
    }
    if (rc != MDB_SUCCESS)
        return result(rc);
    LONG followed = follow_format(reader_);
    if (followed != ERROR_SUCCESS) {
        end_read();
        return followed;
    }
    txn = reader_;
    return ERROR_SUCCESS;
}

// Release the read transaction's snapshot, so that writers may reuse its pages.
void Store::end_read()
{
    (void)result(inireg_txn_reset(reader_));
}

// Whether metas, read just after the read transaction began, show its
// snapshot as LMDB took it: the meta page of its transaction id's parity
// holds that id, or, without LMDB's lock file, it is the newest one.
bool Store::snapshot_read(const MetaPages &metas) const
{
    uint64_t id = mdb_txn_id(reader_);
    if (!lockless_)
        return metas.txnid[id & 1] == id;
    return id == metas.txnid[metas.newest()];
}

// End a read that gave status. Without LMDB's lock file, no writer knows of
// the snapshot, and may reuse its pages once it has committed past it. A
// read that found what it looked for, or found it missing, is sound when its
// snapshot is still the newest one afterwards: a writer writes into pages of
// the snapshot only in a transaction after the one that freed them, which
// must have committed first. Otherwise it is SNAPSHOT_PASSED, to be made
// again.
LONG Store::end_checked_read(LONG status)
{
    uint64_t id = mdb_txn_id(reader_);
    int reset = inireg_txn_reset(reader_);
    if (reset != MDB_SUCCESS)
        return result(reset);
    if (!lockless_ || writers_ || (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND))
        return status;
    MetaPages metas;
    if (read_metas(env_, metas) != ERROR_SUCCESS)
        return SNAPSHOT_PASSED;
    return id == metas.txnid[metas.newest()] ? status : SNAPSHOT_PASSED;
}

// Run read(txn) in a read transaction, guarded (guard), and check its
// snapshot afterwards (end_checked_read); a read whose snapshot a writer
// committed past is made again, READ_TRIES times in all, with reset() run
// before each try to clear what an earlier one left. Memory running out in
// read is ERROR_NOT_ENOUGH_MEMORY. Returns read's result, or
// ERROR_REGISTRY_IO_FAILED when every try's snapshot was passed.
template <typename Reset, typename Read>
LONG Store::checked_read(Reset reset, Read read)
{
    LONG status = SNAPSHOT_PASSED;
    for (int tries = 0; tries < READ_TRIES && status == SNAPSHOT_PASSED; ++tries) {
        reset();
        status = closing_on_damage([&]() -> LONG {
            // A reader without a slot in LMDB's reader table keeps the
            // writers out for the length of the read: no writer may reuse
            // the pages of its snapshot while it reads them.
            bool kept_apart = lockless_ && writers_;
            if (kept_apart) {
                LONG locked = lock_writers(true);
                if (locked != ERROR_SUCCESS)
                    return locked;
            }
            MDB_txn *txn = nullptr;
            LONG got = begin_read(txn);
            if (got == ERROR_SUCCESS) {
                try {
                    got = read(txn);
                } catch (const std::bad_alloc &) {
                    got = ERROR_NOT_ENOUGH_MEMORY;
                }
                got = end_checked_read(got);
            }
            if (kept_apart)
                unlock_writers();
            return got;
        });
    }
    return status == SNAPSHOT_PASSED ? ERROR_REGISTRY_IO_FAILED : status;
}

// Look up key in txn: found is set to a copy of its data, made out of the
// map into scratch_ (grown to fit; it may throw std::bad_alloc), valid
// until the next lookup. Returns an LMDB result.
int Store::get(MDB_txn *txn, const MDB_val &key, MDB_val &found)
{
    inireg_copy copy = {scratch_.data(), scratch_.size(), 0};
    int rc = inireg_get(txn, table_, &key, &copy);
    if (rc == MDB_SUCCESS && copy.size > copy.capacity) {
        scratch_.resize(copy.size);
        copy = {scratch_.data(), scratch_.size(), 0};
        rc = inireg_get(txn, table_, &key, &copy);
        // One snapshot gives one size.
        if (rc == MDB_SUCCESS && copy.size > copy.capacity)
            rc = MDB_CORRUPTED;
    }
    found = {copy.size, scratch_.data()};
    return rc;
}

// Move cursor by op (seeking seek for MDB_SET_RANGE): key is set to the
// first bytes of the key found (up to MAX_KEY_SIZE, enough for a key of
// the store's), copied into key_copy_, and data to a copy of its data in
// scratch_, as get() makes it. Returns an LMDB result.
int Store::cursor_get(MDB_cursor *cursor, const MDB_val *seek, int op, MDB_val &key, MDB_val &data)
{
    inireg_copy key_copy = {key_copy_, sizeof key_copy_, 0};
    inireg_copy copy = {scratch_.data(), scratch_.size(), 0};
    int rc = inireg_cursor_get(cursor, seek, static_cast<MDB_cursor_op>(op), &key_copy, &copy);
    if (rc == MDB_SUCCESS && copy.size > copy.capacity) {
        scratch_.resize(copy.size);
        copy = {scratch_.data(), scratch_.size(), 0};
        rc = inireg_cursor_get(cursor, nullptr, MDB_GET_CURRENT, &key_copy, &copy);
        if (rc == MDB_SUCCESS && copy.size > copy.capacity)
            rc = MDB_CORRUPTED;
    }
    key = {key_copy.size < key_copy.capacity ? key_copy.size : key_copy.capacity, key_copy_};
    data = {copy.size, scratch_.data()};
    return rc;
}

// ==========================================================================
// 4. The writers' lock, growth, commit and flush
// ==========================================================================

// Take the writers' lock (none for a read-only store without one): shared
// (a read, or any use of a read-only store) or exclusive. Taken again while
// this process holds it, it is held until every taking is released: a
// change inside the open, an adoption of the map inside a read, hold it as
// it was taken first. A holder that died leaves nothing to repair here: a
// transaction it did not commit changed no page of a committed snapshot, and
// a data file it grew is whole either way. Returns a Win32 result.
LONG Store::lock_writers(bool shared)
{
    if (!writers_ || writers_taken_++ > 0)
        return ERROR_SUCCESS;
    int rc = shared || read_only_ ? writers_->lock_shared() : writers_->lock();
    if (rc != 0)
        writers_taken_ = 0;
    return rc == 0 ? ERROR_SUCCESS : status_from_lmdb(rc);
}

// Release one taking of the writers' lock by lock_writers().
void Store::unlock_writers()
{
    if (writers_ && writers_taken_ > 0 && --writers_taken_ == 0)
        writers_->unlock();
}

// Release the writers' lock however often it was taken.
void Store::release_writers()
{
    if (writers_ && writers_taken_ > 0)
        writers_->unlock();
    writers_taken_ = 0;
}

// Map what another process has grown the data file to. Returns a Win32 result.
LONG Store::adopt_map()
{
    if (read_only_) {
        // The file as it is now, not the size the writers recorded: those
        // of older builds recorded the most the store may grow to.
        int rc = adopt_file_size(env_, map_size_);
        MDB_envinfo info;
        if (rc == MDB_SUCCESS)
            rc = inireg_env_info(env_, &info);
        if (rc == MDB_SUCCESS)
            map_size_ = info.me_mapsize;
        return result(rc);
    }
    LONG locked = lock_writers();
    if (locked != ERROR_SUCCESS)
        return locked;
    int rc = adopt_file_size(env_, map_size_);
    unlock_writers();
    return result(rc);
}

// Grow the data file by a step after a transaction found the map full.
// Returns a Win32 result: ERROR_DISK_FULL when it cannot grow.
LONG Store::grow()
{
    // The file size limit as it is now: the process may have lowered it
    // since the key was opened. Growths are rare; a set that fits costs no
    // system call for it.
    size_limit_ = os::file_size_limit();
    if (may_write() != ERROR_SUCCESS)
        return ERROR_DISK_FULL;
    LONG locked = lock_writers();
    if (locked != ERROR_SUCCESS)
        return locked;
    int rc = grow_data_file(env_, map_limit_, size_limit_, map_size_);
    unlock_writers();
    return result(rc);
}

// Begin a write transaction under the writers' lock. Returns a Win32 result.
LONG Store::begin_write(MDB_txn *&txn)
{
    if (read_only_)
        return ERROR_ACCESS_DENIED;
    if (shared_with_older_)
        return ERROR_SHARING_VIOLATION;
    LONG locked = lock_writers();
    if (locked != ERROR_SUCCESS)
        return locked;
    int rc = begin_transaction(env_, 0, txn);
    if (rc == MDB_MAP_RESIZED) {
        rc = adopt_file_size(env_, map_size_);
        if (rc == MDB_SUCCESS)
            rc = begin_transaction(env_, 0, txn);
        if (rc == MDB_MAP_RESIZED) {
            // Under the lock no writer grows the file: a meta page that
            // still records a larger map than the whole file is damaged
            // (garbage, or a file cut short).
            unlock_writers();
            damage_found_ = true;
            broken_status_ = ERROR_REGISTRY_CORRUPT;
            return ERROR_REGISTRY_CORRUPT;
        }
    }
    if (rc != MDB_SUCCESS) {
        unlock_writers();
        return result(rc);
    }
    write_txn_ = txn;
    // Every change is made through a cursor of the transaction's own, so
    // that LMDB tracks no cursor of its own making while it changes pages.
    rc = inireg_cursor_open(txn, table_, &write_cursor_);
    if (rc != MDB_SUCCESS) {
        write_cursor_ = nullptr;
        LONG status = result(rc);
        if (rc != INIREG_LMDB_FAULT)
            abort_write(txn);
        return status;
    }
    LONG followed = follow_format(txn);
    if (followed != ERROR_SUCCESS)
        abort_write(txn);
    return followed;
}

// ERROR_DISK_FULL when this process may not write the data file: its file
// size limit is below the file's size, where a write through a system call
// would fail. Asked before a change writes its first page: through the
// writable map, LMDB writes the pages of a transaction in place before it
// commits, into pages that are free. ERROR_SUCCESS otherwise.
LONG Store::may_write() const
{
    return status_from_lmdb(lockless_ && size_limit_ < map_size_ ? EFBIG : MDB_SUCCESS);
}

// Commit the write transaction txn and release the writers' lock (nothing is
// committed when may_write() refuses). Returns a Win32 result; txn is gone.
LONG Store::commit(MDB_txn *txn)
{
    map_full_ = false;
    if (may_write() != ERROR_SUCCESS) {
        abort_write(txn);
        return ERROR_DISK_FULL;
    }
    int rc = commit_transaction(txn);
    // A commit left part way by a fault is aborted with the store
    // (close_after_fault), in a guard of its own, under the lock.
    if (rc == INIREG_LMDB_FAULT)
        return result(rc);
    write_txn_ = nullptr;
    write_cursor_ = nullptr;
    unlock_writers();
    map_full_ = rc == MDB_MAP_FULL;
    if (rc != MDB_SUCCESS)
        return result(rc);
    unsynced_ = true;
    return ERROR_SUCCESS;
}

// Abandon the write transaction txn and release the writers' lock.
void Store::abort_write(MDB_txn *txn)
{
    // One that faults is left half aborted: the environment is abandoned
    // when the store closes (close_after_fault).
    if (result(inireg_txn_abort(txn)) != ERROR_SUCCESS)
        torn_ = true;
    write_txn_ = nullptr;
    write_cursor_ = nullptr;
    unlock_writers();
}

// Make one change in a write transaction: change(txn, changed) does it and
// returns a Win32 result, clearing changed when there is nothing to commit.
// A change or commit that finds the map full is abandoned, the data file
// grown and the change made again. Returns a Win32 result.
//
// All of it runs guarded: a fault closes the store (close_after_fault),
// which aborts the transaction under way, so that a change is committed
// whole or not at all.
template <typename Body>
LONG Store::write(Body change)
{
    LONG usable_now = usable(true);
    if (usable_now != ERROR_SUCCESS)
        return usable_now;
    return closing_on_damage([&]() -> LONG {
        for (;;) {
            MDB_txn *txn = nullptr;
            LONG status = begin_write(txn);
            if (status != ERROR_SUCCESS)
                return status;
            bool changed = true;
            try {
                status = change(txn, changed);
            } catch (const std::bad_alloc &) {
                status = ERROR_NOT_ENOUGH_MEMORY;
            }
            // Inside a transaction only a full map gives ERROR_DISK_FULL
            // (LMDB makes no system call until the commit), or may_write().
            bool full = status == ERROR_DISK_FULL && may_write() == ERROR_SUCCESS;
            if (status == ERROR_SUCCESS && changed && !damage_found_) {
                status = commit(txn);
                full = map_full_;
            } else {
                abort_write(txn);
            }
            if (!full)
                return status;
            LONG grown = grow();
            if (grown != ERROR_SUCCESS)
                return grown;
        }
    });
}

LONG Store::flush()
{
    if (read_only_ || !unsynced_)
        return ERROR_SUCCESS;
    // A store closed after a fault synced what it could then.
    if (!env_)
        return ERROR_REGISTRY_IO_FAILED;
    int error = 0;
    if (os::injected_fault(os::Call::fsync, error))
        return ERROR_REGISTRY_IO_FAILED;
    int synced = inireg_env_sync(env_, 1);
    if (synced != MDB_SUCCESS) {
        // Never reported as written later: the store closes (SYNC_FAILED),
        // and every later flush fails.
        (void)result(synced == INIREG_LMDB_FAULT ? synced : SYNC_FAILED);
        sync_failed_ = true;
        close_after_fault();
        return ERROR_REGISTRY_IO_FAILED;
    }
    // The first flush also makes the names of a newly made store durable:
    // its files in the folder, and the folder in the prefix.
    if (!names_synced_) {
        if (os::sync_folder(folder_) != 0 || os::sync_folder(parent_folder_) != 0)
            return ERROR_REGISTRY_IO_FAILED;
        names_synced_ = true;
    }
    unsynced_ = false;
    return ERROR_SUCCESS;
}

// ==========================================================================
// 5. The key tree and its values
// ==========================================================================

// Follow path (checked by check_path) from parent in txn, creating missing
// keys when create is set (txn is then a write transaction). Sets id to the
// last key; appends "\Name" per name to spelling when it is not NULL.
// Returns a Win32 result; ERROR_FILE_NOT_FOUND for a missing key.
LONG Store::walk(MDB_txn *txn, KeyId parent, const char *path, bool create, KeyId &id, std::string *spelling)
{
    unsigned char key_bytes[MAX_KEY_SIZE];
    KeyId at = parent;
    KeyId next_id = 0;
    bool took_ids = false;
    MDB_val next_key = {sizeof NEXT_ID_KEY - 1, const_cast<char *>(NEXT_ID_KEY)};
    for (const char *name = path ? path : ""; *name;) {
        const char *end = strchr(name, '\\');
        size_t size = end ? static_cast<size_t>(end - name) : strlen(name);
        if (size == 0) {
            // Separators in a row, as the platform takes them, count as one.
            name = end + 1;
            continue;
        }
        MDB_val key = {make_key(key_bytes, KEY_TAG, at, name, size, fold_), key_bytes};
        MDB_val found;
        int rc = get(txn, key, found);
        if (rc == MDB_SUCCESS) {
            const char *spelled;
            size_t spelled_size;
            if (!parse_key_entry(found.mv_data, found.mv_size, at, spelled, spelled_size))
                return ERROR_REGISTRY_CORRUPT;
            if (spelling)
                spelling->append("\\").append(spelled, spelled_size);
        } else if (rc == MDB_NOTFOUND && create) {
            if (!took_ids) {
                MDB_val stored;
                rc = get(txn, next_key, stored);
                if (rc == MDB_NOTFOUND)
                    next_id = FIRST_FREE_ID;
                else if (rc != MDB_SUCCESS)
                    return result(rc);
                else if (stored.mv_size != ID_SIZE)
                    return ERROR_REGISTRY_CORRUPT;
                else
                    next_id = get_id(static_cast<const unsigned char *>(stored.mv_data));
                took_ids = true;
            }
            unsigned char entry_bytes[ID_SIZE + MAX_NAME_SIZE];
            put_id(entry_bytes, next_id);
            memcpy(entry_bytes + ID_SIZE, name, size);
            MDB_val entry = {ID_SIZE + size, entry_bytes};
            rc = inireg_cursor_put(write_cursor_, &key, &entry, 0);
            if (rc != MDB_SUCCESS)
                return result(rc);
            at = next_id++;
            if (spelling)
                spelling->append("\\").append(name, size);
        } else if (rc == MDB_NOTFOUND) {
            return ERROR_FILE_NOT_FOUND;
        } else {
            return result(rc);
        }
        name = end ? end + 1 : name + size;
    }
    if (took_ids) {
        unsigned char id_bytes[ID_SIZE];
        put_id(id_bytes, next_id);
        MDB_val stored = {ID_SIZE, id_bytes};
        int rc = inireg_cursor_put(write_cursor_, &next_key, &stored, 0);
        if (rc != MDB_SUCCESS)
            return result(rc);
    }
    id = at;
    return ERROR_SUCCESS;
}

LONG Store::find_key(KeyId parent, const char *path, KeyId &id, std::string *spelling)
{
    LONG checked = check_path(path);
    if (checked != ERROR_SUCCESS)
        return checked;
    LONG status = usable();
    if (status != ERROR_SUCCESS)
        return status;
    if (empty_) {
        if (path && *path)
            return ERROR_FILE_NOT_FOUND;
        id = parent;
        return ERROR_SUCCESS;
    }
    std::string names;
    KeyId found = 0;
    status = checked_read([&] { names.clear(); },
                          [&](MDB_txn *txn) { return walk(txn, parent, path, false, found, spelling ? &names : nullptr); });
    if (status != ERROR_SUCCESS)
        return status;
    try {
        if (spelling)
            spelling->append(names);
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    id = found;
    return ERROR_SUCCESS;
}

LONG Store::create_key(KeyId parent, const char *path, KeyId &id)
{
    // The limit is read here rather than at every commit, which saves a
    // system call per write: a limit lowered after a key is opened is seen
    // by the next open, or when the data file has to grow.
    size_limit_ = os::file_size_limit();
    // Most opens find every key on the path: look without the write lock first.
    LONG rc = find_key(parent, path, id);
    if (rc != ERROR_FILE_NOT_FOUND)
        return rc;
    // Another process may have made some of the keys meanwhile: walk again.
    KeyId made = 0;
    rc = write([&](MDB_txn *txn, bool &) {
        LONG allowed = may_write();
        return allowed == ERROR_SUCCESS ? walk(txn, parent, path, true, made, nullptr) : allowed;
    });
    if (rc == ERROR_SUCCESS)
        id = made;
    return rc;
}

LONG Store::set_value(KeyId key, const char *name, DWORD type, const BYTE *data, size_t size, bool as_stored)
{
    size_t name_size = 0;
    if (!value_name_size(name, name_size) || size > MAX_DATA_SIZE || (!data && size > 0))
        return ERROR_INVALID_PARAMETER;
    return write([&](MDB_txn *txn, bool &changed) -> LONG {
        return put_value(txn, key, name, name_size, type, data, size, as_stored, changed);
    });
}

// Fill read from found, a value record copied out of the map, as
// read_value says. Returns ERROR_SUCCESS, or ERROR_REGISTRY_CORRUPT when it
// is no value record.
inline LONG Store::copy_value(const MDB_val &found, ValueRead &read)
{
    DWORD type;
    const char *stored_name;
    size_t stored_name_size, size;
    const unsigned char *data;
    bool as_stored;
    if (!parse_record(found.mv_data, found.mv_size, type, stored_name, stored_name_size, data, size, as_stored))
        return ERROR_REGISTRY_CORRUPT;
    bool add_nul = read.terminate_text && reads_with_nul(type, data, size, as_stored);
    // The platform ends a text read as stored with a NUL where the
    // buffer has room for one, though the size does not count it.
    bool nul_after = read.terminate_text && as_stored && read.capacity > size;
    read.type = type;
    read.size = size + (add_nul ? 1 : 0);
    read.copied = read.buffer && read.size <= read.capacity;
    if (read.copied && size > 0)
        memcpy(read.buffer, data, size);
    if (read.copied && (add_nul || nul_after))
        read.buffer[size] = 0;
    return ERROR_SUCCESS;
}

LONG Store::read_value(KeyId key, const char *name, ValueRead &io)
{
    size_t name_size = 0;
    if (!value_name_size(name, name_size))
        return ERROR_INVALID_PARAMETER;
    LONG usable_now = usable();
    if (usable_now != ERROR_SUCCESS)
        return usable_now;
    if (empty_)
        return ERROR_FILE_NOT_FOUND;
    // io changes only once the whole read is made.
    ValueRead read = io;
    LONG status = checked_read([&] { read = io; }, [&](MDB_txn *txn) -> LONG {
        // Made in the transaction, which may find the names folded anew.
        unsigned char key_bytes[MAX_KEY_SIZE];
        MDB_val table_key = {make_key(key_bytes, VALUE_TAG, key, name, name_size, fold_), key_bytes};
        MDB_val found;
        int rc = get(txn, table_key, found);
        if (rc != MDB_SUCCESS)
            return result(rc);
        return copy_value(found, read);
    });
    if (status == ERROR_SUCCESS)
        io = read;
    return status;
}

// Collect the entries of key: its values into value_out when that is not
// NULL, else its subkeys into subkey_out. Returns a Win32 result.
LONG Store::list(KeyId key, std::vector<Value> *value_out, std::vector<Subkey> *subkey_out)
{
    LONG status = usable();
    if (status != ERROR_SUCCESS)
        return status;
    if (empty_)
        return ERROR_SUCCESS;
    // Each entry is made in place in the caller's list, so that a fault
    // leaves no entry of its own behind (the caller empties the list).
    auto clear = [&] {
        if (value_out)
            value_out->clear();
        if (subkey_out)
            subkey_out->clear();
    };
    return checked_read(clear, [&](MDB_txn *txn) { return list_entries(txn, key, value_out, subkey_out); });
}

// list()'s work in the transaction txn: a read transaction, or the write
// transaction under way. Returns a Win32 result.
LONG Store::list_entries(MDB_txn *txn, KeyId key, std::vector<Value> *value_out, std::vector<Subkey> *subkey_out)
{
    // A read's cursor is closed with the store after a fault (cursor_); one
    // of a write transaction goes with the transaction, aborted then.
    bool reading = txn != write_txn_;
    MDB_cursor *write_cursor = nullptr;
    MDB_cursor *&cursor = reading ? cursor_ : write_cursor;
    int rc = inireg_cursor_open(txn, table_, &cursor);
    if (rc != MDB_SUCCESS) {
        cursor = nullptr;
        return result(rc);
    }
    unsigned char prefix[KEY_HEAD];
    prefix[0] = value_out ? VALUE_TAG : KEY_TAG;
    put_id(prefix + 1, key);
    MDB_val at = {KEY_HEAD, prefix};
    MDB_val found;
    LONG listed = ERROR_SUCCESS;
    try {
        MDB_val seek = at;
        for (rc = cursor_get(cursor, &seek, MDB_SET_RANGE, at, found); rc == MDB_SUCCESS;
             rc = cursor_get(cursor, nullptr, MDB_NEXT, at, found)) {
            if (at.mv_size < KEY_HEAD || memcmp(at.mv_data, prefix, KEY_HEAD) != 0)
                break;
            const char *name;
            size_t name_size;
            if (value_out) {
                value_out->emplace_back();
                Value &value = value_out->back();
                size_t size;
                const unsigned char *data;
                if (!parse_record(found.mv_data, found.mv_size, value.type, name, name_size, data, size,
                                  value.as_stored)) {
                    listed = ERROR_REGISTRY_CORRUPT;
                    break;
                }
                value.name.assign(name, name_size);
                value.data.assign(reinterpret_cast<const char *>(data), size);
            } else {
                subkey_out->emplace_back();
                Subkey &subkey = subkey_out->back();
                if (!parse_key_entry(found.mv_data, found.mv_size, subkey.id, name, name_size)) {
                    listed = ERROR_REGISTRY_CORRUPT;
                    break;
                }
                subkey.name.assign(name, name_size);
            }
        }
    } catch (const std::bad_alloc &) {
        listed = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (listed == ERROR_SUCCESS && rc != MDB_SUCCESS && rc != MDB_NOTFOUND)
        listed = result(rc);
    if (rc == INIREG_LMDB_FAULT)
        return listed;  // the cursor is closed with the store
    int closed = inireg_cursor_close(cursor);
    // A read's cursor that faults there is kept, as its transaction is.
    if (closed != MDB_SUCCESS && reading)
        abandon_cursor(cursor);
    cursor = nullptr;
    if (closed != MDB_SUCCESS) {
        torn_ = true;
        listed = result(closed);
    }
    return listed;
}

LONG Store::list_values(KeyId key, std::vector<Value> &out)
{
    out.clear();
    LONG status = list(key, &out, nullptr);
    if (status != ERROR_SUCCESS)
        out.clear();
    return status;
}

LONG Store::list_subkeys(KeyId key, std::vector<Subkey> &out)
{
    out.clear();
    LONG status = list(key, nullptr, &out);
    if (status != ERROR_SUCCESS)
        out.clear();
    return status;
}

// Set value name of key to type and data, read as stored or not, in the
// write transaction txn, as set_value does: a replaced value keeps its name
// as first spelled, and the same type, bytes and reading again write
// nothing. Returns a Win32 result.
LONG Store::put_value(MDB_txn *txn, KeyId key, const char *name, size_t name_size, DWORD type, const BYTE *data,
                      size_t size, bool as_stored, bool &changed)
{
    // As the record keeps it: only a text that lacks a final NUL is marked.
    as_stored = as_stored && lacks_final_nul(type, data, size);
    unsigned char key_bytes[MAX_KEY_SIZE];
    MDB_val table_key = {make_key(key_bytes, VALUE_TAG, key, name, name_size, fold_), key_bytes};
    // A replaced value keeps its name as first spelled, copied out of the
    // map before the put changes the page.
    char spelled[MAX_NAME_SIZE];
    const char *keep_name = name;
    MDB_val found;
    int rc = get(txn, table_key, found);
    if (rc == MDB_SUCCESS) {
        DWORD old_type;
        const char *old_name;
        size_t old_name_size, old_size;
        const unsigned char *old_data;
        bool old_as_stored;
        if (!parse_record(found.mv_data, found.mv_size, old_type, old_name, old_name_size, old_data, old_size,
                          old_as_stored) ||
            old_name_size != name_size)
            return ERROR_REGISTRY_CORRUPT;
        if (old_type == type && old_size == size && old_as_stored == as_stored &&
            (size == 0 || memcmp(old_data, data, size) == 0)) {
            changed = false;
            return ERROR_SUCCESS;
        }
        if (name_size > 0)
            memcpy(spelled, old_name, name_size);
        keep_name = spelled;
    } else if (rc != MDB_NOTFOUND) {
        return result(rc);
    }
    LONG allowed = may_write();
    if (allowed != ERROR_SUCCESS)
        return allowed;
    // Made here and copied in by LMDB: no code outside a guarded call
    // writes into the map.
    scratch_.resize(RECORD_HEAD + name_size + size);
    write_record(scratch_.data(), type, keep_name, name_size, data, size, as_stored);
    MDB_val record = {scratch_.size(), scratch_.data()};
    rc = inireg_cursor_put(write_cursor_, &table_key, &record, 0);
    if (rc != MDB_SUCCESS)
        return result(rc);
    changed = true;
    return ERROR_SUCCESS;
}

// Remove value name (name_size bytes) of key in the write transaction txn.
// Returns a Win32 result; ERROR_FILE_NOT_FOUND when there is no such value.
LONG Store::erase_value(MDB_txn *, KeyId key, const char *name, size_t name_size)
{
    unsigned char key_bytes[MAX_KEY_SIZE];
    MDB_val table_key = {make_key(key_bytes, VALUE_TAG, key, name, name_size, fold_), key_bytes};
    int rc = inireg_cursor_del_key(write_cursor_, &table_key);
    return rc == MDB_SUCCESS ? ERROR_SUCCESS : result(rc);
}

// Remove every entry of kind tag (VALUE_TAG or KEY_TAG) under key in the
// write transaction txn; for key entries, append the ids of the subkeys
// removed to children. Returns a Win32 result.
LONG Store::erase_entries(MDB_txn *txn, unsigned char tag, KeyId key, std::vector<KeyId> *children)
{
    MDB_cursor *cursor = nullptr;
    int rc = inireg_cursor_open(txn, table_, &cursor);
    if (rc != MDB_SUCCESS)
        return result(rc);
    unsigned char prefix[KEY_HEAD];
    prefix[0] = tag;
    put_id(prefix + 1, key);
    LONG status = ERROR_SUCCESS;
    for (;;) {
        // Seek again after each removal rather than trust where a removal
        // leaves the cursor.
        MDB_val seek = {KEY_HEAD, prefix};
        MDB_val at, found;
        rc = cursor_get(cursor, &seek, MDB_SET_RANGE, at, found);
        if (rc == MDB_NOTFOUND)
            break;
        if (rc != MDB_SUCCESS) {
            status = result(rc);
            break;
        }
        if (at.mv_size < KEY_HEAD || memcmp(at.mv_data, prefix, KEY_HEAD) != 0)
            break;
        if (children) {
            KeyId child = 0;
            const char *name;
            size_t name_size;
            if (!parse_key_entry(found.mv_data, found.mv_size, child, name, name_size)) {
                status = ERROR_REGISTRY_CORRUPT;
                break;
            }
            children->push_back(child);  // may throw: write() aborts txn
        }
        rc = inireg_cursor_del(cursor);
        if (rc != MDB_SUCCESS) {
            status = result(rc);
            break;
        }
    }
    // A cursor of a write transaction goes with it: after a fault, with
    // the abort.
    if (rc == INIREG_LMDB_FAULT)
        return status;
    int closed = inireg_cursor_close(cursor);
    if (closed != MDB_SUCCESS) {
        torn_ = true;
        status = result(closed);
    }
    return status;
}

// Remove the key at path under parent with its subtree in the write
// transaction txn. Returns a Win32 result, as delete_key.
LONG Store::erase_key(MDB_txn *txn, KeyId parent, const std::string &path)
{
    if (path.find('\0') != std::string::npos)
        return ERROR_INVALID_PARAMETER;
    LONG status = check_path(path.c_str());
    if (status != ERROR_SUCCESS)
        return status;
    // The last name on the path, and the path of the key that holds it.
    size_t last = path.find_last_not_of('\\');
    if (last == std::string::npos)
        return ERROR_ACCESS_DENIED;
    size_t first = path.find_last_of('\\', last);
    first = first == std::string::npos ? 0 : first + 1;
    KeyId holder = 0;
    holder_path_.assign(path, 0, first);
    status = walk(txn, parent, holder_path_.c_str(), false, holder, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    unsigned char key_bytes[MAX_KEY_SIZE];
    MDB_val entry_key = {make_key(key_bytes, KEY_TAG, holder, path.data() + first, last + 1 - first, fold_), key_bytes};
    MDB_val found;
    int rc = get(txn, entry_key, found);
    if (rc != MDB_SUCCESS)
        return result(rc);
    KeyId id = 0;
    const char *name;
    size_t name_size;
    if (!parse_key_entry(found.mv_data, found.mv_size, id, name, name_size))
        return ERROR_REGISTRY_CORRUPT;
    rc = inireg_cursor_del_key(write_cursor_, &entry_key);
    if (rc != MDB_SUCCESS)
        return result(rc);
    // The subtree, one key at a time: its values, then its subkeys' entries,
    // whose keys are removed in turn.
    pending_.assign(1, id);
    while (!pending_.empty()) {
        KeyId at = pending_.back();
        pending_.pop_back();
        status = erase_entries(txn, VALUE_TAG, at, nullptr);
        if (status == ERROR_SUCCESS)
            status = erase_entries(txn, KEY_TAG, at, &pending_);
        if (status != ERROR_SUCCESS)
            return status;
    }
    return ERROR_SUCCESS;
}

// Make change in the write transaction txn. Returns a Win32 result; a
// deletion of what is not there succeeds.
LONG Store::apply_change(MDB_txn *txn, const Change &change)
{
    if (change.parent == ROOT_CLASSES_ROOT)
        return apply_view_change(txn, change);
    if (change.kind == Change::Kind::delete_key) {
        LONG status = erase_key(txn, change.parent, change.path);
        return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
    }
    LONG status = check_change(change);
    if (status != ERROR_SUCCESS)
        return status;
    bool create = change.kind == Change::Kind::create_key || change.kind == Change::Kind::set_value;
    KeyId key = 0;
    status = walk(txn, change.parent, change.path.c_str(), create, key, nullptr);
    if (status == ERROR_FILE_NOT_FOUND && !create)
        return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS)
        return status;
    switch (change.kind) {
    case Change::Kind::set_value: {
        bool put = false;
        return put_value(txn, key, change.name.data(), change.name.size(), change.type,
                         reinterpret_cast<const BYTE *>(change.data.data()), change.data.size(), change.as_stored,
                         put);
    }
    case Change::Kind::delete_value:
        status = erase_value(txn, key, change.name.data(), change.name.size());
        return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
    case Change::Kind::delete_values:
        return erase_entries(txn, VALUE_TAG, key, nullptr);
    default:
        return ERROR_SUCCESS;
    }
}

LONG Store::delete_value(KeyId key, const char *name)
{
    size_t name_size = 0;
    if (!value_name_size(name, name_size))
        return ERROR_INVALID_PARAMETER;
    return write([&](MDB_txn *txn, bool &) {
        LONG allowed = may_write();
        return allowed == ERROR_SUCCESS ? erase_value(txn, key, name ? name : "", name_size) : allowed;
    });
}

LONG Store::delete_key(KeyId parent, const char *path)
{
    LONG status = check_path(path);
    if (status != ERROR_SUCCESS)
        return status;
    try {
        std::string names = path ? path : "";
        return write([&](MDB_txn *txn, bool &) {
            LONG allowed = may_write();
            if (allowed != ERROR_SUCCESS)
                return allowed;
            if (parent != ROOT_CLASSES_ROOT)
                return erase_key(txn, parent, names);
            bool moved = false;
            LONG done = move_earlier_classes(txn, moved);
            return done == ERROR_SUCCESS ? erase_view_key(txn, names) : done;
        });
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG Store::apply(const std::vector<Change> &changes, size_t *failed)
{
    // The change that failed; changes.size() while none has.
    size_t at = changes.size();
    LONG status = ERROR_SUCCESS;
    LONG usable_now = usable();
    if (usable_now != ERROR_SUCCESS) {
        status = usable_now;
    } else if (!changes.empty()) {
        status = write([&](MDB_txn *txn, bool &) {
            LONG done = may_write();
            try {
                for (size_t i = 0; i < changes.size() && done == ERROR_SUCCESS; ++i) {
                    at = i;
                    done = apply_change(txn, changes[i]);
                }
            } catch (const std::bad_alloc &) {
                done = ERROR_NOT_ENOUGH_MEMORY;
            }
            // A failed commit is no one change's.
            if (done == ERROR_SUCCESS)
                at = changes.size();
            return done;
        });
    }
    if (status != ERROR_SUCCESS && failed)
        *failed = at;
    return status;
}

// ==========================================================================
// 6. HKEY_CLASSES_ROOT's view
// ==========================================================================

// Find the keys of HKEY_CLASSES_ROOT's view at path (checked) in txn, as
// find_view says: sets view, and appends to spelling (when not NULL) the
// names as the first tree that has the key spells them. Returns a Win32
// result; ERROR_FILE_NOT_FOUND when no tree has the key.
LONG Store::walk_view(MDB_txn *txn, const char *path, KeyView &view, std::string *spelling)
{
    const KeyId roots[VIEW_TREES] = {ROOT_CURRENT_USER, ROOT_CLASSES_ROOT, ROOT_LOCAL_MACHINE};
    KeyView found;
    bool any = false;
    std::string names;
    for (size_t i = 0; i < VIEW_TREES; ++i) {
        KeyId at = roots[i];
        LONG status = ERROR_SUCCESS;
        if (at != ROOT_CLASSES_ROOT)
            status = walk(txn, at, CLASSES_PATH, false, at, nullptr);
        if (status == ERROR_SUCCESS)
            status = walk(txn, at, path, false, found.keys[i], spelling && !any ? &names : nullptr);
        if (status == ERROR_FILE_NOT_FOUND) {
            found.keys[i] = 0;
            if (!any)
                names.clear();
            continue;
        }
        if (status != ERROR_SUCCESS)
            return status;
        any = true;
    }
    if (!any)
        return ERROR_FILE_NOT_FOUND;
    if (spelling)
        spelling->append(names);
    view = found;
    return ERROR_SUCCESS;
}

// Set held to whether the earlier tree (ROOT_CLASSES_ROOT) holds any key
// or value, in txn. Returns a Win32 result.
LONG Store::earlier_classes(MDB_txn *txn, bool &held)
{
    std::vector<Value> values;
    std::vector<Subkey> subkeys;
    LONG status = list_entries(txn, ROOT_CLASSES_ROOT, &values, nullptr);
    if (status == ERROR_SUCCESS)
        status = list_entries(txn, ROOT_CLASSES_ROOT, nullptr, &subkeys);
    held = !values.empty() || !subkeys.empty();
    return status;
}

// Move what the earlier tree (ROOT_CLASSES_ROOT) holds into the machine's
// classes, in the write transaction txn, so that HKEY_CLASSES_ROOT gives
// what it gave before and HKEY_LOCAL_MACHINE\Software\Classes holds it
// too. A key of a name that the machine's classes lack moves whole, with
// everything below it; one of a name that they have is merged into theirs,
// which keeps its spelling. A value moves into the machine's key; where
// that key has a value of the same name with another type or other bytes,
// the earlier one replaces it (HKEY_CLASSES_ROOT goes on giving it), and
// the machine's is first set aside at the same path below
// CLASSES_SET_ASIDE_PATH, so that nothing is lost. Sets moved to whether
// the earlier tree held anything. Returns a Win32 result.
LONG Store::move_earlier_classes(MDB_txn *txn, bool &moved)
{
    moved = false;
    bool held = false;
    LONG status = earlier_classes(txn, held);
    if (status != ERROR_SUCCESS || !held)
        return status;
    moved = true;
    KeyId classes = 0;
    status = walk(txn, ROOT_LOCAL_MACHINE, CLASSES_PATH, true, classes, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    // The keys still to move, each with the key it goes into and its path
    // below the classes ("" or "\Name..."), the next one last.
    struct Move {
        KeyId from;
        KeyId into;
        std::string path;
    };
    std::vector<Move> pending = {{ROOT_CLASSES_ROOT, classes, ""}};
    std::vector<Value> values;
    std::vector<Subkey> subkeys;
    unsigned char key_bytes[MAX_KEY_SIZE];
    while (!pending.empty()) {
        Move at = std::move(pending.back());
        pending.pop_back();
        values.clear();
        subkeys.clear();
        status = list_entries(txn, at.from, &values, nullptr);
        if (status == ERROR_SUCCESS)
            status = list_entries(txn, at.from, nullptr, &subkeys);
        if (status != ERROR_SUCCESS)
            return status;
        for (const Value &value : values) {
            MDB_val table_key = {
                make_key(key_bytes, VALUE_TAG, at.into, value.name.data(), value.name.size(), fold_), key_bytes};
            MDB_val found;
            int rc = get(txn, table_key, found);
            if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND)
                return result(rc);
            DWORD type = REG_NONE;
            const char *name = nullptr;
            size_t name_size = 0, size = 0;
            const unsigned char *data = nullptr;
            bool as_stored = false;
            if (rc == MDB_SUCCESS &&
                !parse_record(found.mv_data, found.mv_size, type, name, name_size, data, size, as_stored))
                return ERROR_REGISTRY_CORRUPT;
            if (rc == MDB_SUCCESS && (type != value.type || size != value.data.size() || as_stored != value.as_stored ||
                                      (size > 0 && memcmp(data, value.data.data(), size) != 0))) {
                // Copied out of scratch_, which the walk reuses.
                std::string kept_name(name, name_size);
                std::string kept(reinterpret_cast<const char *>(data), size);
                std::string aside_path = CLASSES_SET_ASIDE_PATH + at.path;
                KeyId aside = 0;
                bool put = false;
                status = walk(txn, ROOT_LOCAL_MACHINE, aside_path.c_str(), true, aside, nullptr);
                if (status == ERROR_SUCCESS)
                    status = put_value(txn, aside, kept_name.data(), kept_name.size(), type,
                                       reinterpret_cast<const BYTE *>(kept.data()), kept.size(), as_stored, put);
                if (status != ERROR_SUCCESS)
                    return status;
            }
            bool put = false;
            status = put_value(txn, at.into, value.name.data(), value.name.size(), value.type,
                               reinterpret_cast<const BYTE *>(value.data.data()), value.data.size(), value.as_stored,
                               put);
            if (status != ERROR_SUCCESS)
                return status;
        }
        status = erase_entries(txn, VALUE_TAG, at.from, nullptr);
        if (status != ERROR_SUCCESS)
            return status;
        for (const Subkey &subkey : subkeys) {
            MDB_val entry_key = {
                make_key(key_bytes, KEY_TAG, at.into, subkey.name.data(), subkey.name.size(), fold_), key_bytes};
            MDB_val found;
            int rc = get(txn, entry_key, found);
            if (rc == MDB_NOTFOUND) {
                // The key's entry under its new parent: the same id, and so
                // everything below it, and its spelling.
                unsigned char entry_bytes[ID_SIZE + MAX_NAME_SIZE];
                put_id(entry_bytes, subkey.id);
                memcpy(entry_bytes + ID_SIZE, subkey.name.data(), subkey.name.size());
                MDB_val entry = {ID_SIZE + subkey.name.size(), entry_bytes};
                rc = inireg_cursor_put(write_cursor_, &entry_key, &entry, 0);
                if (rc != MDB_SUCCESS)
                    return result(rc);
                continue;
            }
            if (rc != MDB_SUCCESS)
                return result(rc);
            KeyId into = 0;
            const char *spelled;
            size_t spelled_size;
            if (!parse_key_entry(found.mv_data, found.mv_size, into, spelled, spelled_size))
                return ERROR_REGISTRY_CORRUPT;
            pending.push_back({subkey.id, into, at.path + "\\" + std::string(spelled, spelled_size)});
        }
        status = erase_entries(txn, KEY_TAG, at.from, nullptr);
        if (status != ERROR_SUCCESS)
            return status;
    }
    return ERROR_SUCCESS;
}

LONG Store::find_view(KeyId root, const char *path, KeyView &view, std::string *spelling)
{
    if (root != ROOT_CLASSES_ROOT) {
        KeyId id = 0;
        LONG status = find_key(root, path, id, spelling);
        if (status == ERROR_SUCCESS) {
            view = KeyView();
            view.keys[0] = id;
        }
        return status;
    }
    try {
        std::string classes_path;
        LONG status = classes_path_of(path, classes_path);
        if (status != ERROR_SUCCESS)
            return status;
        status = usable();
        if (status != ERROR_SUCCESS)
            return status;
        if (empty_) {
            if (path && *path)
                return ERROR_FILE_NOT_FOUND;
            view = KeyView();
            view.keys[1] = ROOT_CLASSES_ROOT;
            return ERROR_SUCCESS;
        }
        std::string names;
        KeyView found;
        status = checked_read([&] { names.clear(); }, [&](MDB_txn *txn) {
            return walk_view(txn, path, found, spelling ? &names : nullptr);
        });
        if (status != ERROR_SUCCESS)
            return status;
        if (spelling)
            spelling->append(names);
        view = found;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG Store::create_view(const char *path, KeyView &view)
{
    try {
        std::string classes_path;
        LONG status = classes_path_of(path, classes_path);
        if (status != ERROR_SUCCESS)
            return status;
        // As create_key reads it, for the writes that follow.
        size_limit_ = os::file_size_limit();
        status = usable();
        if (status != ERROR_SUCCESS)
            return status;
        if (empty_)
            return ERROR_ACCESS_DENIED;
        // Most opens find the key and nothing to move: look without the
        // write lock first.
        KeyView found;
        bool held = false;
        status = checked_read([&] { found = KeyView(); }, [&](MDB_txn *txn) -> LONG {
            LONG got = earlier_classes(txn, held);
            return got == ERROR_SUCCESS ? walk_view(txn, path, found, nullptr) : got;
        });
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            return status;
        bool there = status == ERROR_SUCCESS;
        bool made_there = there && (found.keys[0] || found.keys[2]);
        if (made_there && !held) {
            view = found;
            return ERROR_SUCCESS;
        }
        // Another process may have moved or made it meanwhile: look again.
        KeyView made;
        status = write([&](MDB_txn *txn, bool &changed) -> LONG {
            LONG done = may_write();
            bool moved = false;
            if (done == ERROR_SUCCESS)
                done = move_earlier_classes(txn, moved);
            if (done == ERROR_SUCCESS)
                done = walk_view(txn, path, made, nullptr);
            bool create = done == ERROR_FILE_NOT_FOUND || (done == ERROR_SUCCESS && !made.keys[0] && !made.keys[2]);
            if (create) {
                made = KeyView();
                done = walk(txn, ROOT_LOCAL_MACHINE, classes_path.c_str(), true, made.keys[2], nullptr);
            }
            changed = moved || create;
            return done;
        });
        if (status == ERROR_SUCCESS) {
            view = made;
            return ERROR_SUCCESS;
        }
        // The move could not be made: a key that is there opens as it is.
        if (there && made_there) {
            view = found;
            return ERROR_SUCCESS;
        }
        return status;
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG Store::read_value(const KeyView &view, const char *name, ValueRead &io)
{
    size_t name_size = 0;
    if (!value_name_size(name, name_size))
        return ERROR_INVALID_PARAMETER;
    LONG usable_now = usable();
    if (usable_now != ERROR_SUCCESS)
        return usable_now;
    if (empty_)
        return ERROR_FILE_NOT_FOUND;
    ValueRead read = io;
    LONG status = checked_read([&] { read = io; }, [&](MDB_txn *txn) -> LONG {
        for (KeyId key : view.keys) {
            if (!key)
                continue;
            unsigned char key_bytes[MAX_KEY_SIZE];
            MDB_val table_key = {make_key(key_bytes, VALUE_TAG, key, name, name_size, fold_), key_bytes};
            MDB_val found;
            int rc = get(txn, table_key, found);
            if (rc == MDB_NOTFOUND)
                continue;
            if (rc != MDB_SUCCESS)
                return result(rc);
            return copy_value(found, read);
        }
        return ERROR_FILE_NOT_FOUND;
    });
    if (status == ERROR_SUCCESS)
        io = read;
    return status;
}

LONG Store::list_values(const KeyView &view, std::vector<Value> &out)
{
    out.clear();
    if (!view.keys[1] && !view.keys[2])
        return list_values(view.keys[0], out);
    LONG status = usable();
    if (status != ERROR_SUCCESS || empty_)
        return status;
    try {
        // By name lowercased, as the table orders them; the first tree's wins.
        std::map<std::string, Value> merged;
        std::vector<Value> tree;
        status = checked_read([&] { merged.clear(); }, [&](MDB_txn *txn) -> LONG {
            for (KeyId key : view.keys) {
                if (!key)
                    continue;
                tree.clear();
                LONG listed = list_entries(txn, key, &tree, nullptr);
                if (listed != ERROR_SUCCESS)
                    return listed;
                for (Value &value : tree)
                    merged.emplace(folded(value.name), std::move(value));
            }
            return ERROR_SUCCESS;
        });
        if (status == ERROR_SUCCESS) {
            out.reserve(merged.size());
            for (auto &entry : merged)
                out.push_back(std::move(entry.second));
        }
    } catch (const std::bad_alloc &) {
        status = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (status != ERROR_SUCCESS)
        out.clear();
    return status;
}

LONG Store::list_subkeys(const KeyView &view, std::vector<SubkeyView> &out)
{
    out.clear();
    LONG status = ERROR_SUCCESS;
    try {
        if (!view.keys[1] && !view.keys[2]) {
            std::vector<Subkey> subkeys;
            status = list_subkeys(view.keys[0], subkeys);
            for (size_t i = 0; status == ERROR_SUCCESS && i < subkeys.size(); ++i) {
                out.emplace_back();
                out.back().view.keys[0] = subkeys[i].id;
                out.back().name = std::move(subkeys[i].name);
            }
        } else {
            status = usable();
            if (status != ERROR_SUCCESS || empty_)
                return status;
            // By name lowercased, as the table orders them, with each
            // tree's subkey of that name.
            std::map<std::string, SubkeyView> merged;
            std::vector<Subkey> tree;
            status = checked_read([&] { merged.clear(); }, [&](MDB_txn *txn) -> LONG {
                for (size_t i = 0; i < VIEW_TREES; ++i) {
                    if (!view.keys[i])
                        continue;
                    tree.clear();
                    LONG listed = list_entries(txn, view.keys[i], nullptr, &tree);
                    if (listed != ERROR_SUCCESS)
                        return listed;
                    for (Subkey &subkey : tree) {
                        SubkeyView &entry = merged[folded(subkey.name)];
                        if (entry.name.empty())
                            entry.name = std::move(subkey.name);
                        entry.view.keys[i] = subkey.id;
                    }
                }
                return ERROR_SUCCESS;
            });
            if (status == ERROR_SUCCESS) {
                out.reserve(merged.size());
                for (auto &entry : merged)
                    out.push_back(std::move(entry.second));
            }
        }
    } catch (const std::bad_alloc &) {
        status = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (status != ERROR_SUCCESS)
        out.clear();
    return status;
}

// Remove the key of HKEY_CLASSES_ROOT's view at path from the user's and
// the machine's classes in the write transaction txn, as delete_key says.
// Returns a Win32 result; ERROR_FILE_NOT_FOUND when neither has it.
LONG Store::erase_view_key(MDB_txn *txn, const std::string &path)
{
    if (path.find_first_not_of('\\') == std::string::npos)
        return ERROR_ACCESS_DENIED;
    std::string classes_path = std::string(CLASSES_PATH) + "\\" + path;
    LONG user = erase_key(txn, ROOT_CURRENT_USER, classes_path);
    if (user != ERROR_SUCCESS && user != ERROR_FILE_NOT_FOUND)
        return user;
    LONG machine = erase_key(txn, ROOT_LOCAL_MACHINE, classes_path);
    if (machine != ERROR_SUCCESS && machine != ERROR_FILE_NOT_FOUND)
        return machine;
    return user == ERROR_SUCCESS || machine == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Make change, whose parent is ROOT_CLASSES_ROOT, in the write transaction
// txn, as through HKEY_CLASSES_ROOT's view (see Change), after moving the
// earlier tree into it. Returns a Win32 result; a deletion of what is not
// there succeeds.
LONG Store::apply_view_change(MDB_txn *txn, const Change &change)
{
    bool moved = false;
    if (change.kind == Change::Kind::delete_key) {
        LONG status = check_path(change.path.c_str());
        if (status == ERROR_SUCCESS && change.path.find('\0') != std::string::npos)
            status = ERROR_INVALID_PARAMETER;
        if (status == ERROR_SUCCESS)
            status = move_earlier_classes(txn, moved);
        if (status == ERROR_SUCCESS)
            status = erase_view_key(txn, change.path);
        return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
    }
    LONG status = check_change(change);
    std::string classes_path;
    if (status == ERROR_SUCCESS)
        status = classes_path_of(change.path.c_str(), classes_path);
    if (status == ERROR_SUCCESS)
        status = move_earlier_classes(txn, moved);
    KeyView view;
    if (status == ERROR_SUCCESS)
        status = walk_view(txn, change.path.c_str(), view, nullptr);
    if (status == ERROR_FILE_NOT_FOUND)
        status = ERROR_SUCCESS;
    if (status != ERROR_SUCCESS)
        return status;
    bool create = change.kind == Change::Kind::create_key || change.kind == Change::Kind::set_value;
    if (create && !view.keys[0] && !view.keys[2]) {
        status = walk(txn, ROOT_LOCAL_MACHINE, classes_path.c_str(), true, view.keys[2], nullptr);
        if (status != ERROR_SUCCESS)
            return status;
    }
    switch (change.kind) {
    case Change::Kind::set_value: {
        bool put = false;
        return put_value(txn, view.written(), change.name.data(), change.name.size(), change.type,
                         reinterpret_cast<const BYTE *>(change.data.data()), change.data.size(), change.as_stored,
                         put);
    }
    case Change::Kind::delete_value:
    case Change::Kind::delete_values:
        for (KeyId key : view.keys) {
            if (!key)
                continue;
            if (change.kind == Change::Kind::delete_value)
                status = erase_value(txn, key, change.name.data(), change.name.size());
            else
                status = erase_entries(txn, VALUE_TAG, key, nullptr);
            if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
                return status;
        }
        return ERROR_SUCCESS;
    default:
        return ERROR_SUCCESS;
    }
}

}  // namespace registry
}  // namespace compat
