// The four registry calls on real stores in a temporary prefix: keys and
// paths, values and their exact bytes, the sizes of reads, handles.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "programs.h"
#include "raw_store.h"
#include "registry/store.h"
#include "registry_text.h"

namespace {

// A new prefix with HKLM\Software\Tests open as key().
class RegistryCalls : public ::testing::Test {
protected:
    // prefix_ is a member, so it is built before SetUp runs and the key is made in the temporary
    // registry. A failed ASSERT here skips the test body, though TearDown still runs.
    void SetUp() override { ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Tests", &key_), ERROR_SUCCESS); }
    // Runs before the destructor. The close is checked, so a test that leaves key_ invalid has to
    // call forget_key() first or it fails here.
    void TearDown() override
    {
        if (key_) {
            EXPECT_EQ(RegCloseKey(key_), ERROR_SUCCESS);
        }
    }
    HKEY key() const { return key_; }
    // The fixture's key is no longer open: TearDown leaves it.
    void forget_key() { key_ = nullptr; }

    // The key at path under HKLM, opened (and created) for the test.
    HKEY open(const char *path)
    {
        // EXPECT is used because ASSERT can only stand in a function returning void. After a
        // failure the test goes on with whatever opened holds, null at the start.
        HKEY opened = nullptr;
        EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, path, &opened), ERROR_SUCCESS) << path;
        // Kept for the destructor to close, so tests don't close what open() gives them. Handles a
        // test gets straight from RegCreateKeyA are its own to close.
        opened_.push_back(opened);
        return opened;
    }

    // What inireg-reg query prints for key.
    std::string reg_query(const std::string &path)
    {
        // The program reads the same prefix while this process still has its keys open, so its
        // output shows what the calls have already made visible to others. The output is returned
        // even when the exit status is wrong, and the caller's comparison then shows it.
        ProcessResult run = run_inireg_reg(prefix_.path(), {"query", path});
        EXPECT_EQ(run.exit_status, 0) << run.err;
        return run.out;
    }

    // Runs after TearDown and while prefix_ still exists, since members are destroyed after this
    // body. The results are not checked: a failed open() may have left a null in the list.
    ~RegistryCalls() override
    {
        for (HKEY opened : opened_)
            RegCloseKey(opened);
    }

    // Declared ahead of key_ and opened_, so it is built before them and destroyed after them.
    TempPrefix prefix_;

private:
    HKEY key_ = nullptr;
    std::vector<HKEY> opened_;
};

TEST_F(RegistryCalls, CreatingAPathMakesEveryKeyOnItAndOpeningItAgainFindsThem)
{
    HKEY deep = open("Software\\Tests\\One\\Two\\Three");
    ASSERT_EQ(set_text(deep, "where", "three"), ERROR_SUCCESS);

    // The same key by every way of naming it.
    HKEY from_parent = nullptr;
    ASSERT_EQ(RegCreateKeyA(key(), "One\\Two\\Three", &from_parent), ERROR_SUCCESS);
    EXPECT_EQ(query_text(from_parent, "where"), "three");
    EXPECT_EQ(query_text(open("Software\\Tests\\One\\Two\\Three\\"), "where"), "three");
    EXPECT_EQ(query_text(open("SOFTWARE\\tests\\one\\TWO\\three"), "where"), "three");
    // Separators in a row count as one, as the platform takes them.
    EXPECT_EQ(query_text(open("Software\\\\Tests\\One\\\\\\Two\\Three\\\\"), "where"), "three");
    EXPECT_EQ(RegCloseKey(from_parent), ERROR_SUCCESS);

    // The keys on the way exist and hold the next one down.
    EXPECT_EQ(reg_query("HKLM\\Software\\Tests\\One"), "\nHKEY_LOCAL_MACHINE\\Software\\Tests\\One\\Two\n");
    // Each handle is a handle of its own.
    EXPECT_NE(deep, from_parent);
}

