#include "damages.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "files.h"

std::string noise(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(random() & 0xff);
    return bytes;
}

void raw_lmdb_put(const std::string &folder, const std::vector<std::pair<std::string, std::string>> &entries)
{
    mkdir(folder.c_str(), 0700);
    MDB_env *env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    // Room to grow: the map a store's own writers record is its file's size.
    ASSERT_EQ(mdb_env_set_mapsize(env, size_t(64) << 20), 0);
    // Without a lock file, as the stand-in keeps its stores.
    ASSERT_EQ(mdb_env_open(env, folder.c_str(), MDB_NOLOCK, 0600), 0);
    MDB_txn *txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    MDB_dbi dbi;
    ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
    for (const auto &entry : entries) {
        MDB_val key = {entry.first.size(), const_cast<char *>(entry.first.data())};
        MDB_val data = {entry.second.size(), const_cast<char *>(entry.second.data())};
        ASSERT_EQ(mdb_put(txn, dbi, &key, &data, 0), 0);
    }
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
}

namespace {

// Remove the folder registry and everything in it.
void remove_store(const std::string &registry)
{
    ASSERT_EQ(system(("rm -rf '" + registry + "'").c_str()), 0);
}

// Cut the data file to size bytes.
void cut_data_file(const std::string &registry, off_t size)
{
    ASSERT_EQ(truncate((registry + "/data.mdb").c_str(), size), 0);
}

// Where in the data file the bytes at address of an LMDB map lie: every
// page starts with its own number (8 bytes), and the map's pages are the
// system's.
off_t file_offset(const void *address, size_t page_size)
{
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    uintptr_t start = at & ~static_cast<uintptr_t>(page_size - 1);
    uint64_t page;
    memcpy(&page, reinterpret_cast<const void *>(start), sizeof page);
    return static_cast<off_t>(page * page_size + (at - start));
}

// Write the size bytes at bytes into the data file of registry at offset.
void write_at(const std::string &registry, off_t offset, const void *bytes, size_t size)
{
    int fd = open((registry + "/data.mdb").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, bytes, size, offset), static_cast<ssize_t>(size));
    close(fd);
}

// What a damage of LMDB's own structures needs to know of the store.
struct Found {
    size_t page_size = 0;
    size_t last_page = 0;
    off_t at = -1;            // where the item looked for lies in the data file
    std::vector<uint64_t> free_pages;  // the first list of free pages
    off_t format_page = -1;   // the page that holds the format entry
};

// Look into the store in registry with LMDB alone (no lock file touched):
// the offset of the data of the main table's item key (when not empty), or
// else of the first list of free pages.
Found look_into(const std::string &registry, const std::string &key)
{
    Found found;
    MDB_env *env = nullptr;
    EXPECT_EQ(mdb_env_create(&env), 0);
    EXPECT_EQ(mdb_env_set_mapsize(env, size_t(64) << 20), 0);
    EXPECT_EQ(mdb_env_open(env, registry.c_str(), MDB_RDONLY | MDB_NOLOCK, 0600), 0);
    MDB_envinfo info;
    MDB_stat stat;
    EXPECT_EQ(mdb_env_info(env, &info), 0);
    EXPECT_EQ(mdb_env_stat(env, &stat), 0);
    found.page_size = stat.ms_psize;
    found.last_page = info.me_last_pgno;
    MDB_txn *txn = nullptr;
    MDB_dbi dbi;
    EXPECT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
    EXPECT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
    MDB_val name = {7, const_cast<char *>("mformat")}, data;
    if (mdb_get(txn, dbi, &name, &data) == 0)
        found.format_page = file_offset(data.mv_data, found.page_size) / static_cast<off_t>(found.page_size);
    if (!key.empty()) {
        name = {key.size(), const_cast<char *>(key.data())};
        if (mdb_get(txn, dbi, &name, &data) == 0)
            found.at = file_offset(data.mv_data, found.page_size);
    } else {
        MDB_cursor *cursor = nullptr;
        EXPECT_EQ(mdb_cursor_open(txn, 0, &cursor), 0);
        if (mdb_cursor_get(cursor, &name, &data, MDB_FIRST) == 0) {
            found.at = file_offset(data.mv_data, found.page_size);
            const uint64_t *list = static_cast<const uint64_t *>(data.mv_data);
            found.free_pages.assign(list + 1, list + 1 + list[0]);
        }
        mdb_cursor_close(cursor);
    }
    mdb_txn_abort(txn);
    mdb_env_close(env);
    return found;
}

