// The store's changes that inireg-reg's writing commands use: a value
// removed, a key removed with its subtree, and a batch of changes made in
// one write transaction, all of it or none of it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "registry/store.h"

using compat::registry::Access;
using compat::registry::Change;
using compat::registry::KeyId;
using compat::registry::ROOT_CURRENT_USER;
using compat::registry::ROOT_LOCAL_MACHINE;
using compat::registry::Store;
using compat::registry::Subkey;
using compat::registry::Value;

namespace {

// The tree below key, one line per key ("name/") and per value
// ("name=type:data"), children indented by two spaces.
std::string tree(Store &store, KeyId key, const std::string &indent = "")
{
    std::vector<Value> values;
    std::vector<Subkey> subkeys;
    // These are EXPECTs because an ASSERT cannot be used in a function that returns a value. A
    // failed listing is reported and shows up as a shorter tree.
    EXPECT_EQ(store.list_values(key, values), ERROR_SUCCESS);
    EXPECT_EQ(store.list_subkeys(key, subkeys), ERROR_SUCCESS);
    std::string shown;
    for (const Value &value : values)
        shown += indent + value.name + "=" + std::to_string(value.type) + ":" + value.data + "\n";
    // Values come before subkeys, and each level of recursion adds two spaces. The default value
    // has an empty name, so its line starts with "=".
    for (const Subkey &subkey : subkeys)
        shown += indent + subkey.name + "/\n" + tree(store, subkey.id, indent + "  ");
    return shown;
}

// The number of entries in the table of the store in folder, as mdb_stat
// counts them; -1 when it cannot tell.
long entries(const std::string &folder)
{
    ProcessResult stat = run_process({MDB_STAT_PATH, folder});
    // The marker is 9 characters long, so the number starts at at + 9, and stol stops at the first
    // character that is no digit.
    size_t at = stat.out.find("Entries: ");
    return stat.exit_status == 0 && at != std::string::npos ? std::stol(stat.out.substr(at + 9)) : -1;
}

// Only describes a change; nothing is written until it is passed to apply(). The type is fixed to
// REG_SZ, which is the 1 in the "=1:" of the expected trees. An empty path means the parent
// itself, as for the value "user" of HKCU.
Change set(KeyId parent, const std::string &path, const std::string &name, const std::string &data)
{
    Change change;
    change.kind = Change::Kind::set_value;
    change.parent = parent;
    change.path = path;
    change.name = name;
    change.type = REG_SZ;
    change.data = data;
    return change;
}

// For the kinds that carry no data. The parent is fixed to HKLM, and name matters only for
// delete_value.
Change on_key(Change::Kind kind, const std::string &path, const std::string &name = "")
{
    Change change;
    change.kind = kind;
    change.parent = ROOT_LOCAL_MACHINE;
    change.path = path;
    change.name = name;
    return change;
}

// What full_store() holds, as tree() shows it.
const char FULL[] =
    "Software/\n"
    "  A/\n"
    "    =1:default\n"
    "    a1=1:one\n"
    "    A2=1:two\n"
    "    Inner/\n"
    "      i=1:in\n"
    "      Deep/\n"
    "        d=1:deep\n"
    "  A B/\n"
    "    a b=1:y\n"
    "  AB/\n"
    "    ab=1:x\n"
    "HKCU\n"
    "user=1:u\n";

// The trees of HKLM and HKCU in store.
std::string both_trees(Store &store)
{
    // Showing both roots in one string lets each comparison also catch a change that strayed into
    // HKCU.
    return tree(store, ROOT_LOCAL_MACHINE) + "HKCU\n" + tree(store, ROOT_CURRENT_USER);
}

// Open a new store in folder holding, under HKLM\Software, A (values a1,
// A2 and the default value; subkeys Inner\Deep with values), AB and "A B"
// (whose names start like A's), and a value of the root HKCU: FULL.
void full_store(const std::string &folder, std::unique_ptr<Store> &store)
{
    // The map size is 16 MiB.
    ASSERT_EQ(Store::open(folder, Access::read_write, 16u << 20, store), ERROR_SUCCESS);
    // 99 lies outside the batch of eight changes, so finding it unchanged afterwards shows that a
    // successful apply() does not write to failed.
    size_t failed = 99;
    // No key is created beforehand: setting a value makes the keys on its path, including Software
    // itself.
    ASSERT_EQ(store->apply({set(ROOT_LOCAL_MACHINE, "Software\\A", "a1", "one"),
                            set(ROOT_LOCAL_MACHINE, "Software\\A", "A2", "two"),
                            set(ROOT_LOCAL_MACHINE, "Software\\A", "", "default"),
                            set(ROOT_LOCAL_MACHINE, "Software\\A\\Inner", "i", "in"),
                            set(ROOT_LOCAL_MACHINE, "Software\\A\\Inner\\Deep", "d", "deep"),
                            set(ROOT_LOCAL_MACHINE, "Software\\AB", "ab", "x"),
                            set(ROOT_LOCAL_MACHINE, "Software\\A B", "a b", "y"),
                            set(ROOT_CURRENT_USER, "", "user", "u")},
                           &failed),
              ERROR_SUCCESS);
    EXPECT_EQ(failed, 99u) << "failed is set only on failure";
    // Fixes the starting point, so that a later difference from FULL comes from the test's own
    // change. It also pins the order: "A B" precedes "AB" because a space sorts before a letter.
    ASSERT_EQ(both_trees(*store), FULL);
}

class StoreChanges : public ::testing::Test {
protected:
    void SetUp() override { full_store(dir_ / "registry", store_); }

