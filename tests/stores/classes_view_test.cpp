// HKEY_CLASSES_ROOT's view: the user's classes over the machine's, through
// the store and the calls, and the classes tree that earlier builds kept
// for HKEY_CLASSES_ROOT, shown in the view and moved into the machine's
// classes by the first change through it, with nothing lost.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "programs.h"
#include "raw_store.h"
#include "registry/store.h"
#include "registry_text.h"

using compat::registry::Access;
using compat::registry::Change;
using compat::registry::KeyId;
using compat::registry::KeyView;
using compat::registry::ROOT_CLASSES_ROOT;
using compat::registry::ROOT_CURRENT_USER;
using compat::registry::ROOT_LOCAL_MACHINE;
using compat::registry::Store;
using compat::registry::SubkeyView;
using compat::registry::Value;

namespace {

// Every key at and below view, shown as name, as "[name]" lines each
// followed by its values, "  name=data" (all REG_SZ here); "<error N>"
// when a list fails.
std::string dump(Store &store, const KeyView &view, const std::string &name)
{
    std::vector<Value> values;
    std::vector<SubkeyView> subkeys;
    LONG status = store.list_values(view, values);
    if (status == ERROR_SUCCESS)
        status = store.list_subkeys(view, subkeys);
    if (status != ERROR_SUCCESS)
        return "<error " + std::to_string(status) + ">";
    std::string out = "[" + name + "]\n";
    for (const Value &value : values)
        out += "  " + value.name + "=" + value.data + "\n";
    for (const SubkeyView &subkey : subkeys)
        out += dump(store, subkey.view, name + "\\" + subkey.name);
    return out;
}

// dump() of the key at path under root (ROOT_CLASSES_ROOT: of the view);
// "<error N>" when it cannot be found.
std::string dump_at(Store &store, KeyId root, const char *path)
{
    KeyView view;
    std::string shown = path;
    LONG status = store.find_view(root, path, view);
    return status == ERROR_SUCCESS ? dump(store, view, shown) : "<error " + std::to_string(status) + ">";
}

// What HKEY_CLASSES_ROOT shows of write_earlier_classes_store's store: the
// user's .avi over the earlier one over the machine's, under the user's
// spelling.
const char EARLIER_VIEW[] =
    "[]\n"
    "  rootval=earlier root\n"
    "[\\.avi]\n"
    "  =avifile\n"
    "  Content Type=video/avi\n"
    "  machine=m\n"
    "  Same=same\n"
    "  user=u\n"
    "[\\.avi\\OpenWithList]\n"
    "  x=1\n"
    "[\\.avi\\Other]\n"
    "[\\only-earlier]\n"
    "  e=earlier\n";

class ClassesView : public ::testing::Test {
protected:
    std::string folder() const { return dir_ / "registry"; }

    std::unique_ptr<Store> open(Access access)
    {
        std::unique_ptr<Store> store;
        EXPECT_EQ(Store::open(folder(), access, 16u << 20, store), ERROR_SUCCESS);
        return store;
    }

