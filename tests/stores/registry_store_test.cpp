// Stores that cannot be opened, full stores and damaged entries: every call
// fails with an error code, and a store that cannot be opened is left
// exactly as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "os/folder_watch.h"
#include "registry/store.h"
#include "damages.h"
#include "files.h"
#include "raw_store.h"
#include "registry_text.h"
#include "snapshot.h"

using compat::registry::Access;
using compat::registry::DEFAULT_MAP_SIZE;
using compat::registry::KeyId;
using compat::registry::Store;
using compat::registry::Subkey;
using compat::registry::Value;
using compat::registry::ValueRead;

namespace {

// Make a registry store in folder holding enough values to fill some pages
// beyond its two header pages.
void make_store(const std::string &folder)
{
    std::unique_ptr<Store> store;
    ASSERT_EQ(Store::open(folder, Access::read_write, 16u << 20, store), ERROR_SUCCESS);
    KeyId key = 0;
    ASSERT_EQ(store->create_key(compat::registry::ROOT_LOCAL_MACHINE, "Software\\Cut", key), ERROR_SUCCESS);
    const std::string text(100, 't');
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(store->set_value(key, std::to_string(i).c_str(), REG_SZ, reinterpret_cast<const BYTE *>(text.data()),
                                   text.size()),
                  ERROR_SUCCESS);
}

class DamagedStores : public ::testing::TestWithParam<StoreDamage> {};

TEST_P(DamagedStores, MakeKeyCreationFailAndAreLeftExactlyAsTheyWere)
{
    TempPrefix prefix;
    // A prefix that is already set up, so that its set-up changes nothing.
    ASSERT_EQ(mkdir((prefix / "drive_c").c_str(), 0755), 0);
    make_store(prefix / "registry");
    GetParam().apply(prefix / "registry");
    // For a valid LMDB store, finding out what it holds takes a reader's
    // slot in LMDB's lock file: only that may change.
    SnapshotRules rules;
    if (GetParam().readable_lmdb)
        rules.ignore_bytes = {"lock.mdb"};
    Snapshot before = snapshot(prefix.path(), rules);

    for (int attempt = 0; attempt < 2; ++attempt) {
        HKEY key = reinterpret_cast<HKEY>(uintptr_t(0x5EED));
        EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Damaged", &key), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(key, nullptr) << "a failure leaves NULL";
        EXPECT_EQ(set_text(HKEY_LOCAL_MACHINE, "root value", "x"), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(query_text(HKEY_LOCAL_MACHINE, "root value"), "<error " + std::to_string(ERROR_REGISTRY_CORRUPT) + ">");
    }
    EXPECT_EQ(snapshot(prefix.path(), rules), before);

    // The store in its place once the damage is gone is used at once.
    ASSERT_EQ(system(("rm -rf '" + prefix / "registry'").c_str()), 0);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Damaged", &key), ERROR_SUCCESS);
    EXPECT_EQ(set_text(key, "now", "fine"), ERROR_SUCCESS);
    EXPECT_EQ(query_text(key, "now"), "fine");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedStores, ::testing::ValuesIn(store_damages()),
                         [](const ::testing::TestParamInfo<StoreDamage> &info) { return std::string(info.param.name); });

TEST(NewStores, AnEmptyDataFileLeftByAnInterruptedCreationIsANewStore)
{
    TempPrefix prefix;
    ASSERT_EQ(mkdir((prefix / "drive_c").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((prefix / "registry").c_str(), 0700), 0);
    write_file(prefix / "registry/data.mdb", "");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Fresh", &key), ERROR_SUCCESS);
    EXPECT_EQ(set_text(key, "v", "stored"), ERROR_SUCCESS);
    EXPECT_EQ(query_text(key, "v"), "stored");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_GT(read_file(prefix / "registry/data.mdb").size(), 0u);
}

TEST(NewStores, ANewStoreIsMadeWholeWithNothingLeftBeside)
{
    TempPrefix prefix;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Fresh", &key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(folder_entries(prefix.path()), "drive_c registry");
    EXPECT_EQ(folder_entries(prefix / "registry"), "data.mdb writers.lock");
    struct stat st;
    ASSERT_EQ(stat((prefix / "registry").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Where the file at path has bytes below its size without disk blocks of
// their own, as FIEMAP tells without writing anything out: "" when it has
// none, else "a hole at N" or "a delayed allocation at N" (blocks that the
// file system only means to find when it writes the page out, and counts
// in st_blocks meanwhile). Sets known to false, and returns why, when the
// file system cannot tell.
std::string bytes_without_blocks(const std::string &path, bool &known)
{
    known = true;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string("open: ") + strerror(errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return std::string("fstat: ") + strerror(errno);
    }
    const unsigned slots = 32;
    std::vector<uint64_t> buffer((sizeof(struct fiemap) + slots * sizeof(struct fiemap_extent)) / sizeof(uint64_t) + 1);
    struct fiemap *map = reinterpret_cast<struct fiemap *>(buffer.data());
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t covered = 0;
    bool last = false;
    std::string found;
    while (found.empty() && covered < size && !last) {
        std::fill(buffer.begin(), buffer.end(), 0);
        map->fm_start = covered;
        map->fm_length = size - covered;
        map->fm_extent_count = slots;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            known = errno != EOPNOTSUPP && errno != ENOTTY;
            found = std::string("FIEMAP: ") + strerror(errno);
            break;
        }
        if (map->fm_mapped_extents == 0)
            break;
        for (unsigned i = 0; i < map->fm_mapped_extents && found.empty(); ++i) {
            const struct fiemap_extent &extent = map->fm_extents[i];
            if (extent.fe_logical > covered)
                found = "a hole at " + std::to_string(covered);
            else if (extent.fe_flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN))
                found = "a delayed allocation at " + std::to_string(std::max<uint64_t>(covered, extent.fe_logical));
            covered = std::max<uint64_t>(covered, extent.fe_logical + extent.fe_length);
            last = extent.fe_flags & FIEMAP_EXTENT_LAST;
        }
    }
    ::close(fd);
    if (found.empty() && covered < size)
        found = "a hole at " + std::to_string(covered);
    return found;
}

// How a writer finds the store that it makes new.
struct NewDataFile {
    const char *name;
    bool empty_file_left;  // an interrupted creation left an empty data file in the store's folder
};

void PrintTo(const NewDataFile &made, std::ostream *out)
{
    *out << made.name;
}

class NewDataFiles : public ::testing::TestWithParam<NewDataFile> {};

// Every page of a writer's data file has its disk blocks from the moment
// the file reaches it, the header pages that LMDB writes itself included:
// none waits for the file system to find its blocks when it is written out
// (delayed allocation), while which st_blocks falls a page short of
// st_size for a moment. Looked at while the store is open and nothing of
// it has been written out, once it is made and once it has grown.
TEST_P(NewDataFiles, HaveDiskBlocksForEveryPageFromTheStart)
{
    TempDir dir;
    std::string folder = dir / "registry";
    if (GetParam().empty_file_left) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        write_file(folder + "/data.mdb", "");
    }
    std::unique_ptr<Store> store;
    ASSERT_EQ(Store::open(folder, Access::read_write, 16u << 20, store), ERROR_SUCCESS);
    bool known = true;
    std::string made = bytes_without_blocks(folder + "/data.mdb", known);
    if (!known)
        GTEST_SKIP() << "the file system does not tell where a file's blocks are: " << made;
    EXPECT_EQ(made, "") << "once made";

    KeyId key = 0;
    ASSERT_EQ(store->create_key(compat::registry::ROOT_LOCAL_MACHINE, "Software\\Blocks", key), ERROR_SUCCESS);
    const std::string big(200u << 10, 'b');
    ASSERT_EQ(store->set_value(key, "big", REG_BINARY, reinterpret_cast<const BYTE *>(big.data()), big.size()),
              ERROR_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat((folder + "/data.mdb").c_str(), &st), 0);
    EXPECT_GT(st.st_size, static_cast<off_t>(big.size()));
    EXPECT_EQ(bytes_without_blocks(folder + "/data.mdb", known), "") << "once grown";
}

INSTANTIATE_TEST_SUITE_P(Made, NewDataFiles,
                         ::testing::Values(NewDataFile{"InAFolderOfItsOwn", false},
                                           NewDataFile{"OverAnEmptyDataFile", true}),
                         [](const ::testing::TestParamInfo<NewDataFile> &info) { return std::string(info.param.name); });

// A store opened through the Store API in a folder of its own.
class StoreApi : public ::testing::Test {
protected:
    std::string folder() const { return dir_ / "registry"; }

    std::unique_ptr<Store> open(Access access = Access::read_write, size_t map_size = 16u << 20)
    {
        std::unique_ptr<Store> store;
        EXPECT_EQ(Store::open(folder(), access, map_size, store), ERROR_SUCCESS);
        return store;
    }

    TempDir dir_;
};

TEST_F(StoreApi, AFullMapFailsTheSetAndKeepsEverythingElse)
{
    std::unique_ptr<Store> store = open(Access::read_write, 1u << 20);
    ASSERT_TRUE(store);
    KeyId key = 0;
    ASSERT_EQ(store->create_key(compat::registry::ROOT_LOCAL_MACHINE, "Software\\Full", key), ERROR_SUCCESS);
    const std::string small = "small";
    ASSERT_EQ(store->set_value(key, "kept", REG_SZ, reinterpret_cast<const BYTE *>(small.data()), small.size()),
              ERROR_SUCCESS);
    const std::string big(600u << 10, 'b');
    LONG rc = ERROR_SUCCESS;
    int stored = 0;
    for (; stored < 10; ++stored) {
        rc = store->set_value(key, ("big " + std::to_string(stored)).c_str(), REG_BINARY,
                              reinterpret_cast<const BYTE *>(big.data()), big.size());
        if (rc != ERROR_SUCCESS)
            break;
    }
    EXPECT_EQ(rc, ERROR_DISK_FULL);
    EXPECT_LT(stored, 2);
    // Replacing a value with one too big for the map keeps the old one.
    EXPECT_EQ(store->set_value(key, "kept", REG_BINARY, reinterpret_cast<const BYTE *>(big.data()), big.size()),
              ERROR_DISK_FULL);

    std::vector<Value> values;
    ASSERT_EQ(store->list_values(key, values), ERROR_SUCCESS);
    ASSERT_EQ(values.size(), 1u + stored);
    EXPECT_EQ(values.back().name, "kept");
    EXPECT_EQ(values.back().type, REG_SZ);
    EXPECT_EQ(values.back().data, small);
    // Small changes still fit.
    EXPECT_EQ(store->set_value(key, "later", REG_SZ, reinterpret_cast<const BYTE *>(small.data()), small.size()),
              ERROR_SUCCESS);
    EXPECT_EQ(store->flush(), ERROR_SUCCESS);
}

TEST_F(StoreApi, DamagedEntriesAreReportedAsACorruptRegistry)
{
    KeyId key = 0;
    {
        std::unique_ptr<Store> store = open();
        ASSERT_TRUE(store);
        ASSERT_EQ(store->create_key(compat::registry::ROOT_LOCAL_MACHINE, "Software\\Entries", key), ERROR_SUCCESS);
        ASSERT_EQ(store->set_value(key, "good", REG_SZ, reinterpret_cast<const BYTE *>("g"), 1), ERROR_SUCCESS);
    }
    // Entries as they should never be: a value record too short to hold its
    // head, one whose name runs past its end, ones whose name size has a
    // high bit set other than the mark of a text read as stored (bit 14; bit
    // 8, with the mark), a key entry without an id.
    std::string key_id(8, '\0');
    for (int i = 0; i < 8; ++i)
        key_id[7 - i] = static_cast<char>((key >> (8 * i)) & 0xFF);
    std::string root_id("\0\0\0\0\0\0\0\3", 8);
    raw_lmdb_put(folder(), {{"v" + key_id + "short", "abc"},
                       {"v" + key_id + "overlong", std::string("\1\0\0\0\xff\0ab", 8)},
                       {"v" + key_id + "bit 14", std::string("\1\0\0\0\6\x40" "bit 14abc", 15)},
                       {"v" + key_id + "bit 8", std::string("\1\0\0\0\5\x81" "bit 8abc", 14)},
                       {"k" + root_id + "broken", "1234"}});

    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    for (const char *name : {"short", "overlong", "bit 14", "bit 8"}) {
        ValueRead io;
        EXPECT_EQ(store->read_value(key, name, io), ERROR_REGISTRY_CORRUPT) << name;
        EXPECT_EQ(store->set_value(key, name, REG_SZ, reinterpret_cast<const BYTE *>("x"), 1), ERROR_REGISTRY_CORRUPT)
            << name;
    }
    std::vector<Value> values;
    EXPECT_EQ(store->list_values(key, values), ERROR_REGISTRY_CORRUPT);
    EXPECT_TRUE(values.empty());
    KeyId found = 0;
    EXPECT_EQ(store->find_key(compat::registry::ROOT_LOCAL_MACHINE, "Broken\\Below", found), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(store->create_key(compat::registry::ROOT_LOCAL_MACHINE, "Broken\\Below", found), ERROR_REGISTRY_CORRUPT);
    std::vector<Subkey> subkeys;
    EXPECT_EQ(store->list_subkeys(compat::registry::ROOT_LOCAL_MACHINE, subkeys), ERROR_REGISTRY_CORRUPT);
    // What is whole still reads.
    ValueRead io;
    EXPECT_EQ(store->read_value(key, "good", io), ERROR_SUCCESS);
    EXPECT_EQ(io.size, 1u);
}

TEST_F(StoreApi, TextRecordsReadAsTheirMarkSays)
{
    KeyId key = 0;
    {
        std::unique_ptr<Store> store = open();
        ASSERT_TRUE(store);
        ASSERT_EQ(store->create_key(compat::registry::ROOT_LOCAL_MACHINE, "Software\\Marks", key), ERROR_SUCCESS);
    }
    // Records by their bytes: type, name size (bit 15 the mark), name, data.
    struct Record {
        const char *name;
        std::string bytes;
        std::string read;  // what a read as RegQueryValueExA's gives, into a buffer of 8
        size_t size;       // the size it gives
        bool as_stored;    // as listed
    } records[] = {
        {"earlier", std::string("\1\0\0\0\7\0earlierabc", 16), std::string("abc\0", 4), 4, false},
        {"cut", std::string("\1\0\0\0\3\x80" "cutabc", 12), std::string("abc\0", 4), 3, true},
        {"cut list", std::string("\7\0\0\0\x08\x80" "cut lista\0b", 17), std::string("a\0b\0", 4), 3, true},
        {"marked binary", std::string("\3\0\0\0\x0d\x80marked binaryabc", 22), "abc", 3, false},
        {"marked with NUL", std::string("\1\0\0\0\x0f\x80marked with NULab\0", 24), std::string("ab\0", 3), 3,
         false},
    };
    std::vector<std::pair<std::string, std::string>> entries;
    for (const Record &record : records)
        entries.push_back({table_key(compat::registry::VALUE_TAG, key, record.name), record.bytes});
    raw_lmdb_put(folder(), entries);

    // The open checks every page of the store: the marked records pass.
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    for (const Record &record : records) {
        SCOPED_TRACE(record.name);
        unsigned char data[8];
        memset(data, 0xAA, sizeof data);
        ValueRead io;
        io.buffer = data;
        io.capacity = sizeof data;
        io.terminate_text = true;
        ASSERT_EQ(store->read_value(key, record.name, io), ERROR_SUCCESS);
        EXPECT_EQ(io.size, record.size);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(data), record.read.size()), record.read);
        EXPECT_EQ(data[record.read.size()], 0xAA);
    }
    std::vector<Value> values;
    ASSERT_EQ(store->list_values(key, values), ERROR_SUCCESS);
    ASSERT_EQ(values.size(), sizeof records / sizeof records[0]);
    std::string listed;
    for (const Value &value : values)
        listed += value.name + (value.as_stored ? " as stored, " : ", ");
    EXPECT_EQ(listed, "cut as stored, cut list as stored, earlier, marked binary, marked with NUL, ");

    // The same bytes with the other reading replace the value, both ways.
    auto size_of = [&](const char *name) {
        ValueRead io;
        io.terminate_text = true;
        EXPECT_EQ(store->read_value(key, name, io), ERROR_SUCCESS);
        return io.size;
    };
    for (bool as_stored : {true, false}) {
        SCOPED_TRACE(as_stored);
        ASSERT_EQ(store->set_value(key, "earlier", REG_SZ, reinterpret_cast<const BYTE *>("abc"), 3, as_stored),
                  ERROR_SUCCESS);
        ASSERT_EQ(store->set_value(key, "cut", REG_SZ, reinterpret_cast<const BYTE *>("abc"), 3, !as_stored),
                  ERROR_SUCCESS);
        EXPECT_EQ(size_of("earlier"), as_stored ? 3u : 4u);
        EXPECT_EQ(size_of("cut"), as_stored ? 4u : 3u);
    }
    // Back as they were, byte for byte.
    store.reset();
    EXPECT_EQ(raw_entry(folder(), table_key(compat::registry::VALUE_TAG, key, "earlier")), records[0].bytes);
    EXPECT_EQ(raw_entry(folder(), table_key(compat::registry::VALUE_TAG, key, "cut")), records[1].bytes);
}

TEST_F(StoreApi, ReadOnlyCreatesNothingAndChangesNothing)
{
    std::unique_ptr<Store> store;
    EXPECT_EQ(Store::open(folder(), Access::read_only, 1u << 20, store), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(path_exists(folder()));

    ASSERT_EQ(mkdir(folder().c_str(), 0700), 0);
    write_file(folder() + "/data.mdb", "");
    EXPECT_EQ(Store::open(folder(), Access::read_only, 1u << 20, store), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(folder_entries(folder()), "data.mdb");
    ASSERT_EQ(unlink((folder() + "/data.mdb").c_str()), 0);
    EXPECT_EQ(Store::open(folder(), Access::read_only, 1u << 20, store), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(folder_entries(folder()), "");
    EXPECT_FALSE(store);

    KeyId key = 0;
    {
        std::unique_ptr<Store> writable = open();
        ASSERT_TRUE(writable);
        ASSERT_EQ(writable->create_key(compat::registry::ROOT_LOCAL_MACHINE, "Software\\Seen", key), ERROR_SUCCESS);
        ASSERT_EQ(writable->set_value(key, "v", REG_SZ, reinterpret_cast<const BYTE *>("seen"), 4), ERROR_SUCCESS);
    }
    // Readers take a slot in LMDB's lock file; the data file stays as it was.
    std::string before = read_file(folder() + "/data.mdb");
    store = open(Access::read_only);
    ASSERT_TRUE(store);
    KeyId found = 0;
    std::string spelling;
    EXPECT_EQ(store->find_key(compat::registry::ROOT_LOCAL_MACHINE, "SOFTWARE\\seen", found, &spelling), ERROR_SUCCESS);
    EXPECT_EQ(found, key);
    EXPECT_EQ(spelling, "\\Software\\Seen");
    EXPECT_EQ(store->create_key(compat::registry::ROOT_LOCAL_MACHINE, "Software\\Seen", found), ERROR_SUCCESS);
    EXPECT_EQ(store->create_key(compat::registry::ROOT_LOCAL_MACHINE, "Software\\New", found), ERROR_ACCESS_DENIED);
    EXPECT_EQ(store->set_value(key, "v", REG_SZ, reinterpret_cast<const BYTE *>("new"), 3), ERROR_ACCESS_DENIED);
    ValueRead io;
    char data[8];
    io.buffer = reinterpret_cast<unsigned char *>(data);
    io.capacity = sizeof data;
    EXPECT_EQ(store->read_value(key, "V", io), ERROR_SUCCESS);
    EXPECT_EQ(std::string(data, io.size), "seen");
    EXPECT_EQ(store->flush(), ERROR_SUCCESS);
    store.reset();
    EXPECT_EQ(read_file(folder() + "/data.mdb"), before);
    EXPECT_EQ(folder_entries(folder()), "data.mdb writers.lock");

    // Without LMDB's lock file, and with one that a process of an older
    // build left (which a reader opens and then reads without), a value is
    // found or not found, and one not found leaves what was asked for as it
    // was.
    for (bool lock_file : {false, true}) {
        SCOPED_TRACE(lock_file ? "with LMDB's lock file" : "without LMDB's lock file");
        if (lock_file)
            write_file(folder() + "/lock.mdb", "");
        store = open(Access::read_only);
        ASSERT_TRUE(store);
        io = ValueRead();
        io.buffer = reinterpret_cast<unsigned char *>(data);
        io.capacity = sizeof data;
        EXPECT_EQ(store->read_value(key, "v", io), ERROR_SUCCESS);
        EXPECT_EQ(std::string(data, io.size), "seen");
        io.size = 99;
        EXPECT_EQ(store->read_value(key, "missing", io), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(io.size, 99u);
        store.reset();
    }
    EXPECT_EQ(read_file(folder() + "/data.mdb"), before);
}

TEST_F(StoreApi, AStoreOfTheOldFormatIsBroughtToTheNewOneAndKeepsEveryValue)
{
    // A store as the stand-in wrote it before its writers used a writable
    // map: written page by page, its header recording the 4 GiB map (256
    // MiB on 32-bit systems) of those writers, the format entry of version 1.
    ASSERT_EQ(mkdir(folder().c_str(), 0700), 0);
    const KeyId software = compat::registry::FIRST_FREE_ID;
    const std::string big(20000, 'b');
    {
        std::vector<std::pair<std::string, std::string>> entries = {
            {"mformat", "inireg registry 1"},
            {table_key('k', compat::registry::ROOT_LOCAL_MACHINE, "Software"),
             std::string("\0\0\0\0\0\0\0\x10Software", 16)},
            {"mnext-id", std::string("\0\0\0\0\0\0\0\x11", 8)},
            {table_key('v', software, "Big"), text_record("Big", big)}};
        for (int i = 0; i < 300; ++i)
            entries.push_back({table_key('v', software, "Value " + std::to_string(i)),
                               text_record("Value " + std::to_string(i), "text " + std::to_string(i))});
        ASSERT_NO_FATAL_FAILURE(write_older_store(folder(), entries));
    }
    ASSERT_EQ(format_entry(folder()), "inireg registry 1");

    std::unique_ptr<Store> store = open(Access::read_write, DEFAULT_MAP_SIZE);
    ASSERT_TRUE(store);
    KeyId key = 0;
    ASSERT_EQ(store->find_key(compat::registry::ROOT_LOCAL_MACHINE, "SOFTWARE", key), ERROR_SUCCESS);
    EXPECT_EQ(key, software);
    std::vector<Value> values;
    ASSERT_EQ(store->list_values(key, values), ERROR_SUCCESS);
    ASSERT_EQ(values.size(), 301u);
    EXPECT_EQ(values[0].name, "Big");
    EXPECT_EQ(values[0].data, big);
    for (int i = 0; i < 300; ++i) {
        char data[32];
        ValueRead io;
        io.buffer = reinterpret_cast<unsigned char *>(data);
        io.capacity = sizeof data;
        ASSERT_EQ(store->read_value(key, ("value " + std::to_string(i)).c_str(), io), ERROR_SUCCESS) << i;
        EXPECT_EQ(std::string(data, io.size), "text " + std::to_string(i));
    }
    EXPECT_EQ(store->set_value(key, "after", REG_SZ, reinterpret_cast<const BYTE *>("new"), 3), ERROR_SUCCESS);
    store.reset();

    // Now of the new format, without LMDB's lock file, its file whole and no
    // larger than its pages need (not the map its old writers recorded),
    // and it opens as any other.
    EXPECT_EQ(format_entry(folder()), "inireg registry 4");
    EXPECT_EQ(folder_entries(folder()), "data.mdb writers.lock");
    struct stat st;
    ASSERT_EQ(stat((folder() + "/data.mdb").c_str(), &st), 0);
    EXPECT_LT(st.st_size, 1 << 20);
    EXPECT_GE(static_cast<long long>(st.st_blocks) * 512, static_cast<long long>(st.st_size));
    store = open(Access::read_only, DEFAULT_MAP_SIZE);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->list_values(key, values), ERROR_SUCCESS);
    EXPECT_EQ(values.size(), 302u);
}

TEST_F(StoreApi, SubkeysAndValuesAreListedInTheOrderOfTheirNamesWithoutCase)
{
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    KeyId key = 0;
    ASSERT_EQ(store->create_key(compat::registry::ROOT_USERS, "List", key), ERROR_SUCCESS);
    for (const char *name : {"beta", "Alpha", "GAMMA", "alpha two"}) {
        KeyId sub = 0;
        ASSERT_EQ(store->create_key(key, name, sub), ERROR_SUCCESS);
        ASSERT_EQ(store->set_value(key, name, REG_SZ, reinterpret_cast<const BYTE *>(name), strlen(name)),
                  ERROR_SUCCESS);
    }
    std::vector<Subkey> subkeys;
    ASSERT_EQ(store->list_subkeys(key, subkeys), ERROR_SUCCESS);
    std::vector<Value> values;
    ASSERT_EQ(store->list_values(key, values), ERROR_SUCCESS);
    std::string listed;
    for (const Subkey &subkey : subkeys)
        listed += subkey.name + ",";
    listed += " ";
    for (const Value &value : values)
        listed += value.name + "=" + value.data + ",";
    EXPECT_EQ(listed, "Alpha,alpha two,beta,GAMMA, Alpha=Alpha,alpha two=alpha two,beta=beta,GAMMA=GAMMA,");
    // A key's own entries only: nothing of the subkeys, nothing of the root.
    std::vector<Value> sub_values;
    KeyId alpha = 0;
    ASSERT_EQ(store->find_key(key, "ALPHA", alpha), ERROR_SUCCESS);
    ASSERT_EQ(store->list_values(alpha, sub_values), ERROR_SUCCESS);
    EXPECT_TRUE(sub_values.empty());
}

// A store whose table keys fold names by ASCII case only, as the formats
// before the current one made them: key Software\ÄÉ (Windows-1252) holding
// a value of each name, whose data is "data N".
struct AsciiFoldedStore {
    const char *name;
    const char *format;               // its format entry
    std::vector<std::string> values;  // the value names, as spelled
    bool refolded;                    // a writer brings it to the current format
};

void PrintTo(const AsciiFoldedStore &store, std::ostream *out)
{
    *out << store.name;
}

// Write the store of made into folder, which does not exist yet.
void write_ascii_folded_store(const std::string &folder, const AsciiFoldedStore &made)
{
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const KeyId software = compat::registry::FIRST_FREE_ID, holder = software + 1;
    std::vector<std::pair<std::string, std::string>> entries = {
        {"mformat", made.format},
        {"mnext-id", std::string("\0\0\0\0\0\0\0\x12", 8)},
        key_entry(compat::registry::ROOT_LOCAL_MACHINE, software, "Software"),
        key_entry(software, holder, "\xC4\xC9")};
    for (size_t i = 0; i < made.values.size(); ++i)
        entries.push_back({table_key('v', holder, made.values[i]),
                           text_record(made.values[i], "data " + std::to_string(i))});
    write_older_store(folder, entries);
}

// name with every letter of Windows-1252 in the other case: what the
// platform finds under the same name.
std::string other_case(const std::string &name)
{
    std::string out = name;
    for (char &c : out) {
        unsigned char b = static_cast<unsigned char>(c);
        if ((b >= 0xC0 && b <= 0xDE && b != 0xD7) || (b >= 'A' && b <= 'Z'))
            c = static_cast<char>(b + 0x20);
        else if ((b >= 0xE0 && b <= 0xFE && b != 0xF7) || (b >= 'a' && b <= 'z'))
            c = static_cast<char>(b - 0x20);
    }
    return out;
}

class AsciiFoldedStores : public StoreApi, public ::testing::WithParamInterface<AsciiFoldedStore> {
protected:
    // The data of value name of key, or "<code>" when the read fails.
    static std::string data_of(Store &store, KeyId key, const std::string &name)
    {
        char data[32];
        ValueRead io;
        io.buffer = reinterpret_cast<unsigned char *>(data);
        io.capacity = sizeof data;
        LONG status = store.read_value(key, name.c_str(), io);
        return status == ERROR_SUCCESS ? std::string(data, io.size) : "<" + std::to_string(status) + ">";
    }
};

// The first writer refolds the table keys, so that names match in any case
// of every letter of the code page; where two names would then meet, it
// moves nothing, and each stays found by its own spelling.
TEST_P(AsciiFoldedStores, AreRefoldedByTheFirstWriterUnlessTwoNamesWouldMeet)
{
    const AsciiFoldedStore &made = GetParam();
    ASSERT_NO_FATAL_FAILURE(write_ascii_folded_store(folder(), made));
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    KeyId key = 0;
    ASSERT_EQ(store->find_key(compat::registry::ROOT_LOCAL_MACHINE, "SOFTWARE\\\xC4\xC9", key), ERROR_SUCCESS);
    KeyId other = 0;
    EXPECT_EQ(store->find_key(compat::registry::ROOT_LOCAL_MACHINE, "software\\\xE4\xE9", other),
              made.refolded ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    for (size_t i = 0; i < made.values.size(); ++i) {
        const std::string &name = made.values[i];
        std::string data = "data " + std::to_string(i);
        EXPECT_EQ(data_of(*store, key, name), data) << i;
        if (made.refolded) {
            EXPECT_EQ(data_of(*store, key, other_case(name)), data) << i;
        }
    }
    // A value set in the other case replaces the one found (where two names
    // would meet, the one of that spelling), and no other.
    const std::string &first = made.values[0];
    ASSERT_EQ(store->set_value(key, other_case(first).c_str(), REG_SZ, reinterpret_cast<const BYTE *>("new"), 3),
              ERROR_SUCCESS);
    std::vector<Value> values;
    ASSERT_EQ(store->list_values(key, values), ERROR_SUCCESS);
    EXPECT_EQ(values.size(), made.values.size());
    EXPECT_EQ(data_of(*store, key, first), made.refolded ? "new" : "data 0");
    store.reset();
    EXPECT_EQ(format_entry(folder()), made.refolded ? "inireg registry 4" : "inireg registry 3");
}

// A reader that opened the store while it folded by ASCII case follows a
// writer that refolds it afterwards.
TEST_F(StoreApi, AReaderFollowsTheRefoldingOfAnotherProcess)
{
    ASSERT_NO_FATAL_FAILURE(
        write_ascii_folded_store(folder(), {"Format3", "inireg registry 3", {"\xC0 name"}, true}));
    // As a writer of format 3 leaves it: without LMDB's lock file, so that
    // the refolding changes nothing but the data file's pages.
    ASSERT_EQ(unlink((folder() + "/lock.mdb").c_str()), 0);
    std::unique_ptr<Store> reader = open(Access::read_only);
    ASSERT_TRUE(reader);
    KeyId key = 0;
    ASSERT_EQ(reader->find_key(compat::registry::ROOT_LOCAL_MACHINE, "Software\\\xC4\xC9", key), ERROR_SUCCESS);
    ValueRead io;
    ASSERT_EQ(reader->read_value(key, "\xE0 NAME", io), ERROR_FILE_NOT_FOUND) << "folded by ASCII case";

    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        std::unique_ptr<Store> store;
        _exit(Store::open(folder(), Access::read_write, 16u << 20, store) == ERROR_SUCCESS ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(format_entry(folder()), "inireg registry 4");

    // Both spellings, the first of which the old folding no longer finds.
    for (const char *name : {"\xC0 NAME", "\xE0 name"})
        EXPECT_EQ(reader->read_value(key, name, io), ERROR_SUCCESS) << name;
    for (const char *path : {"Software\\\xC4\xC9", "Software\\\xE4\xE9"}) {
        KeyId found = 0;
        EXPECT_EQ(reader->find_key(compat::registry::ROOT_LOCAL_MACHINE, path, found), ERROR_SUCCESS) << path;
        EXPECT_EQ(found, key);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Made, AsciiFoldedStores,
    ::testing::Values(AsciiFoldedStore{"Format3", "inireg registry 3", {"\xC4", "Caf\xC9 \x8A\x8C\x8E\x9F", "ab"}, true},
                      AsciiFoldedStore{"Format1", "inireg registry 1", {"\xC4", "\xDE\xD0"}, true},
                      AsciiFoldedStore{"Format3WithNamesThatWouldMeet", "inireg registry 3", {"\xC4", "\xE4"}, false}),
    [](const ::testing::TestParamInfo<AsciiFoldedStore> &info) { return std::string(info.param.name); });

// A store whose data file another program replaced while it was open is
// noticed by the next call, through the folder's watch or, where no watch
// can be made (every one of the process's in use), by looking at the path
// on every call.
class ReplacedStore : public StoreApi, public ::testing::WithParamInterface<bool> {};

TEST_P(ReplacedStore, FailsTheNextCallsAndTakesNothingInto)
{
    bool watched = GetParam();
    // Every watch left is taken (stores of other tests may hold some).
    std::vector<std::unique_ptr<compat::os::FolderWatch>> taken(compat::os::FOLDER_WATCHES + 1);
    int last = 0;
    for (size_t i = 0; !watched && last == 0; ++i) {
        ASSERT_LT(i, taken.size());
        last = compat::os::FolderWatch::open(dir_.path(), taken[i]);
    }
    ASSERT_EQ(last, watched ? 0 : ENOMEM);
    std::unique_ptr<Store> store = open();
    ASSERT_TRUE(store);
    KeyId key = 0;
    ASSERT_EQ(store->create_key(compat::registry::ROOT_LOCAL_MACHINE, "Software\\Replaced", key), ERROR_SUCCESS);
    const BYTE one[] = {1};
    ASSERT_EQ(store->set_value(key, "before", REG_BINARY, one, 1), ERROR_SUCCESS);
    ASSERT_EQ(store->flush(), ERROR_SUCCESS);
    std::string data = folder() + "/data.mdb";
    write_file(data + ".copy", read_file(data));
    ASSERT_EQ(rename((data + ".copy").c_str(), data.c_str()), 0);
    std::string replaced = read_file(data);

    EXPECT_EQ(store->set_value(key, "after", REG_BINARY, one, 1), ERROR_REGISTRY_IO_FAILED);
    ValueRead io;
    EXPECT_EQ(store->read_value(key, "before", io), ERROR_REGISTRY_IO_FAILED);
    EXPECT_TRUE(store->broken());
    store.reset();
    EXPECT_EQ(read_file(data), replaced);
}

INSTANTIATE_TEST_SUITE_P(Watches, ReplacedStore, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Watched" : "WithNoWatchLeft");
                         });

}  // namespace