// Add an item that takes overflow pages of its own (10,000 bytes: 3
// pages), then set the count of pages in its first page's header.
void damage_overflow_count(const std::string &registry, uint32_t count)
{
    raw_lmdb_put(registry, {{"zbig", std::string(10000, 'o')}});
    Found found = look_into(registry, "zbig");
    ASSERT_GE(found.at, 16);
    // The header: page number (8 bytes), 2 bytes unused, flags (2), count (4).
    write_at(registry, found.at - 16 + 12, &count, sizeof count);
}

// Replace page number index of the first list of free pages with page(found).
template <typename Page>
void damage_free_list(const std::string &registry, size_t index, Page page)
{
    Found found = look_into(registry, "");
    ASSERT_GT(found.free_pages.size(), index) << "the store has too few free pages";
    uint64_t value = page(found);
    write_at(registry, found.at + static_cast<off_t>((1 + index) * sizeof value), &value, sizeof value);
}

// ---- LMDB's pages, read without LMDB ----
//
// A page starts with its number (8 bytes), 2 bytes unused, its flags (2),
// and the offsets lower and upper (2 each); its nodes' offsets follow (2
// bytes each). A node: two halves of a number (2 + 2: a branch node's
// child page, a leaf node's data size), flags (2), its key's size (2), its
// key. A meta page holds after its header LMDB's magic and version, two
// table records of 48 bytes from offset 40 (4 bytes, flags 2, depth 2, then
// branch, leaf and overflow pages, entries and root, 8 bytes each), the last
// page (136) and the transaction id (144).

const uint16_t LEAF_PAGE = 0x02;

// Where things lie in a data file's newest snapshot.
struct Layout {
    size_t page_size = 4096;
    off_t meta = 0;                    // the offset of the newest meta page
    uint64_t last_page = 0;
    uint64_t main_root = 0, free_root = 0;
    std::vector<uint64_t> branches;    // the main tree's branch pages, the root first
    std::vector<uint64_t> leaves;      // its leaf pages, in key order
};

template <typename T>
T get(const std::string &bytes, size_t at)
{
    T value;
    memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// The pages of the main tree of the data file bytes, whose newest meta page
// is read as LMDB picks it.
Layout layout_of(const std::string &bytes)
{
    Layout layout;
    EXPECT_GE(bytes.size(), 2 * layout.page_size);
    if (bytes.size() < 2 * layout.page_size)
        return layout;
    size_t newest = get<uint64_t>(bytes, 144) < get<uint64_t>(bytes, layout.page_size + 144) ? 1 : 0;
    layout.meta = static_cast<off_t>(newest * layout.page_size);
    size_t meta = static_cast<size_t>(layout.meta);
    layout.last_page = get<uint64_t>(bytes, meta + 136);
    layout.free_root = get<uint64_t>(bytes, meta + 40 + 40);
    layout.main_root = get<uint64_t>(bytes, meta + 40 + 48 + 40);
    std::vector<uint64_t> pending = {layout.main_root};
    while (!pending.empty()) {
        uint64_t page = pending.front();
        pending.erase(pending.begin());
        size_t at = static_cast<size_t>(page) * layout.page_size;
        if (at + layout.page_size > bytes.size())
            break;
        uint16_t flags = get<uint16_t>(bytes, at + 10);
        if (flags == LEAF_PAGE) {
            layout.leaves.push_back(page);
            continue;
        }
        layout.branches.push_back(page);
        size_t count = (get<uint16_t>(bytes, at + 12) - 16u) / 2;
        for (size_t i = 0; i < count; ++i) {
            size_t node = at + get<uint16_t>(bytes, at + 16 + 2 * i);
            pending.push_back(get<uint16_t>(bytes, node) | uint64_t(get<uint16_t>(bytes, node + 2)) << 16);
        }
    }
    return layout;
}

// Change the data file of registry as damage does to its bytes and layout.
void damage_pages(const std::string &registry, void (*damage)(std::string &bytes, const Layout &layout))
{
    std::string path = registry + "/data.mdb";
    std::string bytes = read_file(path);
    Layout layout = layout_of(bytes);
    ASSERT_FALSE(layout.branches.empty()) << "the main tree has no branch page";
    ASSERT_GE(layout.leaves.size(), 3u) << "the main tree has too few leaf pages";
    std::string damaged = bytes;
    damage(damaged, layout);
    ASSERT_NE(damaged, bytes) << "the damage changed nothing";
    // In place, as another program would write it.
    write_at(registry, 0, damaged.data(), damaged.size());
}

// The offset of node index of page in the data file bytes.
size_t node_at(const std::string &bytes, const Layout &layout, uint64_t page, size_t index)
{
    size_t at = static_cast<size_t>(page) * layout.page_size;
    return at + get<uint16_t>(bytes, at + 16 + 2 * index);
}

template <typename T>
void put(std::string &bytes, size_t at, T value)
{
    memcpy(&bytes[at], &value, sizeof value);
}

void fill_page(std::string &bytes, const Layout &layout, uint64_t page, char byte)
{
    bytes.replace(static_cast<size_t>(page) * layout.page_size, layout.page_size, layout.page_size, byte);
}

}  // namespace