TEST_F(RegistryCalls, NamesMatchWithoutCaseAndKeepTheirFirstSpelling)
{
    HKEY first = open("Software\\Tests\\MixedCase");
    HKEY second = open("software\\TESTS\\mixedcase");
    ASSERT_EQ(set_text(first, "Colour", "red"), ERROR_SUCCESS);
    EXPECT_EQ(query_text(second, "COLOUR"), "red");
    ASSERT_EQ(set_text(second, "colour", "green"), ERROR_SUCCESS);
    EXPECT_EQ(query_text(first, "Colour"), "green");
    // Only ASCII letters fold: these two names differ.
    ASSERT_EQ(set_text(first, "\xC3\x89t\xC3\xA9", "accented"), ERROR_SUCCESS);
    EXPECT_EQ(query_text(first, "\xC3\xA9t\xC3\xA9"), "<error 2>");

    EXPECT_EQ(reg_query("HKLM\\Software\\Tests\\MIXEDCASE"),
              "\nHKEY_LOCAL_MACHINE\\Software\\Tests\\MixedCase\n"
              "    Colour    REG_SZ    green\n"
              "    \xC3\x89t\xC3\xA9    REG_SZ    accented\n\n");
}

TEST_F(RegistryCalls, TheRootsAreSeparateTreesAndAnEmptyPathGivesTheRootItself)
{
    HKEY machine = open("Software\\Tests\\Shared");
    HKEY user = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Tests\\Shared", &user), ERROR_SUCCESS);
    ASSERT_EQ(set_text(machine, "who", "machine"), ERROR_SUCCESS);
    EXPECT_EQ(query_text(user, "who"), "<error 2>");
    EXPECT_EQ(RegCloseKey(user), ERROR_SUCCESS);

    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_CONFIG,
                      HKEY_DYN_DATA}) {
        for (const char *path : {static_cast<const char *>(nullptr), ""}) {
            HKEY result = nullptr;
            EXPECT_EQ(RegCreateKeyA(root, path, &result), ERROR_SUCCESS);
            EXPECT_EQ(result, root);
        }
    }
    // A root takes values of its own, and closing it changes nothing.
    ASSERT_EQ(set_text(HKEY_USERS, "top", "level"), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(HKEY_USERS), ERROR_SUCCESS);
    EXPECT_EQ(query_text(HKEY_USERS, "top"), "level");
    // HKEY_DYN_DATA is a tree of its own too, kept in the store as the
    // others are.
    ASSERT_EQ(set_text(HKEY_DYN_DATA, "top", "dynamic"), ERROR_SUCCESS);
    EXPECT_EQ(query_text(HKEY_USERS, "top"), "level");
    EXPECT_EQ(query_text(HKEY_LOCAL_MACHINE, "top"), "<error 2>");
    EXPECT_EQ(reg_query("HKLM"), "\nHKEY_LOCAL_MACHINE\\Software\n");
    EXPECT_NE(registry_tree(prefix_.path()).find("value HKEY_DYN_DATA \"top\" 1 64796e616d6963\n"), std::string::npos);
}

TEST_F(RegistryCalls, AnEmptyPathUnderAnOpenKeyGivesANewHandleToIt)
{
    // Unlike a root, an open key with an empty or null path gives a further handle, which needs
    // its own close. The value set through one handle is read through the other two after the
    // first is closed, so they share the key but not their lifetime.
    HKEY again = nullptr;
    ASSERT_EQ(RegCreateKeyA(key(), "", &again), ERROR_SUCCESS);
    HKEY once_more = nullptr;
    ASSERT_EQ(RegCreateKeyA(key(), nullptr, &once_more), ERROR_SUCCESS);
    EXPECT_NE(again, key());
    EXPECT_NE(once_more, again);
    ASSERT_EQ(set_text(again, "via", "again"), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(again), ERROR_SUCCESS);
    EXPECT_EQ(query_text(once_more, "via"), "again");
    EXPECT_EQ(query_text(key(), "via"), "again");
    EXPECT_EQ(RegCloseKey(once_more), ERROR_SUCCESS);
}

