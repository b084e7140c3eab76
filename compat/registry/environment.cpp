// The LMDB environment that holds a registry store.
#include "registry/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "os/fault.h"
#include "os/file_size_signal.h"
#include "os/io.h"
#include "os/status.h"
#include "text/registry_record.h"

namespace compat {
namespace registry {

const char DATA_FILE[] = "/data.mdb";
const char LOCK_FILE[] = "/lock.mdb";
const char WRITERS_FILE[] = "/writers.lock";

const size_t INITIAL_DATA_SIZE = 64 * 1024;
const size_t GROWTH_STEP_MAX = 1024 * 1024;
size_t growth_step_override = 0;

namespace {

const char FORMAT_KEY[] = "mformat";
const char FORMAT[] = "inireg registry 2";
const char OLD_FORMAT[] = "inireg registry 1";
// Tries at opening an environment that another process is opening or closing.
const int OPEN_TRIES = 100;
// Bytes of LMDB's lock file given disk space ahead: the whole file as LMDB
// makes it for its default 126 readers (8 KiB), and room to spare.
const off_t LOCK_FILE_ROOM = 16384;

struct LmdbStatus {
    int rc;
    LONG status;
};

const LmdbStatus LMDB_STATUSES[] = {
    {MDB_SUCCESS, ERROR_SUCCESS},
    {MDB_NOTFOUND, ERROR_FILE_NOT_FOUND},
    {MDB_MAP_FULL, ERROR_DISK_FULL},
    {MDB_INVALID, ERROR_REGISTRY_CORRUPT},
    {MDB_VERSION_MISMATCH, ERROR_REGISTRY_CORRUPT},
    {MDB_CORRUPTED, ERROR_REGISTRY_CORRUPT},
    {MDB_PAGE_NOTFOUND, ERROR_REGISTRY_CORRUPT},
    {MDB_INCOMPATIBLE, ERROR_REGISTRY_CORRUPT},
    {EBADMSG, ERROR_REGISTRY_CORRUPT},
};

// LMDB calls that write or open files count for the fault injection of
// os/fault.h like the system calls they make: a commit as a pwrite, a sync
// as an fsync, an open as an open. Returns true, with error set, when this
// one is to fail.
bool lmdb_fault(os::Call call, int &error)
{
    return os::injected_fault(call, error);
}

// Give the lock file of the environment in folder its disk space before
// LMDB maps it: on a full disk, the first write to a mapped page that has no
// space behind it would end the process (SIGBUS) instead of failing. The
// file's size is left as it is, since every process sizes its reader table
// by it. Returns 0, or ENOSPC, EDQUOT or EFBIG when there is no room. Where
// no space can be set aside (the file cannot be opened here, or the file
// system does not support it), LMDB is left to open the file as it will.
int reserve_lock_file(const std::string &folder)
{
    os::Fd fd(os::open_file(folder + LOCK_FILE, O_RDWR | O_CREAT, 0600));
    if (!fd.valid())
        return 0;
    os::FileSizeSignalGuard guard;
    int err = os::reserve_space(fd.get(), 0, LOCK_FILE_ROOM, true);
    return err == ENOSPC || err == EDQUOT || err == EFBIG ? err : 0;
}

// Remap env at size bytes, the data file's size. Returns an LMDB result.
int set_map_size(MDB_env *env, size_t size, size_t &map_size)
{
    int rc = mdb_env_set_mapsize(env, size);
    if (rc == MDB_SUCCESS)
        map_size = size;
    return rc;
}

// The size the data file grows to from size, within limit and size_limit
// (both at least size), rounded down to whole pages of page_size.
size_t next_size(size_t size, size_t limit, rlim_t size_limit, size_t page_size)
{
    size_t step = growth_step_override;
    if (step == 0)
        step = size < INITIAL_DATA_SIZE ? INITIAL_DATA_SIZE - size : size < GROWTH_STEP_MAX ? size : GROWTH_STEP_MAX;
    size_t wanted = size + step;
    if (wanted > limit)
        wanted = limit;
    if (size_limit != RLIM_INFINITY && wanted > size_limit)
        wanted = static_cast<size_t>(size_limit);
    return wanted / page_size * page_size;
}

// The text of a format entry.
bool format_is(const MDB_val &found, const char *format, size_t size)
{
    return found.mv_size == size && memcmp(found.mv_data, format, size) == 0;
}

}  // namespace

LONG status_from_lmdb(int rc)
{
    for (const LmdbStatus &entry : LMDB_STATUSES) {
        if (entry.rc == rc)
            return entry.status;
    }
    // Any other LMDB code gives ERROR_REGISTRY_IO_FAILED there too.
    return os::status_from_errno(rc);
}

int open_environment(const std::string &folder, unsigned int flags, size_t map_size, MDB_env *&env)
{
    if (!(flags & MDB_NOLOCK)) {
        if (int err = reserve_lock_file(folder))
            return err;
    }
    for (int attempt = 1;; ++attempt) {
        MDB_env *made = nullptr;
        int rc = mdb_env_create(&made);
        if (rc != MDB_SUCCESS)
            return rc;
        rc = mdb_env_set_mapsize(made, map_size);
        if (rc == MDB_SUCCESS && lmdb_fault(os::Call::open, rc)) {
        } else if (rc == MDB_SUCCESS) {
            os::FileSizeSignalGuard guard;
            rc = mdb_env_open(made, folder.c_str(), flags, 0600);
        }
        if (rc == MDB_SUCCESS) {
            env = made;
            return rc;
        }
        mdb_env_close(made);
        if ((rc != EAGAIN && rc != EBUSY) || attempt == OPEN_TRIES)
            return rc;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

int begin_transaction(MDB_env *env, unsigned int flags, MDB_txn *&txn)
{
    int rc = mdb_txn_begin(env, nullptr, flags, &txn);
    unsigned int env_flags = 0;
    if (rc == MDB_MAP_RESIZED && mdb_env_get_flags(env, &env_flags) == MDB_SUCCESS && (env_flags & MDB_RDONLY)) {
        // Read-only, the map may be of any size: LMDB never sizes the file.
        rc = mdb_env_set_mapsize(env, 0);
        if (rc == MDB_SUCCESS)
            rc = mdb_txn_begin(env, nullptr, flags, &txn);
    }
    if (rc == MDB_READERS_FULL) {
        int dead = 0;
        if (mdb_reader_check(env, &dead) == MDB_SUCCESS && dead > 0)
            rc = mdb_txn_begin(env, nullptr, flags, &txn);
    }
    return rc;
}

int commit_transaction(MDB_txn *txn)
{
    int error = 0;
    if (lmdb_fault(os::Call::pwrite, error)) {
        mdb_txn_abort(txn);
        return error;
    }
    // Through the writable map a commit writes no page with a system call,
    // and never makes the file larger: no SIGXFSZ to hold off.
    return mdb_txn_commit(txn);
}

int data_file_size(MDB_env *env, size_t &size)
{
    int fd = -1;
    int rc = mdb_env_get_fd(env, &fd);
    if (rc != MDB_SUCCESS)
        return rc;
    struct stat st;
    if (!os::stat_fd(fd, st))
        return errno;
    size = static_cast<size_t>(st.st_size);
    return 0;
}

int adopt_file_size(MDB_env *env, size_t &map_size)
{
    size_t size = 0;
    int rc = data_file_size(env, size);
    if (rc != 0)
        return rc;
    // Never below the map: LMDB would cut the file to the size given.
    return size > map_size ? set_map_size(env, size, map_size) : MDB_SUCCESS;
}

int grow_data_file(MDB_env *env, size_t limit, rlim_t size_limit, size_t &map_size)
{
    size_t size = 0;
    int rc = data_file_size(env, size);
    if (rc != 0)
        return rc;
    if (size > map_size)
        return set_map_size(env, size, map_size);
    MDB_stat stat;
    rc = mdb_env_stat(env, &stat);
    if (rc != MDB_SUCCESS)
        return rc;
    size_t page = stat.ms_psize;
    size_t wanted = next_size(size, limit > size ? limit : size, size_limit > size ? size_limit : size, page);
    if (wanted <= size)
        return size_limit != RLIM_INFINITY && size_limit <= limit ? EFBIG : MDB_MAP_FULL;
    int fd = -1;
    rc = mdb_env_get_fd(env, &fd);
    if (rc != MDB_SUCCESS)
        return rc;
    // On a disk too full for a whole step, smaller steps, down to one page.
    int err = 0;
    for (size_t step = wanted - size;; step = step / 2 / page * page) {
        {
            os::FileSizeSignalGuard guard;
            err = os::reserve_space(fd, static_cast<off_t>(size), static_cast<off_t>(step), false);
        }
        if (err == 0) {
            wanted = size + step;
            break;
        }
        if ((err != ENOSPC && err != EDQUOT) || step <= page)
            return err;
    }
    return set_map_size(env, wanted, map_size);
}

int fill_data_file(MDB_env *env)
{
    size_t size = 0;
    int rc = data_file_size(env, size);
    if (rc != 0 || size == 0)
        return rc;
    int fd = -1;
    rc = mdb_env_get_fd(env, &fd);
    if (rc != MDB_SUCCESS)
        return rc;
    os::FileSizeSignalGuard guard;
    return os::reserve_space(fd, 0, static_cast<off_t>(size), false);
}

LONG check_format(MDB_txn *txn, MDB_dbi table, Format &format)
{
    MDB_val key = {sizeof FORMAT_KEY - 1, const_cast<char *>(FORMAT_KEY)};
    MDB_val found;
    int rc = mdb_get(txn, table, &key, &found);
    if (rc == MDB_NOTFOUND) {
        MDB_stat stat;
        rc = mdb_stat(txn, table, &stat);
        if (rc != MDB_SUCCESS)
            return status_from_lmdb(rc);
        format = Format::none;
        return stat.ms_entries == 0 ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
    }
    if (rc != MDB_SUCCESS)
        return status_from_lmdb(rc);
    if (format_is(found, FORMAT, sizeof FORMAT - 1))
        format = Format::current;
    else if (format_is(found, OLD_FORMAT, sizeof OLD_FORMAT - 1))
        format = Format::old;
    else
        return ERROR_REGISTRY_CORRUPT;
    return ERROR_SUCCESS;
}

LONG mark_format(MDB_txn *txn, MDB_dbi table)
{
    Format format = Format::none;
    LONG status = check_format(txn, table, format);
    if (status != ERROR_SUCCESS || format == Format::current)
        return status;
    MDB_val key = {sizeof FORMAT_KEY - 1, const_cast<char *>(FORMAT_KEY)};
    MDB_val value = {sizeof FORMAT - 1, const_cast<char *>(FORMAT)};
    return status_from_lmdb(mdb_put(txn, table, &key, &value, 0));
}

namespace {

// LMDB's page layout, as its data file holds it: a header of PAGE_HEAD
// bytes (page number, 2 bytes unused, flags, then for an overflow page the
// number of pages it spans), items after it. An item too large for a leaf
// page is kept on overflow pages of its own, its data right after the
// first page's header; an item in a leaf page lies after its node's head
// and key, never right after the page header.
const size_t PAGE_HEAD = 16;
const uint16_t OVERFLOW_PAGE = 0x04;
const size_t META_PAGES = 2;
// The free list's table.
const MDB_dbi FREE_TABLE = 0;

// What a page of the file was found to be.
enum PageUse : unsigned char { unseen, meta, main_leaf, free_leaf, overflow, free_page };

// The pages of one snapshot, as the items in it show them.
class PageMap {
public:
    PageMap(size_t last_page, size_t page_size, bool locate)
        : uses_(last_page + 1, unseen), page_size_(page_size), locate_(locate)
    {
        for (size_t page = 0; page < META_PAGES && page <= last_page; ++page)
            uses_[page] = meta;
    }

    size_t last_page() const { return uses_.size() - 1; }

    // Note page as used for use; a page of a leaf kind may hold many items.
    bool mark(size_t page, PageUse use)
    {
        if (page >= uses_.size())
            return false;
        if (uses_[page] == unseen) {
            uses_[page] = use;
            if (use == main_leaf || use == free_leaf)
                ++leaves_[use == free_leaf];
            return true;
        }
        return uses_[page] == use && (use == main_leaf || use == free_leaf);
    }

    // Check the item whose key and data LMDB handed out, in a table whose
    // leaf pages are of kind leaf; counts the overflow pages it spans into
    // overflow_pages. False when it is damaged.
    bool check_item(const MDB_val &key, const MDB_val &data, PageUse leaf, size_t &overflow_pages)
    {
        if (!locate_)
            return true;
        size_t key_page = 0, key_offset = 0;
        if (!locate(key.mv_data, key_page, key_offset) || key_offset + key.mv_size > page_size_ ||
            !mark(key_page, leaf))
            return false;
        if (data.mv_size == 0)
            return true;
        size_t data_page = 0, data_offset = 0;
        if (!locate(data.mv_data, data_page, data_offset))
            return false;
        if (data_offset != PAGE_HEAD)
            return data_page == key_page && data_offset + data.mv_size <= page_size_;
        const unsigned char *head = static_cast<const unsigned char *>(data.mv_data) - PAGE_HEAD;
        uint16_t flags;
        uint32_t pages;
        memcpy(&flags, head + 10, sizeof flags);
        memcpy(&pages, head + 12, sizeof pages);
        size_t needed = (PAGE_HEAD - 1 + data.mv_size) / page_size_ + 1;
        if (!(flags & OVERFLOW_PAGE) || pages < needed || pages > last_page() + 1 - data_page)
            return false;
        for (size_t page = data_page; page < data_page + pages; ++page) {
            if (!mark(page, overflow))
                return false;
        }
        overflow_pages += pages;
        return true;
    }

    size_t leaves(PageUse leaf) const { return leaves_[leaf == free_leaf]; }

private:
    // Set page and offset to where address lies. The first address taken
    // fixes where the map starts, by the page number in its page's header;
    // every page met after must carry its own number. False when it does
    // not or lies outside the snapshot.
    bool locate(const void *address, size_t &page, size_t &offset)
    {
        uintptr_t at = reinterpret_cast<uintptr_t>(address);
        uintptr_t start = at & ~static_cast<uintptr_t>(page_size_ - 1);
        uint64_t number;
        memcpy(&number, reinterpret_cast<const void *>(start), sizeof number);
        if (!based_) {
            if (number > last_page())
                return false;
            base_ = start - static_cast<uintptr_t>(number) * page_size_;
            based_ = true;
        }
        if (start < base_ || (start - base_) / page_size_ > last_page() || (start - base_) / page_size_ != number)
            return false;
        page = static_cast<size_t>(number);
        offset = static_cast<size_t>(at - start);
        return true;
    }

    std::vector<unsigned char> uses_;
    size_t page_size_;
    bool locate_;
    bool based_ = false;
    uintptr_t base_ = 0;
    size_t leaves_[2] = {0, 0};
};

// Walk every item of table in txn with a cursor, calling check(key, data)
// on each until it returns false. Returns an LMDB result, or MDB_CORRUPTED
// when check refused an item.
template <typename Check>
int walk_items(MDB_txn *txn, MDB_dbi table, Check check)
{
    MDB_cursor *cursor = nullptr;
    int rc = mdb_cursor_open(txn, table, &cursor);
    if (rc != MDB_SUCCESS)
        return rc;
    MDB_val key, data;
    while ((rc = mdb_cursor_get(cursor, &key, &data, MDB_NEXT)) == MDB_SUCCESS) {
        if (!check(key, data)) {
            rc = MDB_CORRUPTED;
            break;
        }
    }
    mdb_cursor_close(cursor);
    return rc == MDB_NOTFOUND ? MDB_SUCCESS : rc;
}

// The pages a table's own tree takes.
size_t tree_pages(const MDB_stat &stat)
{
    return stat.ms_branch_pages + stat.ms_leaf_pages + stat.ms_overflow_pages;
}

}  // namespace

LONG check_structure(MDB_txn *txn, MDB_dbi table, size_t last_page)
{
    MDB_env *env = mdb_txn_env(txn);
    MDB_envinfo info;
    MDB_stat env_stat, main_stat, free_stat;
    int rc = mdb_env_info(env, &info);
    if (rc == MDB_SUCCESS)
        rc = mdb_env_stat(env, &env_stat);
    if (rc == MDB_SUCCESS)
        rc = mdb_stat(txn, table, &main_stat);
    if (rc == MDB_SUCCESS)
        rc = mdb_stat(txn, FREE_TABLE, &free_stat);
    if (rc != MDB_SUCCESS)
        return status_from_lmdb(rc);
    size_t page_size = env_stat.ms_psize;
    size_t map_pages = info.me_mapsize / page_size;
    if (map_pages < META_PAGES)
        return ERROR_REGISTRY_CORRUPT;
    // Without the snapshot's own last page, the newest one bounds the pages
    // (it only grows), and the pages are not added up.
    bool known = last_page != ~size_t(0);
    size_t bound = known ? last_page : info.me_last_pgno;
    if (bound >= map_pages)
        bound = map_pages - 1;
    // Items are found on their pages by their addresses, where the map's
    // pages are the system's (as in every store made on this system).
    long system_page = sysconf(_SC_PAGESIZE);
    bool locate = system_page > 0 && static_cast<size_t>(system_page) == page_size;

    try {
        PageMap pages(bound, page_size, locate);
        size_t free_count = 0, free_overflow = 0, main_overflow = 0;
        rc = walk_items(txn, FREE_TABLE, [&](const MDB_val &key, const MDB_val &data) {
            if (key.mv_size != sizeof(size_t) || data.mv_size < sizeof(size_t) || data.mv_size % sizeof(size_t))
                return false;
            if (!pages.check_item(key, data, free_leaf, free_overflow))
                return false;
            size_t count;
            memcpy(&count, data.mv_data, sizeof count);
            if (count != data.mv_size / sizeof(size_t) - 1)
                return false;
            const unsigned char *listed = static_cast<const unsigned char *>(data.mv_data) + sizeof(size_t);
            size_t previous = ~size_t(0);
            for (size_t n = 0; n < count; ++n) {
                size_t page;
                memcpy(&page, listed + n * sizeof page, sizeof page);
                // Each list runs from the highest page down.
                if (page < META_PAGES || page >= previous || !pages.mark(page, free_page))
                    return false;
                previous = page;
            }
            free_count += count;
            return true;
        });
        if (rc == MDB_SUCCESS) {
            rc = walk_items(txn, table, [&](const MDB_val &key, const MDB_val &data) {
                return pages.check_item(key, data, main_leaf, main_overflow);
            });
        }
        if (rc != MDB_SUCCESS)
            return status_from_lmdb(rc);
        if (locate && (main_overflow != main_stat.ms_overflow_pages || free_overflow != free_stat.ms_overflow_pages ||
                       pages.leaves(main_leaf) != main_stat.ms_leaf_pages ||
                       pages.leaves(free_leaf) != free_stat.ms_leaf_pages))
            return ERROR_REGISTRY_CORRUPT;
        if (known && META_PAGES + tree_pages(main_stat) + tree_pages(free_stat) + free_count != last_page + 1)
            return ERROR_REGISTRY_CORRUPT;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG probe_store(const std::string &folder, bool writable, size_t map_size, bool read_format, Format &format,
                 LONG &format_status)
{
    MDB_env *env = nullptr;
    int rc = open_environment(folder, MDB_RDONLY | MDB_NOLOCK | MDB_NOTLS, map_size, env);
    if (rc != MDB_SUCCESS)
        return status_from_lmdb(rc);
    MDB_envinfo info;
    MDB_stat stat;
    int fd = -1;
    rc = mdb_env_info(env, &info);
    if (rc == MDB_SUCCESS)
        rc = mdb_env_stat(env, &stat);
    if (rc == MDB_SUCCESS)
        rc = mdb_env_get_fd(env, &fd);
    // The size is taken after the header was read: writers write pages
    // before the header that counts them.
    struct stat file;
    if (rc == MDB_SUCCESS && !os::stat_fd(fd, file))
        rc = errno;
    bool cut_short = rc == MDB_SUCCESS && static_cast<unsigned long long>(info.me_last_pgno + 1) * stat.ms_psize >
                                              static_cast<unsigned long long>(file.st_size);
    format_status = ERROR_SUCCESS;
    if (rc == MDB_SUCCESS && !cut_short && read_format) {
        MDB_txn *txn = nullptr;
        int read = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
        if (read == MDB_SUCCESS) {
            MDB_dbi table;
            read = mdb_dbi_open(txn, nullptr, 0, &table);
            format_status = read == MDB_SUCCESS ? check_format(txn, table, format) : status_from_lmdb(read);
            mdb_txn_abort(txn);
        } else {
            format_status = status_from_lmdb(read);
        }
    }
    mdb_env_close(env);
    if (rc != MDB_SUCCESS)
        return status_from_lmdb(rc);
    if (cut_short)
        return ERROR_REGISTRY_CORRUPT;
    if (writable && !os::can_access(folder + DATA_FILE, W_OK))
        return status_from_lmdb(errno);
    return ERROR_SUCCESS;
}

}  // namespace registry
}  // namespace compat