    // This hides the free function tree() inside the fixture, so a test that wants the tree of a
    // single key has to write ::tree.
    std::string tree() { return both_trees(*store_); }

    KeyId key(const char *path)
    {
        KeyId id = 0;
        EXPECT_EQ(store_->find_key(ROOT_LOCAL_MACHINE, path, id), ERROR_SUCCESS) << path;
        return id;
    }

    // Declared before store_ because members are destroyed in reverse order: the store is closed
    // before its folder is removed.
    TempDir dir_;
    std::unique_ptr<Store> store_;
};

TEST_F(StoreChanges, DeleteValueRemovesThatValueOnly)
{
    struct Case {
        const char *name;
        const char *line_gone;  // the line of FULL that goes
    };
    // The order of the cases matters, as they all work on one store. A null name removes the
    // default value, so the empty name, which means the same value, then finds nothing.
    const Case cases[] = {
        {"a2", "    A2=1:two\n"},    // without regard to case
        {nullptr, "    =1:default\n"},
        {"", nullptr},           // the default value, already gone
        {"a1", "    a1=1:one\n"},
        {"Inner", nullptr},      // a subkey's name is no value's
    };
    std::string expected = FULL;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "NULL");
        // line_gone also selects the expected status: a line that goes means success, null means
        // that no such value was found.
        EXPECT_EQ(store_->delete_value(key("Software\\A"), c.name), c.line_gone ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        // The removed lines add up in expected, so each comparison also proves that earlier
        // deletions lasted and that nothing else went.
        if (c.line_gone)
            expected.erase(expected.find(c.line_gone), strlen(c.line_gone));
        EXPECT_EQ(tree(), expected);
    }
    // A name of 256 characters is refused as invalid and not merely reported as missing.
    EXPECT_EQ(store_->delete_value(key("Software\\A"), std::string(256, 'n').c_str()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tree(), expected);
}

TEST(StoreDeleteKey, RemovesTheSubtreeAndNothingBeside)
{
    // Every way of naming the key; its names' neighbours AB and "A B" stay.
    for (const char *path : {"Software\\A", "software\\a\\", "Software\\\\A\\\\"}) {
        SCOPED_TRACE(path);
        // Each spelling needs a full store of its own, as the deletion uses up the key.
        TempDir dir;
        std::unique_ptr<Store> store;
        full_store(dir / "registry", store);
        // The ASSERTs in full_store leave only that function, so without this check a failed open
        // would go on to use a null pointer.
        ASSERT_TRUE(store);
        // Two format entries, 6 keys, 8 values; 3 keys and 5 values go.
        EXPECT_EQ(entries(dir / "registry"), 16);
        // The keys that go are A, Inner and Deep, and the values are a1, A2, the default, i and d:
        // 16 - 8 leaves 8 entries.
        EXPECT_EQ(store->delete_key(ROOT_LOCAL_MACHINE, path), ERROR_SUCCESS);
        EXPECT_EQ(both_trees(*store), "Software/\n  A B/\n    a b=1:y\n  AB/\n    ab=1:x\nHKCU\nuser=1:u\n");
        // The tree is walked from the roots and cannot show entries that have lost their parent.
        // Only the count from mdb_stat reveals them.
        EXPECT_EQ(entries(dir / "registry"), 8) << "entries of the subtree left behind";
        // Made again, the key is a new, empty one.
        KeyId again = 0;
        ASSERT_EQ(store->create_key(ROOT_LOCAL_MACHINE, "Software\\A\\Inner\\Deep", again), ERROR_SUCCESS);
        // The whole old path is made again, and neither i nor d may come back with it.
        EXPECT_EQ(both_trees(*store), "Software/\n  A/\n    Inner/\n      Deep/\n  A B/\n    a b=1:y\n  AB/\n    ab=1:x\n"
                                      "HKCU\nuser=1:u\n");
    }
}

TEST_F(StoreChanges, DeleteKeyRefusesRootsAndBadPathsAndFindsNothingMissing)
{
    struct Case {
        KeyId parent;
        const char *path;
        LONG status;
    };
    // An empty path and a null one both name the root itself, which may not be deleted. A path
    // that starts with a separator is malformed, even if it is nothing but the separator.
    const Case cases[] = {
        {ROOT_LOCAL_MACHINE, "Software\\Missing", ERROR_FILE_NOT_FOUND},
        {ROOT_LOCAL_MACHINE, "Missing\\A", ERROR_FILE_NOT_FOUND},
        {ROOT_CURRENT_USER, "Software\\A", ERROR_FILE_NOT_FOUND},
        {ROOT_LOCAL_MACHINE, "", ERROR_ACCESS_DENIED},
        {ROOT_LOCAL_MACHINE, nullptr, ERROR_ACCESS_DENIED},
        {ROOT_LOCAL_MACHINE, "\\Software", ERROR_BAD_PATHNAME},
        {ROOT_LOCAL_MACHINE, "\\", ERROR_BAD_PATHNAME},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path ? c.path : "NULL");
        EXPECT_EQ(store_->delete_key(c.parent, c.path), c.status);
        // Each refusal must leave the store whole, which also lets the next case start from FULL.
        EXPECT_EQ(tree(), FULL);
    }
    std::string long_name = "Software\\" + std::string(256, 'n');
    // The length of a name is checked even when the key does not exist, so this is not reported as
    // missing.
    EXPECT_EQ(store_->delete_key(ROOT_LOCAL_MACHINE, long_name.c_str()), ERROR_INVALID_PARAMETER);
    // A key below an open key's id.
    EXPECT_EQ(store_->delete_key(key("Software\\A"), "inner"), ERROR_SUCCESS);
    // Inner was named in lower case, relative to the id of A, and went together with Deep. A
    // itself and its three values stay.
    EXPECT_EQ(::tree(*store_, key("Software\\A")), "=1:default\na1=1:one\nA2=1:two\n");
}