TEST_F(RegistryCalls, BadPathsAreRefusedAndCreateNothing)
{
    const std::string long_name(256, 'n');
    const std::string longest_name(255, 'n');
    struct Case {
        std::string path;
        LONG expected;
    } cases[] = {
        {"\\Software", ERROR_BAD_PATHNAME},
        {"\\", ERROR_BAD_PATHNAME},

        {"Bad\\" + long_name, ERROR_INVALID_PARAMETER},
        {"Bad\\" + long_name + "\\After", ERROR_INVALID_PARAMETER},
        {"Bad\\" + longest_name, ERROR_SUCCESS},
    };
    for (const Case &c : cases) {
        HKEY result = reinterpret_cast<HKEY>(uintptr_t(0x5EED));
        EXPECT_EQ(RegCreateKeyA(key(), c.path.c_str(), &result), c.expected) << c.path;
        if (c.expected == ERROR_SUCCESS) {
            EXPECT_EQ(RegCloseKey(result), ERROR_SUCCESS);
        } else {
            EXPECT_EQ(result, nullptr) << c.path << ": a failure leaves NULL";
        }
    }
    EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "\\Software\\Tests", nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Tests", nullptr), ERROR_INVALID_PARAMETER);
    // Only the one good path made a key.
    EXPECT_EQ(reg_query("HKLM\\Software\\Tests\\Bad"),
              "\nHKEY_LOCAL_MACHINE\\Software\\Tests\\Bad\\" + longest_name + "\n");
}

// The tree goes 512 levels deep below a root, as the platform's: a key at
// the 512th level is made, in one call or one level a call through the
// handles; one level more is refused with ERROR_INVALID_PARAMETER, in one
// call or through the handle of the deepest key, and makes nothing.
TEST_F(RegistryCalls, KeysGoNoDeeperThan512LevelsBelowTheirRoot)
{
    // key() is HKLM\Software\Tests, two levels down.
    std::string path = "d";
    for (int level = 4; level <= 512; ++level)
        path += "\\d";
    HKEY deepest = nullptr;
    ASSERT_EQ(RegCreateKeyA(key(), path.c_str(), &deepest), ERROR_SUCCESS);
    HKEY result = reinterpret_cast<HKEY>(uintptr_t(0x5EED));
    EXPECT_EQ(RegCreateKeyA(deepest, "e", &result), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyA(key(), (path + "\\e").c_str(), &result), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, ("Software\\Tests\\" + path + "\\e").c_str(), &result),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(result, nullptr) << "a failure leaves NULL";
    EXPECT_EQ(RegCreateKeyA(deepest, "", &result), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(result), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(deepest), ERROR_SUCCESS);

    // Level by level, each through the handle of the level above.
    HKEY at = key();
    std::vector<HKEY> handles;
    for (int level = 3; level <= 512; ++level) {
        HKEY next = nullptr;
        ASSERT_EQ(RegCreateKeyA(at, "l", &next), ERROR_SUCCESS) << level;
        handles.push_back(next);
        at = next;
    }
    EXPECT_EQ(RegCreateKeyA(at, "l", &result), ERROR_INVALID_PARAMETER);
    for (HKEY handle : handles)
        EXPECT_EQ(RegCloseKey(handle), ERROR_SUCCESS);

    // The deepest key is there and holds nothing: reg shows such a key as a
    // blank line.
    std::string deepest_path = "HKEY_LOCAL_MACHINE\\Software\\Tests\\" + path;
    EXPECT_EQ(reg_query(deepest_path), "\n");
}

