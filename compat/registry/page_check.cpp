// The check of a data file's pages before LMDB is trusted with them.
#include "registry/page_check.h"

#include <lmdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "os/io.h"
#include "registry/result_codes.h"

// The checks below read the data file as LMDB 0.9 lays it out on a 64-bit
// host, where a page number (pgno_t, a size_t) and a transaction id take 8
// bytes each. Another version of LMDB, or a 32-bit host, lays out its meta
// pages and page headers otherwise, and every store would read as damaged:
// the build stops instead (CMakeLists.txt checks both at configure time too).
#if !defined(MDB_VERSION_MAJOR) || !defined(MDB_VERSION_MINOR) || MDB_VERSION_MAJOR != 0 || MDB_VERSION_MINOR != 9
#error "the registry's page checks are written for LMDB 0.9's data file format, and this lmdb.h is of another version"
#endif
static_assert(sizeof(size_t) == 8,
              "the registry's page checks read LMDB's data file with 8-byte page numbers (pgno_t is a size_t): "
              "they need a 64-bit host");

namespace compat {
namespace registry {

namespace {

// LMDB's layout of its data file (version 1), as the file holds it.
//
// Every page starts with a header: its number (8 bytes), 2 bytes unused,
// its flags (2), then the offsets of the free space, lower and upper (2
// each), or for the first of a run of overflow pages the pages it spans (4).
// A branch or leaf page holds after its header the offsets of its nodes (2
// bytes each, up to lower), and the nodes themselves from upper to its end.
// A node is 8 bytes (two halves of a number, flags, key size) and its key;
// a branch node's number is its child's page (flags as the top 16 bits), a
// leaf node's the size of its data, which follows its key, or lies on
// overflow pages (F_BIGDATA) whose first page number follows the key.
// The first key of a branch page is not used. A page's nodes, each taking
// an even number of bytes, lie side by side from upper to the page's end:
// LMDB closes the gap a node leaves and moves the nodes below it by the
// node's size, so a size that is not the node's moves other nodes' bytes.
const size_t PAGE_HEAD = 16;
const uint16_t P_BRANCH = 0x01;
const uint16_t P_LEAF = 0x02;
const uint16_t P_OVERFLOW = 0x04;
const uint16_t P_META = 0x08;
const size_t NODE_HEAD = 8;
const uint16_t F_BIGDATA = 0x01;
const uint64_t P_INVALID = ~uint64_t(0);
// The most a key may take (LMDB's MDB_MAXKEYSIZE) and a tree's deepest
// (its cursor's stack).
const size_t MAX_KEY = 511;
const unsigned MAX_DEPTH = 32;
const size_t META_PAGES = 2;
const uint32_t MAGIC = 0xBEEFC0DE;
const uint32_t DATA_VERSION = 1;

// The meta page after its header: magic (4), version (4), a fixed address
// (8), the map size (8), the two tables' records (48 each: 4 bytes unused
// (the free list's holds the page size), flags (2), depth (2), then branch,
// leaf and overflow pages, entries and root, 8 bytes each), the last page
// and the transaction id.
const size_t META_MAGIC = 16;
const size_t META_VERSION = 20;
const size_t META_TABLES = 40;
const size_t TABLE_SIZE = 48;
const size_t META_LAST_PAGE = 136;
const size_t META_TXNID = 144;
const size_t META_END = 152;
const int FREE_TABLE = 0;
const int MAIN_TABLE = 1;

uint16_t u16(const unsigned char *at)
{
    uint16_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

uint32_t u32(const unsigned char *at)
{
    uint32_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

uint64_t u64(const unsigned char *at)
{
    uint64_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

// A table's record in a meta page.
struct Table {
    uint16_t flags;
    uint16_t depth;
    uint64_t branch_pages, leaf_pages, overflow_pages, entries, root;
};

Table table_of(const unsigned char *meta, int which)
{
    const unsigned char *at = meta + META_TABLES + which * TABLE_SIZE;
    return {u16(at + 4), u16(at + 6), u64(at + 8), u64(at + 16), u64(at + 24), u64(at + 32), u64(at + 40)};
}

// What the walk of a tree found.
struct Found {
    uint64_t branch_pages = 0, leaf_pages = 0, overflow_pages = 0, entries = 0;
};

// A key that bounds a page's keys; absent at the tree's edges.
struct Bound {
    const unsigned char *data = nullptr;
    size_t size = 0;
    bool present = false;
};

class Checker {
public:
    Checker(int fd, size_t page_size, uint64_t last_page)
        : fd_(fd), page_size_(page_size), use_(last_page + 1, 0), levels_(MAX_DEPTH), spans_(MAX_DEPTH)
    {
        for (size_t page = 0; page < META_PAGES; ++page)
            use_[page] = 1;
    }

    // Walk the tree of table from its record; free_list for the free list.
    LONG walk_table(const Table &table, bool free_list)
    {
        free_list_ = free_list;
        found_ = Found();
        if (table.root == P_INVALID) {
            return table.depth == 0 && table.branch_pages == 0 && table.leaf_pages == 0 &&
                           table.overflow_pages == 0 && table.entries == 0
                       ? ERROR_SUCCESS
                       : ERROR_REGISTRY_CORRUPT;
        }
        if (table.depth == 0 || table.depth > MAX_DEPTH)
            return ERROR_REGISTRY_CORRUPT;
        depth_ = table.depth;
        LONG status = walk(table.root, 0, Bound(), Bound());
        if (status != ERROR_SUCCESS)
            return status;
        bool counts = found_.branch_pages == table.branch_pages && found_.leaf_pages == table.leaf_pages &&
                      found_.overflow_pages == table.overflow_pages && found_.entries == table.entries;
        return counts ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
    }

    // True when every page up to the last is in use or free.
    bool all_pages_accounted() const
    {
        for (unsigned char use : use_) {
            if (use == 0)
                return false;
        }
        return true;
    }

private:
    // Note page as reached; false when it lies past the last page or was
    // reached before.
    bool mark(uint64_t page)
    {
        if (page < META_PAGES || page >= use_.size() || use_[page] != 0)
            return false;
        use_[page] = 1;
        return true;
    }

    // Read count pages from page into buffer. Returns a Win32 result.
    LONG read_pages(uint64_t page, size_t count, std::vector<unsigned char> &buffer)
    {
        size_t size = count * page_size_;
        buffer.resize(size);
        ssize_t got = os::read_at(fd_, buffer.data(), size, static_cast<off_t>(page * page_size_));
        if (got < 0)
            return status_from_lmdb(errno);
        // Within the last page, which lies within the file: a short read is
        // a file cut short meanwhile.
        return static_cast<size_t>(got) == size ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
    }

    // Compare two keys as the table orders them: the free list's as
    // numbers, the main table's byte by byte, a shorter one first.
    int compare(const unsigned char *a, size_t a_size, const unsigned char *b, size_t b_size) const
    {
        if (free_list_) {
            uint64_t x = u64(a), y = u64(b);
            return x < y ? -1 : x > y ? 1 : 0;
        }
        int order = memcmp(a, b, a_size < b_size ? a_size : b_size);
        if (order != 0)
            return order;
        return a_size < b_size ? -1 : a_size > b_size ? 1 : 0;
    }

    // The overflow pages of a node's data of size bytes, from page: check
    // their header, take them, and for the free list read the data into
    // data_. Returns a Win32 result.
    LONG take_overflow(uint64_t page, uint64_t size)
    {
        if (page < META_PAGES || page >= use_.size())
            return ERROR_REGISTRY_CORRUPT;
        LONG status = read_pages(page, 1, head_);
        if (status != ERROR_SUCCESS)
            return status;
        uint32_t pages = u32(head_.data() + 12);
        uint64_t needed = (PAGE_HEAD - 1 + size) / page_size_ + 1;
        if (u64(head_.data()) != page || u16(head_.data() + 10) != P_OVERFLOW || pages < needed ||
            pages > use_.size() - page)
            return ERROR_REGISTRY_CORRUPT;
        for (uint64_t at = page; at < page + pages; ++at) {
            if (!mark(at))
                return ERROR_REGISTRY_CORRUPT;
        }
        found_.overflow_pages += pages;
        if (!free_list_)
            return ERROR_SUCCESS;
        status = read_pages(page, static_cast<size_t>(needed), data_);
        if (status == ERROR_SUCCESS)
            data_.erase(data_.begin(), data_.begin() + PAGE_HEAD);
        return status;
    }

    // Check one entry of the free list: a count, then that many page
    // numbers from the highest down, each a page that nothing else uses.
    LONG take_free_pages(const unsigned char *data, uint64_t size)
    {
        if (size < sizeof(uint64_t) || size % sizeof(uint64_t) != 0 || u64(data) != size / sizeof(uint64_t) - 1)
            return ERROR_REGISTRY_CORRUPT;
        uint64_t previous = P_INVALID;
        for (uint64_t n = 1; n < size / sizeof(uint64_t); ++n) {
            uint64_t page = u64(data + n * sizeof(uint64_t));
            if (page >= previous || !mark(page))
                return ERROR_REGISTRY_CORRUPT;
            previous = page;
        }
        return ERROR_SUCCESS;
    }

    // Check the page at page, at level (0: the root) of the tree, whose keys
    // must lie from low up to, not including, high. Returns a Win32 result.
    LONG walk(uint64_t page, unsigned level, Bound low, Bound high)
    {
        if (!mark(page))
            return ERROR_REGISTRY_CORRUPT;
        std::vector<unsigned char> &bytes = levels_[level];
        LONG status = read_pages(page, 1, bytes);
        if (status != ERROR_SUCCESS)
            return status;
        const unsigned char *p = bytes.data();
        bool leaf = level + 1 == depth_;
        uint16_t flags = u16(p + 10), lower = u16(p + 12), upper = u16(p + 14);
        if (u64(p) != page || flags != (leaf ? P_LEAF : P_BRANCH))
            return ERROR_REGISTRY_CORRUPT;
        if (lower < PAGE_HEAD || lower > upper || upper > page_size_ || (lower - PAGE_HEAD) % 2 != 0)
            return ERROR_REGISTRY_CORRUPT;
        size_t count = (lower - PAGE_HEAD) / 2;
        if (count == 0)
            return ERROR_REGISTRY_CORRUPT;
        ++(leaf ? found_.leaf_pages : found_.branch_pages);

        // The nodes tile the page from upper to its end.
        std::vector<std::pair<size_t, size_t>> &spans = spans_[level];
        spans.clear();
        for (size_t i = 0; i < count; ++i) {
            size_t node = u16(p + PAGE_HEAD + 2 * i);
            if (node < upper || node + NODE_HEAD > page_size_)
                return ERROR_REGISTRY_CORRUPT;
            const unsigned char *n = p + node;
            size_t size = NODE_HEAD + u16(n + 6);
            if (leaf)
                size += u16(n + 4) == F_BIGDATA ? sizeof(uint64_t) : (u16(n) | size_t(u16(n + 2)) << 16);
            spans.emplace_back(node, size + (size & 1));
        }
        std::sort(spans.begin(), spans.end());
        size_t tiled = upper;
        for (const auto &span : spans) {
            if (span.first != tiled || span.second > page_size_ - tiled)
                return ERROR_REGISTRY_CORRUPT;
            tiled += span.second;
        }
        if (tiled != page_size_)
            return ERROR_REGISTRY_CORRUPT;

        Bound previous = low;
        for (size_t i = 0; i < count; ++i) {
            size_t node = u16(p + PAGE_HEAD + 2 * i);
            const unsigned char *n = p + node;
            uint64_t number = u16(n) | uint64_t(u16(n + 2)) << 16;
            uint16_t node_flags = u16(n + 4);
            size_t key_size = u16(n + 6);
            const unsigned char *key = n + NODE_HEAD;
            if (key_size > MAX_KEY || node + NODE_HEAD + key_size > page_size_)
                return ERROR_REGISTRY_CORRUPT;
            // The first key of a branch page stands for low.
            bool keyed = leaf || i > 0;
            if (keyed) {
                if (free_list_ && key_size != sizeof(uint64_t))
                    return ERROR_REGISTRY_CORRUPT;
                int order = previous.present ? compare(previous.data, previous.size, key, key_size) : -1;
                // Keys rise strictly; a leaf's first may equal its low bound.
                if (order > 0 || (order == 0 && !(leaf && i == 0)))
                    return ERROR_REGISTRY_CORRUPT;
                if (high.present && compare(key, key_size, high.data, high.size) >= 0)
                    return ERROR_REGISTRY_CORRUPT;
                previous = {key, key_size, true};
            }
            if (leaf) {
                ++found_.entries;
                size_t end = node + NODE_HEAD + key_size;
                const unsigned char *data = key + key_size;
                if (node_flags == F_BIGDATA) {
                    if (end + sizeof(uint64_t) > page_size_)
                        return ERROR_REGISTRY_CORRUPT;
                    status = take_overflow(u64(data), number);
                    if (status != ERROR_SUCCESS)
                        return status;
                    if (free_list_)
                        status = take_free_pages(data_.data(), number);
                } else if (node_flags == 0) {
                    if (end + number > page_size_)
                        return ERROR_REGISTRY_CORRUPT;
                    if (free_list_)
                        status = take_free_pages(data, number);
                } else {
                    return ERROR_REGISTRY_CORRUPT;
                }
                if (status != ERROR_SUCCESS)
                    return status;
                continue;
            }
            // A child's keys lie from this node's key (or low) up to the
            // next node's (or high).
            uint64_t child = number | uint64_t(node_flags) << 32;
            Bound child_high = high;
            if (i + 1 < count) {
                size_t next = u16(p + PAGE_HEAD + 2 * (i + 1));
                if (next < upper || next + NODE_HEAD > page_size_)
                    return ERROR_REGISTRY_CORRUPT;
                size_t next_size = u16(p + next + 6);
                if (next_size > MAX_KEY || next + NODE_HEAD + next_size > page_size_)
                    return ERROR_REGISTRY_CORRUPT;
                child_high = {p + next + NODE_HEAD, next_size, true};
            }
            status = walk(child, level + 1, keyed ? Bound{key, key_size, true} : low, child_high);
            if (status != ERROR_SUCCESS)
                return status;
        }
        return ERROR_SUCCESS;
    }

    int fd_;
    size_t page_size_;
    std::vector<unsigned char> use_;                   // per page: reached
    std::vector<std::vector<unsigned char>> levels_;  // the page being read at each level
    std::vector<std::vector<std::pair<size_t, size_t>>> spans_;  // its nodes' offsets and sizes
    std::vector<unsigned char> head_, data_;
    unsigned depth_ = 0;
    bool free_list_ = false;
    Found found_;
};

bool power_of_two(size_t size)
{
    return size != 0 && (size & (size - 1)) == 0;
}

}  // namespace

LONG read_meta_pages(int fd, MetaPages &metas)
{
    // The page size is in the first meta page; the second one is a page on.
    ssize_t got = os::read_at(fd, metas.bytes[0], sizeof metas.bytes[0], 0);
    if (got < 0)
        return status_from_lmdb(errno);
    if (static_cast<size_t>(got) < META_END)
        return ERROR_REGISTRY_CORRUPT;
    size_t page_size = u32(metas.bytes[0] + META_TABLES);
    if (!power_of_two(page_size) || page_size < 512 || page_size > 65536)
        return ERROR_REGISTRY_CORRUPT;
    got = os::read_at(fd, metas.bytes[1], sizeof metas.bytes[1], static_cast<off_t>(page_size));
    if (got < 0)
        return status_from_lmdb(errno);
    if (static_cast<size_t>(got) < META_END)
        return ERROR_REGISTRY_CORRUPT;
    for (int i = 0; i < 2; ++i) {
        const unsigned char *meta = metas.bytes[i];
        if (u64(meta) != static_cast<uint64_t>(i) || u16(meta + 10) != P_META || u32(meta + META_MAGIC) != MAGIC ||
            u32(meta + META_VERSION) != DATA_VERSION || u32(meta + META_TABLES) != page_size)
            return ERROR_REGISTRY_CORRUPT;
        metas.txnid[i] = u64(meta + META_TXNID);
    }
    metas.page_size = page_size;
    return ERROR_SUCCESS;
}

LONG check_pages(int fd, const MetaPages &metas, MetaRule rule, uint64_t txnid)
{
    int index = rule == MetaRule::parity ? static_cast<int>(txnid & 1) : metas.newest();
    const unsigned char *meta = metas.bytes[index];
    if (metas.txnid[index] != txnid)
        return ERROR_REGISTRY_CORRUPT;
    struct stat st;
    if (!os::stat_fd(fd, st))
        return status_from_lmdb(errno);
    size_t page_size = metas.page_size;
    uint64_t file_pages = static_cast<uint64_t>(st.st_size) / page_size;
    uint64_t last_page = u64(meta + META_LAST_PAGE);
    if (last_page < META_PAGES - 1 || last_page >= file_pages)
        return ERROR_REGISTRY_CORRUPT;
    Table free_table = table_of(meta, FREE_TABLE), main_table = table_of(meta, MAIN_TABLE);
    if (free_table.flags != MDB_INTEGERKEY || main_table.flags != 0)
        return ERROR_REGISTRY_CORRUPT;
    try {
        Checker checker(fd, page_size, last_page);
        LONG status = checker.walk_table(main_table, false);
        if (status == ERROR_SUCCESS)
            status = checker.walk_table(free_table, true);
        if (status == ERROR_SUCCESS && !checker.all_pages_accounted())
            status = ERROR_REGISTRY_CORRUPT;
        return status;
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace registry
}  // namespace compat