TEST_F(StoreChanges, ABatchSeesItsOwnChangesAndIgnoresMissingTargets)
{
    // The order is part of the test: A is deleted first and then made again by the value set below
    // it, so its old values and Inner must not return.
    std::vector<Change> changes = {
        on_key(Change::Kind::delete_key, "Software\\A"),
        set(ROOT_LOCAL_MACHINE, "Software\\A\\New", "n", "first"),
        set(ROOT_LOCAL_MACHINE, "SOFTWARE\\a\\NEW", "N", "second"),  // the same value, first spelling kept
        on_key(Change::Kind::create_key, "Software\\Empty\\Keys"),
        on_key(Change::Kind::delete_values, "Software\\AB"),
        on_key(Change::Kind::delete_value, "Software\\A B", "A B"),
        // Nothing to do for these.
        on_key(Change::Kind::delete_key, "Software\\Missing"),
        on_key(Change::Kind::delete_value, "Software\\Missing", "x"),
        on_key(Change::Kind::delete_value, "Software\\AB", "gone"),
        on_key(Change::Kind::delete_values, "Software\\Missing"),
    };
    // Missing targets are no error inside a batch, whereas delete_key() and delete_value() called
    // directly return ERROR_FILE_NOT_FOUND for them.
    ASSERT_EQ(store_->apply(changes), ERROR_SUCCESS);
    // AB and "A B" remain as empty keys, since deleting values does not delete the key. The second
    // set replaced the data of n but kept the first spelling of both the key New and the value.
    EXPECT_EQ(tree(), "Software/\n"
                      "  A/\n"
                      "    New/\n"
                      "      n=1:second\n"
                      "  A B/\n"
                      "  AB/\n"
                      "  Empty/\n"
                      "    Keys/\n"
                      "HKCU\nuser=1:u\n");
    // An empty batch is valid and succeeds.
    EXPECT_EQ(store_->apply({}), ERROR_SUCCESS);
}

