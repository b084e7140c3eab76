#include "damages.h"

#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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
    ASSERT_EQ(mdb_env_open(env, folder.c_str(), 0, 0600), 0);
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
    };
    return damages;
}

void PrintTo(const StoreDamage &damage, std::ostream *out)
{
    *out << damage.name;
}