    TempDir dir_;
};

TEST_F(ClassesView, AnEarlierTreeShowsInTheViewAndTheFirstChangeMovesItWithNothingLost)
{
    ASSERT_NO_FATAL_FAILURE(write_earlier_classes_store(folder()));
    std::string data_before = read_file(folder() + "/data.mdb");
    {
        // A reader sees it in the view, and changes nothing.
        std::unique_ptr<Store> reader = open(Access::read_only);
        ASSERT_TRUE(reader);
        EXPECT_EQ(dump_at(*reader, ROOT_CLASSES_ROOT, ""), EARLIER_VIEW);
        std::string spelling;
        KeyView view;
        ASSERT_EQ(reader->find_view(ROOT_CLASSES_ROOT, ".AVI\\openwithlist", view, &spelling), ERROR_SUCCESS);
        EXPECT_EQ(spelling, "\\.avi\\OpenWithList") << "spelled as the first tree that has it";
    }
    EXPECT_EQ(read_file(folder() + "/data.mdb"), data_before);

    std::unique_ptr<Store> store = open(Access::read_write);
    ASSERT_TRUE(store);
    // A read moves nothing; the first change through the view does.
    EXPECT_EQ(dump_at(*store, ROOT_CLASSES_ROOT, ""), EARLIER_VIEW);
    std::vector<Value> earlier_values;
    ASSERT_EQ(store->list_values(ROOT_CLASSES_ROOT, earlier_values), ERROR_SUCCESS);
    EXPECT_EQ(earlier_values.size(), 1u);
    KeyView avi;
    ASSERT_EQ(store->create_view(".avi", avi), ERROR_SUCCESS);
    EXPECT_NE(avi.keys[0], 0u);
    EXPECT_EQ(avi.keys[1], 0u) << "moved";
    EXPECT_NE(avi.keys[2], 0u);

    // The view shows what it showed; the machine's classes hold the
    // earlier tree, the earlier value of a name they had with other data
    // replacing theirs, which is set aside; the earlier tree is empty.
    EXPECT_EQ(dump_at(*store, ROOT_CLASSES_ROOT, ""), EARLIER_VIEW);
    EXPECT_EQ(dump_at(*store, ROOT_LOCAL_MACHINE, "Software\\Classes"),
              "[Software\\Classes]\n"
              "  rootval=earlier root\n"
              "[Software\\Classes\\.AVI]\n"
              "  =avifile\n"
              "  Content Type=video/avi\n"
              "  machine=m\n"
              "  Same=same\n"
              "[Software\\Classes\\.AVI\\OpenWithList]\n"
              "  x=1\n"
              "[Software\\Classes\\.AVI\\Other]\n"
              "[Software\\Classes\\only-earlier]\n"
              "  e=earlier\n");
    EXPECT_EQ(dump_at(*store, ROOT_LOCAL_MACHINE, "Software\\inireg"),
              "[Software\\inireg]\n"
              "[Software\\inireg\\Classes set aside]\n"
              "[Software\\inireg\\Classes set aside\\.AVI]\n"
              "  =machine default\n");
    EXPECT_EQ(dump_at(*store, ROOT_CURRENT_USER, "Software\\Classes"),
              "[Software\\Classes]\n"
              "[Software\\Classes\\.avi]\n"
              "  user=u\n");
    std::vector<compat::registry::Subkey> earlier_keys;
    ASSERT_EQ(store->list_values(ROOT_CLASSES_ROOT, earlier_values), ERROR_SUCCESS);
    ASSERT_EQ(store->list_subkeys(ROOT_CLASSES_ROOT, earlier_keys), ERROR_SUCCESS);
    EXPECT_TRUE(earlier_values.empty());
    EXPECT_TRUE(earlier_keys.empty());

    // Opened again, nothing more moves.
    std::string data_moved = read_file(folder() + "/data.mdb");
    KeyView again;
    ASSERT_EQ(store->create_view(".avi", again), ERROR_SUCCESS);
    EXPECT_EQ(read_file(folder() + "/data.mdb"), data_moved);
}

// Set value name of the store's key id to text.
void set_text_of(Store &store, KeyId id, const char *name, const std::string &text)
{
    ASSERT_EQ(store.set_value(id, name, REG_SZ, reinterpret_cast<const BYTE *>(text.data()), text.size()),
              ERROR_SUCCESS);
}

// A change of kind at path of the view, of value name to text.
Change view_change(Change::Kind kind, const std::string &path, const std::string &name = "",
                   const std::string &text = "")
{
    Change change;
    change.kind = kind;
    change.parent = ROOT_CLASSES_ROOT;
    change.path = path;
    change.name = name;
    change.type = REG_SZ;
    change.data = text;
    return change;
}

TEST_F(ClassesView, ChangesGoToTheUsersKeyWhenThereIsOneAndElseToTheMachines)
{
    std::unique_ptr<Store> store = open(Access::read_write);
    ASSERT_TRUE(store);
    KeyId user = 0;
    ASSERT_EQ(store->create_key(ROOT_CURRENT_USER, "Software\\Classes\\mine", user), ERROR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(set_text_of(*store, user, "u", "user"));

    ASSERT_EQ(store->apply({view_change(Change::Kind::set_value, "mine", "set", "to the user's"),
                            view_change(Change::Kind::set_value, "new", "set", "to the machine's"),
                            view_change(Change::Kind::create_key, "mine\\below"),
                            view_change(Change::Kind::create_key, "")}),
              ERROR_SUCCESS);
    EXPECT_EQ(dump_at(*store, ROOT_CURRENT_USER, "Software\\Classes"),
              "[Software\\Classes]\n[Software\\Classes\\mine]\n  set=to the user's\n  u=user\n");
    EXPECT_EQ(dump_at(*store, ROOT_LOCAL_MACHINE, "Software\\Classes"),
              "[Software\\Classes]\n[Software\\Classes\\mine]\n[Software\\Classes\\mine\\below]\n"
              "[Software\\Classes\\new]\n  set=to the machine's\n");

    // The calls' way in: an open of a key that either has makes nothing.
    std::string data_before = read_file(folder() + "/data.mdb");
    KeyView mine;
    ASSERT_EQ(store->create_view("MINE", mine), ERROR_SUCCESS);
    EXPECT_EQ(mine.keys[0], user);
    EXPECT_EQ(mine.written(), user);
    EXPECT_EQ(read_file(folder() + "/data.mdb"), data_before);
    KeyView made;
    ASSERT_EQ(store->create_view("made\\deeper", made), ERROR_SUCCESS);
    EXPECT_EQ(made.keys[0], 0u);
    KeyId machine = 0;
    ASSERT_EQ(store->find_key(ROOT_LOCAL_MACHINE, "Software\\Classes\\made\\deeper", machine), ERROR_SUCCESS);
    EXPECT_EQ(made.keys[2], machine);
    EXPECT_EQ(made.written(), machine);

    // A read looks in the user's key first, then in the machine's.
    KeyId machine_mine = 0;
    ASSERT_EQ(store->find_key(ROOT_LOCAL_MACHINE, "Software\\Classes\\mine", machine_mine), ERROR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(set_text_of(*store, machine_mine, "u", "machine"));
    ASSERT_NO_FATAL_FAILURE(set_text_of(*store, machine_mine, "m", "machine only"));
    ASSERT_EQ(store->find_view(ROOT_CLASSES_ROOT, "mine", mine), ERROR_SUCCESS);
    for (const auto &row : {std::make_pair("u", "user"), std::make_pair("m", "machine only")}) {
        char data[32];
        compat::registry::ValueRead io;
        io.buffer = reinterpret_cast<unsigned char *>(data);
        io.capacity = sizeof data;
        ASSERT_EQ(store->read_value(mine, row.first, io), ERROR_SUCCESS) << row.first;
        EXPECT_EQ(std::string(data, io.size), row.second);
    }
    compat::registry::ValueRead missing;
    EXPECT_EQ(store->read_value(mine, "none", missing), ERROR_FILE_NOT_FOUND);

    // Deletions take the value or the key from both.
    ASSERT_EQ(store->apply({view_change(Change::Kind::delete_value, "mine", "u")}), ERROR_SUCCESS);
    EXPECT_EQ(dump_at(*store, ROOT_CLASSES_ROOT, "mine"),
              "[mine]\n  m=machine only\n  set=to the user's\n[mine\\below]\n");
    EXPECT_EQ(store->delete_key(ROOT_CLASSES_ROOT, "Mine"), ERROR_SUCCESS);
    EXPECT_EQ(dump_at(*store, ROOT_CLASSES_ROOT, "mine"), "<error 2>");
    EXPECT_EQ(dump_at(*store, ROOT_CURRENT_USER, "Software\\Classes"), "[Software\\Classes]\n");
    EXPECT_EQ(store->delete_key(ROOT_CLASSES_ROOT, "mine"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(store->delete_key(ROOT_CLASSES_ROOT, "\\"), ERROR_BAD_PATHNAME);
    size_t failed = 99;
    EXPECT_EQ(store->apply({view_change(Change::Kind::delete_key, "")}, &failed), ERROR_ACCESS_DENIED);
    EXPECT_EQ(failed, 0u);
    EXPECT_NE(dump_at(*store, ROOT_LOCAL_MACHINE, "Software\\Classes"), "<error 2>") << "the classes stay";
}

// The user's and the machine's names meet as the store matches names: in
// any case of every letter of the code page.
TEST_F(ClassesView, NamesOfBothSidesMeetInAnyCaseOfTheCodePagesLetters)
{
    std::unique_ptr<Store> store = open(Access::read_write);
    ASSERT_TRUE(store);
    KeyId user = 0, machine = 0;
    ASSERT_EQ(store->create_key(ROOT_CURRENT_USER, "Software\\Classes\\\xC4ndern", user), ERROR_SUCCESS);
    ASSERT_EQ(store->create_key(ROOT_LOCAL_MACHINE, "Software\\Classes\\\xE4NDERN", machine), ERROR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(set_text_of(*store, user, "\xC9t\xE9", "user"));
    ASSERT_NO_FATAL_FAILURE(set_text_of(*store, machine, "\xE9T\xC9", "machine"));
    ASSERT_NO_FATAL_FAILURE(set_text_of(*store, machine, "other", "machine only"));
    EXPECT_EQ(dump_at(*store, ROOT_CLASSES_ROOT, ""), "[]\n[\\\xC4ndern]\n  other=machine only\n  \xC9t\xE9=user\n");
}

TEST_F(ClassesView, AKeyOfTheViewLiesTwoLevelsBelowTheMachinesRoot)
{
    std::unique_ptr<Store> store = open(Access::read_write);
    ASSERT_TRUE(store);
    std::string deepest, too_deep;
    for (size_t i = 0; i < compat::registry::MAX_KEY_DEPTH - compat::registry::CLASSES_DEPTH; ++i)
        deepest += (i ? "\\k" : "k");
    too_deep = deepest + "\\k";
    KeyView view;
    EXPECT_EQ(store->create_view(too_deep.c_str(), view), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(store->find_view(ROOT_CLASSES_ROOT, too_deep.c_str(), view), ERROR_INVALID_PARAMETER);
    size_t failed = 99;
    EXPECT_EQ(store->apply({view_change(Change::Kind::create_key, too_deep)}, &failed), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(failed, 0u);
    ASSERT_EQ(store->create_view(deepest.c_str(), view), ERROR_SUCCESS);
    EXPECT_EQ(store->find_view(ROOT_CLASSES_ROOT, deepest.c_str(), view), ERROR_SUCCESS);
}

// The calls on a prefix whose store an earlier build left.
class ClassesViewCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_folders(prefix_ / "drive_c/windows");
        ASSERT_NO_FATAL_FAILURE(write_earlier_classes_store(prefix_ / "registry"));
    }

    TempPrefix prefix_;
};

TEST_F(ClassesViewCalls, ReadThroughTheViewAndMoveTheEarlierTreeAtTheFirstOpen)
{
    // A read through the root shows the earlier tree, and moves nothing.
    EXPECT_EQ(query_text(HKEY_CLASSES_ROOT, "rootval"), "earlier root");
    std::string tree = registry_tree(prefix_.path());
    EXPECT_NE(tree.find("value earlier HKCR \"rootval\""), std::string::npos) << tree;

    HKEY avi = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, ".AVI", &avi), ERROR_SUCCESS);
    tree = registry_tree(prefix_.path());
    EXPECT_EQ(tree.find("earlier HKCR\\"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("value earlier HKCR"), std::string::npos) << tree;
    EXPECT_NE(tree.find("key HKLM\\Software\\Classes\\only-earlier\n"), std::string::npos) << tree;
    const struct {
        const char *name;
        const char *text;
    } rows[] = {{"", "avifile"},   {"Content Type", "video/avi"}, {"user", "u"},
                {"machine", "m"}, {"Same", "same"},             {"missing", "<error 2>"}};
    for (const auto &row : rows)
        EXPECT_EQ(query_text(avi, row.name), row.text) << row.name;
    EXPECT_EQ(query_text(HKEY_CLASSES_ROOT, "rootval"), "earlier root");

    // Sets go to the user's key, which is there; a subkey opens below it.
    ASSERT_EQ(set_text(avi, "new", "set"), ERROR_SUCCESS);
    HKEY user = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Classes\\.avi", &user), ERROR_SUCCESS);
    EXPECT_EQ(query_text(user, "new"), "set");
    HKEY open_with = nullptr;
    ASSERT_EQ(RegCreateKeyA(avi, "OpenWithList", &open_with), ERROR_SUCCESS);
    EXPECT_EQ(query_text(open_with, "x"), "1");
    HKEY made = nullptr;
    ASSERT_EQ(RegCreateKeyA(open_with, "made", &made), ERROR_SUCCESS);
    ASSERT_EQ(set_text(made, "y", "2"), ERROR_SUCCESS);
    HKEY machine = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Classes\\.avi\\OpenWithList\\made", &machine),
              ERROR_SUCCESS);
    EXPECT_EQ(query_text(machine, "y"), "2");
    for (HKEY handle : {avi, user, open_with, made, machine})
        EXPECT_EQ(RegCloseKey(handle), ERROR_SUCCESS);
}

}  // namespace