TEST_F(StoreChanges, ABatchThatFailsChangesNothing)
{
    const std::string good = "Software\\A";
    struct Case {
        const char *what;
        Change bad;
        LONG status;
    };
    // The explicit length keeps the NUL in the string. Read as a C string, the path on the next
    // line would end at Software\A, an existing key, and the value would land there instead of
    // being refused.
    Change nul_name = set(ROOT_LOCAL_MACHINE, good, std::string("a\0b", 3), "x");
    Change nul_path = set(ROOT_LOCAL_MACHINE, std::string("Software\\A\0B", 12), "v", "x");
    Change big = set(ROOT_LOCAL_MACHINE, good, "big", "");
    // One byte over the limit, the smallest size that must be refused.
    big.data.assign(compat::registry::MAX_DATA_SIZE + 1, 'b');
    const Case cases[] = {
        {"a name too long", set(ROOT_LOCAL_MACHINE, good, std::string(256, 'n'), "x"), ERROR_INVALID_PARAMETER},
        {"a NUL in a name", nul_name, ERROR_INVALID_PARAMETER},
        {"a NUL in a path", nul_path, ERROR_INVALID_PARAMETER},
        {"data too large", big, ERROR_INVALID_PARAMETER},
        {"a key name too long", on_key(Change::Kind::create_key, "Software\\" + std::string(256, 'k')),
         ERROR_INVALID_PARAMETER},
        {"a path that starts with a separator", on_key(Change::Kind::delete_values, "\\Software"), ERROR_BAD_PATHNAME},
        {"a deleted root", on_key(Change::Kind::delete_key, ""), ERROR_ACCESS_DENIED},
        {"a deleted value name too long", on_key(Change::Kind::delete_value, good, std::string(256, 'n')),
         ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Changes of every kind before the bad one, one after it.
        std::vector<Change> changes = {
            on_key(Change::Kind::delete_key, "Software\\A\\Inner"),
            on_key(Change::Kind::delete_values, "Software\\AB"),
            on_key(Change::Kind::delete_value, good, "a1"),
            set(ROOT_LOCAL_MACHINE, "Software\\New", "n", "new"),
            on_key(Change::Kind::create_key, "Software\\Other"),
            c.bad,
            set(ROOT_LOCAL_MACHINE, "Software\\After", "n", "after"),
        };
        // Starts at 0, so the 5 expected below can only have been written by apply().
        size_t failed = 0;
        EXPECT_EQ(store_->apply(changes, &failed), c.status);
        // The index counts from 0: the five good changes are 0 to 4 and the bad one is 5.
        EXPECT_EQ(failed, 5u);
        // The five changes before the bad one must be undone, and the one after it must not be
        // made. FULL therefore serves each case anew, with no new store.
        EXPECT_EQ(tree(), FULL);
    }
}

TEST(StoreChangesReadOnly, ARead_onlyStoreRefusesEveryChange)
{
    TempDir dir;
    {
        // The inner scope closes the writing store before the folder is opened again, because LMDB
        // does not allow one environment to be open twice in the same process.
        std::unique_ptr<Store> store;
        ASSERT_EQ(Store::open(dir / "registry", Access::read_write, 16u << 20, store), ERROR_SUCCESS);
        ASSERT_EQ(store->apply({set(ROOT_LOCAL_MACHINE, "Software\\A", "a", "x")}), ERROR_SUCCESS);
    }
    std::unique_ptr<Store> store;
    ASSERT_EQ(Store::open(dir / "registry", Access::read_only, 16u << 20, store), ERROR_SUCCESS);
    KeyId key = 0;
    // Lookups still work on a read-only store, and the id found is needed for delete_value below.
    ASSERT_EQ(store->find_key(ROOT_LOCAL_MACHINE, "Software\\A", key), ERROR_SUCCESS);
    size_t failed = 0;
    EXPECT_EQ(store->apply({on_key(Change::Kind::delete_key, "Software\\A")}, &failed), ERROR_ACCESS_DENIED);
    // 1 is the size of the batch, one past its only index 0, so it points at no single change: the
    // batch was refused as a whole.
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(store->delete_key(ROOT_LOCAL_MACHINE, "Software\\A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(store->delete_value(key, "a"), ERROR_ACCESS_DENIED);
    // Read through the same read-only store, the tree still holds the value written in the scope
    // above.
    EXPECT_EQ(tree(*store, ROOT_LOCAL_MACHINE), "Software/\n  A/\n    a=1:x\n");
}

}  // namespace