TEST_F(RegistryCalls, AValueHoldsExactlyTheBytesAndTypeGiven)
{
    // The length is given because the bytes begin and end with NUL; without it the string would be
    // empty. The CR and LF in the middle would show any line-end conversion.
    const std::string binary("\x00\xff\x01\r\n\x00", 6);
    // bytes is what is passed to the set and what the store must hold; read is what a query must
    // return. They differ for text without a final NUL: 14 bytes go in and 15 come out. Empty
    // text, binary data and the unusual type come back unchanged.
    struct Case {
        const char *name;
        DWORD type;
        std::string bytes;
        std::string read;  // what a read gives: text gains a NUL it lacks
    } cases[] = {
        {"text without NUL", REG_SZ, "Value number 7", std::string("Value number 7\0", 15)},
        {"text with NUL", REG_SZ, std::string("Value number 7\0", 15), std::string("Value number 7\0", 15)},
        {"empty", REG_SZ, "", ""},
        {"binary", REG_BINARY, binary, binary},
        {"dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4), std::string("\x78\x56\x34\x12", 4)},
        {"odd type", 0x12345u, "x", "x"},
        {"", REG_EXPAND_SZ, "the default value", std::string("the default value\0", 18)},
    };
    // All values are written before any is read, so a set that disturbed another value would be
    // noticed.
    for (const Case &c : cases)
        ASSERT_EQ(RegSetValueExA(key(), c.name, 0, c.type, reinterpret_cast<const BYTE *>(c.bytes.data()),
                                 static_cast<DWORD>(c.bytes.size())),
                  ERROR_SUCCESS)
            << c.name;
    for (const Case &c : cases) {
        // The usual two-step read: a null buffer asks for the size, then a buffer of just that
        // size takes the data. For the default value 17 bytes are stored and the first call must
        // answer 18, or the second would have no room for the NUL.
        DWORD type = 0, size = 0;
        ASSERT_EQ(RegQueryValueExA(key(), c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        ASSERT_EQ(size, c.read.size()) << c.name;
        // The fill byte makes any position the call fails to write show up in the comparison.
        std::vector<BYTE> data(size, 0xAA);
        ASSERT_EQ(RegQueryValueExA(key(), c.name, nullptr, &type, data.data(), &size), ERROR_SUCCESS);
        EXPECT_EQ(std::string(data.begin(), data.end()), c.read) << c.name;
    }
    // NULL and "" both name the default value.
    EXPECT_EQ(query_text(key(), nullptr), "the default value");

    // The store holds the bytes given, no NUL added: seen through the store
    // itself once this process has closed it (by using another prefix).
    {
        // Constructing another TempPrefix redirects the registry calls. The RegCreateKeyA that
        // follows makes the process open that registry and let go of the first one, which can then
        // be opened directly.
        TempPrefix other;
        HKEY elsewhere = nullptr;
        ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software", &elsewhere), ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(elsewhere), ERROR_SUCCESS);
    }
    std::unique_ptr<compat::registry::Store> store;
    ASSERT_EQ(compat::registry::Store::open(prefix_ / "registry", compat::registry::Access::read_only, 1u << 20, store),
              ERROR_SUCCESS);
    // find_key turns a root and path into the id that list_values needs.
    compat::registry::KeyId id = 0;
    ASSERT_EQ(store->find_key(compat::registry::ROOT_LOCAL_MACHINE, "Software\\Tests", id), ERROR_SUCCESS);
    std::vector<compat::registry::Value> values;
    ASSERT_EQ(store->list_values(id, values), ERROR_SUCCESS);
    // An equal count, together with each case's name being found below, means that there is no
    // additional value. The default value is found under an empty name.
    ASSERT_EQ(values.size(), sizeof cases / sizeof cases[0]);
    for (const Case &c : cases) {
        bool found = false;
        for (const compat::registry::Value &value : values) {
            // Compared with bytes, not read: the NUL a query adds must not be in the store.
            if (value.name == c.name) {
                found = true;
                EXPECT_EQ(value.type, c.type) << c.name;
                EXPECT_EQ(value.data, c.bytes) << c.name;
            }
        }
        EXPECT_TRUE(found) << c.name;
    }
    // The direct store is closed before the registry calls are used again.
    store.reset();
    // The fixture's key belongs to the store that was closed.
    EXPECT_EQ(RegCloseKey(key()), ERROR_INVALID_HANDLE);
    // The handle is already invalid, so the checked close in TearDown would fail the test.
    forget_key();
}

TEST_F(RegistryCalls, ATextKeepsTheNulAfterItOutOfTheStoreAndOneCutShortIsMarked)
{
    // A C string given its length, as the program sets its texts; one cut
    // from a longer buffer; a list cut so.
    const char *counted = "Value number 7";
    const std::string cut = "abcX";
    const std::string list("a\0bcX", 5);
    ASSERT_EQ(RegSetValueExA(key(), "counted", 0, REG_SZ, reinterpret_cast<const BYTE *>(counted), 14), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key(), "cut", 0, REG_SZ, reinterpret_cast<const BYTE *>(cut.data()), 3), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key(), "list", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(list.data()), 4),
              ERROR_SUCCESS);
    // Seen through LMDB alone once this process has closed the store (by
    // using another prefix).
    {
        TempPrefix other;
        HKEY elsewhere = nullptr;
        ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software", &elsewhere), ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(elsewhere), ERROR_SUCCESS);
    }
    const std::string registry = prefix_ / "registry";
    compat::registry::KeyId tests = 0;
    {
        std::unique_ptr<compat::registry::Store> store;
        ASSERT_EQ(compat::registry::Store::open(registry, compat::registry::Access::read_only, 1u << 20, store),
                  ERROR_SUCCESS);
        ASSERT_EQ(store->find_key(compat::registry::ROOT_LOCAL_MACHINE, "Software\\Tests", tests), ERROR_SUCCESS);
    }
    // The counted text's record is the one that builds before the mark
    // wrote, byte for byte; the cut ones carry the mark (bit 15 of the
    // name size).
    EXPECT_EQ(raw_entry(registry, table_key(compat::registry::VALUE_TAG, tests, "counted")),
              text_record("counted", counted));
    EXPECT_EQ(raw_entry(registry, table_key(compat::registry::VALUE_TAG, tests, "cut")),
              std::string("\1\0\0\0\3\x80" "cutabc", 12));
    EXPECT_EQ(raw_entry(registry, table_key(compat::registry::VALUE_TAG, tests, "list")),
              std::string("\7\0\0\0\4\x80" "lista\0bc", 14));
    EXPECT_EQ(RegCloseKey(key()), ERROR_INVALID_HANDLE);
    forget_key();
}

TEST_F(RegistryCalls, SettingAgainReplacesTypeAndBytes)
{
    ASSERT_EQ(set_text(key(), "v", "a longer first text"), ERROR_SUCCESS);
    DWORD number = 7;
    // Set as V and read back as v: the existing value is replaced, and its longer text leaves
    // nothing behind, since the size read is 4.
    ASSERT_EQ(RegSetValueExA(key(), "V", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&number), sizeof number),
              ERROR_SUCCESS);
    DWORD type = 0, read = 0, size = sizeof read;
    ASSERT_EQ(RegQueryValueExA(key(), "v", nullptr, &type, reinterpret_cast<BYTE *>(&read), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(read, 7u);
    // A null pointer is accepted when the size is 0. With a size of 5 it is refused, as the test
    // of bad sets shows.
    ASSERT_EQ(RegSetValueExA(key(), "v", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    // Any number but 0 would do: the call has to overwrite it for the check below to pass.
    size = 99;
    ASSERT_EQ(RegQueryValueExA(key(), "v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 0u);
}

TEST_F(RegistryCalls, BadSetsAreRefusedAndLeaveTheValueAsItWas)
{
    ASSERT_EQ(set_text(key(), "kept", "before"), ERROR_SUCCESS);
    const BYTE after[] = "after";
    std::vector<BYTE> too_big((16u << 20) + 1, 'x');
    const std::string long_name(256, 'n');
    struct Case {
        const char *what;
        const char *name;
        DWORD reserved;
        const BYTE *data;
        DWORD size;
        LONG refused;
    } cases[] = {
        {"reserved not 0", "kept", 1, after, 5, ERROR_INVALID_PARAMETER},
        {"no data for 5 bytes", "kept", 0, nullptr, 5, ERROR_NOACCESS},
        {"data over 16 MiB", "kept", 0, too_big.data(), static_cast<DWORD>(too_big.size()), ERROR_INVALID_PARAMETER},
        {"name over 255 bytes", long_name.c_str(), 0, after, 5, ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RegSetValueExA(key(), c.name, c.reserved, REG_SZ, c.data, c.size), c.refused) << c.what;
    EXPECT_EQ(query_text(key(), "kept"), "before");
    EXPECT_EQ(query_text(key(), long_name.c_str()), "<error 87>");

    // The limits themselves are allowed.
    const std::string longest_name(255, 'n');
    ASSERT_EQ(set_text(key(), longest_name.c_str(), "longest"), ERROR_SUCCESS);
    EXPECT_EQ(query_text(key(), longest_name.c_str()), "longest");
    too_big.pop_back();
    ASSERT_EQ(RegSetValueExA(key(), "largest", 0, REG_BINARY, too_big.data(), static_cast<DWORD>(too_big.size())),
              ERROR_SUCCESS);
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExA(key(), "largest", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 16u << 20);
}

// One read of a value stored with type and bytes, into a buffer of capacity
// bytes (or none), and what it must give.
struct ReadCase {
    const char *what;
    DWORD type;
    std::string stored;
    // When false the data pointer is null, but capacity is still passed as the size. That is a
    // query for the size, so it succeeds whatever capacity says.
    bool with_buffer;
    DWORD capacity;
    LONG expected;
    // The size variable after the call. With ERROR_MORE_DATA it is the room needed, not the bytes
    // copied: 15 for 14 stored bytes of text.
    DWORD expected_size;
    std::string expected_buffer;  // the buffer's first capacity bytes after; 0xAA is untouched
};

// Takes over the fixture, so each case runs in a new prefix and "value" cannot be left over from
// another case.
class ValueReads : public RegistryCalls, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ValueReads, GiveTheSizeAndBytesThePlatformGives)
{
    const ReadCase &c = GetParam();
    ASSERT_EQ(RegSetValueExA(key(), "value", 0, c.type, reinterpret_cast<const BYTE *>(c.stored.data()),
                             static_cast<DWORD>(c.stored.size())),
              ERROR_SUCCESS);
    // The 8 additional bytes are a guard to detect writing too far. They also keep the pointer
    // non-null when capacity is 0, so that case tests a real buffer with no room rather than a
    // query for the size.
    std::vector<BYTE> buffer(c.capacity + 8, 0xAA);
    // A number none of the cases stores. The type must be filled in even when the data does not
    // fit, as the check below is made for ERROR_MORE_DATA too.
    DWORD type = 0xDEAD;
    DWORD size = c.capacity;
    LONG rc = RegQueryValueExA(key(), "value", nullptr, &type, c.with_buffer ? buffer.data() : nullptr, &size);
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(size, c.expected_size);
    EXPECT_EQ(type, c.type);
    if (c.with_buffer) {
        // The whole capacity is compared. After ERROR_MORE_DATA it must be all fill bytes, so a
        // partial copy fails the test.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.data()), c.capacity), c.expected_buffer);
        // Nothing is written past the size given.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.data()) + c.capacity, 8), std::string(8, '\xAA'));
    }
}

const std::string TEXT = "Value number 7";  // 14 bytes
// Built from a count and a character, because appending the literal "\0" would add nothing: it
// would be read as an empty C string.
const std::string TEXT_NUL = TEXT + std::string(1, '\0');
const std::string UNTOUCHED(1, '\xAA');

// As the platform gives them: text that lacks its final NUL reads as the
// stored bytes and a NUL, counted in the size, with room needed for it.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ValueReads,
    ::testing::Values(
        ReadCase{"text into exactly its stored size: no room for the NUL", REG_SZ, TEXT, true, 14, ERROR_MORE_DATA,
                 15, std::string(14, '\xAA')},
        ReadCase{"text into one more byte gains a NUL", REG_SZ, TEXT, true, 15, ERROR_SUCCESS, 15, TEXT_NUL},
        ReadCase{"text into a large buffer gains one NUL", REG_SZ, TEXT, true, 20, ERROR_SUCCESS, 15,
                 TEXT_NUL + std::string(5, '\xAA')},
        ReadCase{"text into no room at all", REG_SZ, TEXT, true, 0, ERROR_MORE_DATA, 15, ""},
        ReadCase{"text without a buffer gives the size with the NUL", REG_SZ, TEXT, false, 256, ERROR_SUCCESS, 15, ""},
        ReadCase{"text stored with its NUL gains no other", REG_SZ, TEXT_NUL, true, 15, ERROR_SUCCESS, 15, TEXT_NUL},
        ReadCase{"text stored with its NUL, one byte too few", REG_SZ, TEXT_NUL, true, 14, ERROR_MORE_DATA, 15,
                 std::string(14, '\xAA')},
        ReadCase{"text with a NUL inside still gains one at the end", REG_SZ, std::string("a\0b", 3), true, 5,
                 ERROR_SUCCESS, 4, std::string("a\0b\0", 4) + UNTOUCHED},
        ReadCase{"empty text stays empty", REG_SZ, "", true, 4, ERROR_SUCCESS, 0, std::string(4, '\xAA')},
        ReadCase{"expandable text gains a NUL", REG_EXPAND_SZ, "%PATH%", true, 8, ERROR_SUCCESS, 7,
                 std::string("%PATH%\0", 7) + UNTOUCHED},
        ReadCase{"a string list gains one NUL", REG_MULTI_SZ, std::string("a\0b", 3), true, 5, ERROR_SUCCESS, 4,
                 std::string("a\0b\0", 4) + UNTOUCHED},
        ReadCase{"a string list ending in a NUL gains none", REG_MULTI_SZ, std::string("a\0b\0", 4), true, 6,
                 ERROR_SUCCESS, 4, std::string("a\0b\0", 4) + std::string(2, '\xAA')},
        ReadCase{"binary data gains nothing", REG_BINARY, TEXT, true, 14, ERROR_SUCCESS, 14, TEXT},
        ReadCase{"binary data, one byte too few", REG_BINARY, TEXT, true, 13, ERROR_MORE_DATA, 14,
                 std::string(13, '\xAA')},
        ReadCase{"a number into too small a buffer", REG_DWORD, std::string("\1\0\0\0", 4), true, 3,
                 ERROR_MORE_DATA, 4, std::string(3, '\xAA')}));

TEST_F(RegistryCalls, AMissingValueIsNotFoundAndOtherReadArgumentsAreChecked)
{
    DWORD type = 77, size = 10;
    BYTE data[10];
    EXPECT_EQ(RegQueryValueExA(key(), "missing", nullptr, &type, data, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(type, 0u) << "a failed lookup sets the type to 0";
    EXPECT_EQ(size, 10u) << "the size that came with a buffer stays";
    type = 77;

    ASSERT_EQ(set_text(key(), "present", "here"), ERROR_SUCCESS);
    DWORD reserved = 0;
    EXPECT_EQ(RegQueryValueExA(key(), "present", &reserved, &type, data, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExA(key(), "present", nullptr, &type, data, nullptr), ERROR_INVALID_PARAMETER);
    // Neither data nor size: only the type, and whether the value exists.
    EXPECT_EQ(RegQueryValueExA(key(), "present", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(RegQueryValueExA(key(), "missing", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
}

// Handles that no call may accept, given a closed one: NULL, the closed
// one, its number with a later generation, and numbers that are no handle.
std::vector<HKEY> refused_handles(HKEY closed)
{
    return {nullptr,
            closed,
            reinterpret_cast<HKEY>(reinterpret_cast<uintptr_t>(closed) + 0x20000),
            reinterpret_cast<HKEY>(uintptr_t(1)),
            reinterpret_cast<HKEY>(uintptr_t(0xFFFF)),
            reinterpret_cast<HKEY>(uintptr_t(0x7FFFFFFF)),
            reinterpret_cast<HKEY>(uintptr_t(0x80000008u)),
            reinterpret_cast<HKEY>(~uintptr_t(0)),
            reinterpret_cast<HKEY>(&closed)};
}

TEST_F(RegistryCalls, ClosedForgedAndNullHandlesAreRefusedByEveryCall)
{
    HKEY closed = nullptr;
    ASSERT_EQ(RegCreateKeyA(key(), "Closed", &closed), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    // A new handle may reuse the closed one's slot; its number still differs.
    HKEY reopened = open("Software\\Tests\\Closed");
    EXPECT_NE(reopened, closed);

    for (HKEY bad : refused_handles(closed)) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(bad));
        ASSERT_NE(bad, reopened);
        ASSERT_NE(bad, key());
        HKEY result = reinterpret_cast<HKEY>(uintptr_t(0x5EED));
        EXPECT_EQ(RegCreateKeyA(bad, "Sub", &result), ERROR_INVALID_HANDLE);
        // NULL leaves the result as it was, any other handle NULL, as on the platform.
        EXPECT_EQ(result, bad ? nullptr : reinterpret_cast<HKEY>(uintptr_t(0x5EED)));
        EXPECT_EQ(RegCreateKeyA(bad, nullptr, &result), ERROR_INVALID_HANDLE);
        EXPECT_EQ(set_text(bad, "name", "text"), ERROR_INVALID_HANDLE);
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExA(bad, "name", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCloseKey(bad), ERROR_INVALID_HANDLE);
    }
    // The refused calls did nothing to the handle that is open.
    EXPECT_EQ(set_text(reopened, "still", "works"), ERROR_SUCCESS);
    EXPECT_EQ(query_text(reopened, "still"), "works");
}

TEST_F(RegistryCalls, ManyHandlesStayDistinctAndEachCloseIsCheckedOnce)
{
    std::vector<HKEY> handles;
    // 300 handles are shared by 7 keys: Many\0 to Many\5 get 43 handles each and Many\6 gets 42.
    // All are open together, so a number given out twice would make a later close or set fail.
    for (int i = 0; i < 300; ++i) {
        HKEY handle = nullptr;
        ASSERT_EQ(RegCreateKeyA(key(), ("Many\\" + std::to_string(i % 7)).c_str(), &handle), ERROR_SUCCESS);
        handles.push_back(handle);
    }
    // Closes the even half. Handles 0 and 7 name the same key, so closing 0 must leave 7 working.
    for (size_t i = 0; i < handles.size(); i += 2)
        ASSERT_EQ(RegCloseKey(handles[i]), ERROR_SUCCESS);
    for (size_t i = 0; i < handles.size(); ++i) {
        if (i % 2 == 0) {
            // Closing again must fail, and must not reach a neighbour: the odd handles are still
            // set and closed in the same loop.
            EXPECT_EQ(RegCloseKey(handles[i]), ERROR_INVALID_HANDLE) << i;
        } else {
            EXPECT_EQ(set_text(handles[i], "n", std::to_string(i)), ERROR_SUCCESS) << i;
            EXPECT_EQ(RegCloseKey(handles[i]), ERROR_SUCCESS) << i;
        }
    }
}

// Uses no fixture, as it needs two prefixes of its own and control over which is current.
TEST(RegistryPrefixes, AnotherPrefixIsAnotherRegistryAndOldHandlesStopWorking)
{
    HKEY first_key = nullptr;
    {
        TempPrefix first;
        ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Switch", &first_key), ERROR_SUCCESS);
        ASSERT_EQ(set_text(first_key, "where", "first"), ERROR_SUCCESS);
        // A value on a root, because the root's number stays the same in both registries while
        // first_key belongs to one of them.
        ASSERT_EQ(set_text(HKEY_LOCAL_MACHINE, "root", "first"), ERROR_SUCCESS);

        // From here on the calls go to the second registry, while the first one's files stay in
        // place for the return below.
        TempPrefix second;
        HKEY second_key = nullptr;
        ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Switch", &second_key), ERROR_SUCCESS);
        EXPECT_EQ(query_text(second_key, "where"), "<error 2>");
        // The same root handle now reads the second registry, where the value was not set.
        EXPECT_EQ(query_text(HKEY_LOCAL_MACHINE, "root"), "<error 2>");
        // The old handle is refused rather than applied to the key of the same path in the new
        // registry.
        EXPECT_EQ(set_text(first_key, "where", "changed"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCloseKey(first_key), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCloseKey(second_key), ERROR_SUCCESS);
        EXPECT_TRUE(path_exists(second / "registry/data.mdb"));

        // Back in the first prefix: its values are all there, untouched.
        setenv("INIREG_PREFIX", first.path().c_str(), 1);
        // Read through the root, since first_key became invalid at the switch. This is also the
        // first call after the change of INIREG_PREFIX, so it is the one that must notice it.
        EXPECT_EQ(query_text(HKEY_LOCAL_MACHINE, "root"), "first");
        // Coming back does not revive the old handle; the key is opened anew into the same
        // variable.
        ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Switch", &first_key), ERROR_SUCCESS);
        EXPECT_EQ(query_text(first_key, "where"), "first");
        EXPECT_EQ(RegCloseKey(first_key), ERROR_SUCCESS);
        // Makes the variable name the second prefix again, as it did before the detour, ahead of
        // the destructors: second goes first, then first.
        setenv("INIREG_PREFIX", second.path().c_str(), 1);
    }
}

}  // namespace