const std::vector<StoreDamage> &store_damages()
{
    static const std::vector<StoreDamage> damages = {
        {"GarbageDataFile", [](const std::string &registry) { write_file(registry + "/data.mdb", noise(20000, 1)); },
         false},
        {"GarbageDataAndLockFiles",
         [](const std::string &registry) {
             write_file(registry + "/data.mdb", noise(8192, 2));
             write_file(registry + "/lock.mdb", noise(100, 3));
         },
         false},
        {"AFewBytes", [](const std::string &registry) { write_file(registry + "/data.mdb", "hello"); }, false},
        {"TwoPagesOfZeros",
         [](const std::string &registry) { write_file(registry + "/data.mdb", std::string(8192, '\0')); }, false},
        {"MetaPagesOverwritten",
         [](const std::string &registry) {
             std::string bytes = read_file(registry + "/data.mdb");
             ASSERT_GE(bytes.size(), 8192u);
             bytes.replace(0, 8192, noise(8192, 4));
             write_file(registry + "/data.mdb", bytes);
         },
         false},
        {"AFileWhereTheFolderShouldBe",
         [](const std::string &registry) {
             remove_store(registry);
             write_file(registry, "not a folder\n");
         },
         false},
        {"AFolderWhereTheDataFileShouldBe",
         [](const std::string &registry) {
             ASSERT_EQ(unlink((registry + "/data.mdb").c_str()), 0);
             ASSERT_EQ(mkdir((registry + "/data.mdb").c_str(), 0700), 0);
         },
         false},
        {"DataFileCutToItsMetaPages", [](const std::string &registry) { cut_data_file(registry, 8192); }, false},
        {"DataFileCutInTheMiddle",
         [](const std::string &registry) {
             struct stat st;
             ASSERT_EQ(stat((registry + "/data.mdb").c_str(), &st), 0);
             ASSERT_GT(st.st_size, 40000);
             cut_data_file(registry, st.st_size / 2 + 100);
         },
         false},
        {"AnotherProgramsLmdbStore",
         [](const std::string &registry) {
             remove_store(registry);
             raw_lmdb_put(registry, {{"hello", "world"}});
         },
         true},
        {"ARegistryStoreOfAnotherFormat",
         [](const std::string &registry) {
             remove_store(registry);
             raw_lmdb_put(registry, {{"mformat", "inireg registry 999"}});
         },
         true},
        // LMDB trusts these when it writes: a count of overflow pages too
        // high frees pages in use (an assertion in mdb_page_dirty() ends
        // the process), a free page past the end is written through the
        // map out of bounds (SIGSEGV), one listed twice or in use is handed
        // out twice.
        {"OverflowPageCountRaisedTo20", [](const std::string &registry) { damage_overflow_count(registry, 20); },
         true},
        {"OverflowPageCountRaisedTo300", [](const std::string &registry) { damage_overflow_count(registry, 300); },
         true},
        {"OverflowPageCountCutTo1", [](const std::string &registry) { damage_overflow_count(registry, 1); }, true},
        {"FreePagePastTheEnd",
         [](const std::string &registry) {
             damage_free_list(registry, 0, [](const Found &found) { return found.last_page + 100; });
         },
         true},
        {"FreePageListedTwice",
         [](const std::string &registry) {
             damage_free_list(registry, 1, [](const Found &found) { return found.free_pages[0]; });
         },
         true},
        {"FreePageInUse",
         [](const std::string &registry) {
             damage_free_list(registry, 0, [](const Found &found) { return static_cast<uint64_t>(found.format_page); });
         },
         true},
        // Pages that LMDB follows as it finds them: a zeroed leaf page (an
        // assertion in mdb_cursor_next() ends the process), a branch page
        // whose child is the root (a cycle: an assertion, or a lookup that
        // never ends), keys out of order and a tree deeper than its pages
        // (lookups that miss what is there, and a write that adds it again).
        {"ALeafPageZeroed",
         [](const std::string &registry) {
             damage_pages(registry, [](std::string &bytes, const Layout &layout) {
                 fill_page(bytes, layout, layout.leaves[1], '\0');
             });
         },
         true},
        {"ABranchChildThatIsTheRoot",
         [](const std::string &registry) {
             damage_pages(registry, [](std::string &bytes, const Layout &layout) {
                 size_t node = node_at(bytes, layout, layout.main_root, 1);
                 put<uint16_t>(bytes, node, static_cast<uint16_t>(layout.main_root));
                 put<uint16_t>(bytes, node + 2, 0);
             });
         },
         true},
        {"TwoKeysOfALeafSwapped",
         [](const std::string &registry) {
             damage_pages(registry, [](std::string &bytes, const Layout &layout) {
                 size_t at = static_cast<size_t>(layout.leaves[1]) * layout.page_size + 16;
                 uint16_t first = get<uint16_t>(bytes, at), second = get<uint16_t>(bytes, at + 2);
                 put(bytes, at, second);
                 put(bytes, at + 2, first);
             });
         },
         true},
        {"TheTreeDeeperThanItsPages",
         [](const std::string &registry) {
             damage_pages(registry, [](std::string &bytes, const Layout &layout) {
                 size_t depth = static_cast<size_t>(layout.meta) + 40 + 48 + 6;
                 put<uint16_t>(bytes, depth, static_cast<uint16_t>(get<uint16_t>(bytes, depth) + 1));
             });
         },
         true},
        {"GarbageWritersLock",
         [](const std::string &registry) {
             std::string bytes = read_file(registry + "/writers.lock");
             ASSERT_FALSE(bytes.empty());
             write_file(registry + "/writers.lock", noise(bytes.size(), 5));
         },
         false},
        {"WritersLockCutShort",
         [](const std::string &registry) { ASSERT_EQ(truncate((registry + "/writers.lock").c_str(), 20), 0); },
         false},
    };
    return damages;
}

std::string random_damage(const std::string &bytes, unsigned index, std::string &what)
{
    std::mt19937 random(0xDA3A6Eu + index);
    Layout layout = layout_of(bytes);
    size_t page_size = layout.page_size;
    size_t pages = std::min<size_t>(static_cast<size_t>(layout.last_page) + 1, bytes.size() / page_size);
    auto below = [&](size_t bound) { return static_cast<size_t>(random() % bound); };
    // A page past the meta pages, and a place in one.
    auto some_page = [&] { return 2 + below(pages - 2); };
    std::string damaged = bytes;
    switch (index % RANDOM_DAMAGE_KINDS) {
    case 0: {
        size_t count = 1 + below(4);
        what = std::to_string(count) + " random bytes at";
        for (size_t i = 0; i < count; ++i) {
            size_t at = some_page() * page_size + below(page_size);
            damaged[at] = static_cast<char>(random());
            what += " " + std::to_string(at);
        }
        break;
    }
    case 1: {
        size_t page = some_page();
        damaged.replace(page * page_size, page_size, noise(page_size, index));
        what = "page " + std::to_string(page) + " of random bytes";
        break;
    }
    case 2: {
        size_t page = some_page();
        damaged.replace(page * page_size, page_size, page_size, '\0');
        what = "page " + std::to_string(page) + " zeroed";
        break;
    }
    case 3: {
        // The header and meta data take the first 152 bytes of the page.
        size_t at = below(2) * page_size + below(152);
        damaged[at] = static_cast<char>(random());
        what = "meta page byte at " + std::to_string(at);
        break;
    }
    case 4: {
        size_t at = some_page() * page_size + below(64);
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << below(8)));
        what = "a bit of the byte at " + std::to_string(at);
        break;
    }
    default: {
        size_t length = 16 + below(500);
        size_t at = some_page() * page_size + below(page_size);
        length = std::min(length, pages * page_size - at);
        damaged.replace(at, length, length, '\xff');
        what = std::to_string(length) + " bytes of 0xFF at " + std::to_string(at);
        break;
    }
    }
    return damaged;
}

void PrintTo(const StoreDamage &damage, std::ostream *out)
{
    *out << damage.name;
}
