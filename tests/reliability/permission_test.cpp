// inireg run as an unprivileged user (nobody) on stores it may not write: a
// read-only INI file or folder gives write failures and stays untouched; a
// registry it may not write ends the run with the key failure message and
// stays untouched. inireg-reg reads a store it may read but not write, or
// one without LMDB's lock file, creating nothing; its commands that write
// fail there with access denied.
#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <ostream>

#include "expected_output.h"
#include "files.h"
#include "process.h"
#include "programs.h"
#include "snapshot.h"

namespace {

// Give everything under path to the unprivileged user.
void give_to_unprivileged(const std::string &path)
{
    static User user;
    ASSERT_TRUE(unprivileged_user(user)) << "no unprivileged user (nobody) on this system";
    nftw(path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
        if (lchown(p, user.uid, user.gid) != 0)
            ADD_FAILURE() << "chown " << p << ": " << strerror(errno);
        return 0;
    }, 16, FTW_PHYS);
}

void change_mode(const std::string &path, mode_t mode)
{
    if (chmod(path.c_str(), mode) != 0)
        ADD_FAILURE() << "chmod " << path << ": " << strerror(errno);
}

// A prefix that nobody may reach, filled with stores of other texts ("Old
// value N") by root; each test then takes away what it is about.
class NoPermission : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "dropping to an unprivileged user needs root, and as that user these stores "
                            "cannot be arranged";
        change_mode(dir_.path(), 0755);
        ProcessResult stale = run_probe(prefix(), {"stale"});
        ASSERT_EQ(stale.exit_status, 0);
        ASSERT_EQ(stale.out, "");
        give_to_unprivileged(prefix());
    }

    std::string prefix() const { return dir_ / "prefix"; }
    std::string windows() const { return prefix() + "/drive_c/windows"; }
    std::string ini() const { return windows() + "/test.ini"; }

    ProcessResult run_unprivileged()
    {
        ChildOptions options;
        options.unprivileged = true;
        return run_inireg(prefix(), options);
    }

    TempDir dir_;
};

TEST_F(NoPermission, AReadOnlyIniFileGivesWriteFailuresAndStaysUntouched)
{
    change_mode(ini(), 0444);
    auto before = snapshot(windows());
    ProcessResult run = run_unprivileged();
    EXPECT_EQ(run.exit_status, 0);
    std::string expected = profile_failures(false, 0, ITEMS) + INI_RESULT_LINE + REGISTRY_RESULT_LINE;
    EXPECT_EQ(first_difference(figures_as_n(run.out), expected), "");
    EXPECT_EQ(snapshot(windows()), before);
}

TEST_F(NoPermission, AReadOnlyFolderGivesWriteFailuresAndNoFile)
{
    ASSERT_EQ(unlink(ini().c_str()), 0);
    change_mode(windows(), 0555);
    auto before = snapshot(windows());
    ProcessResult run = run_unprivileged();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(first_difference(figures_as_n(run.out), profile_failures(false, 0, ITEMS) +
                                                          profile_failures(true, 0, ITEMS) + INI_RESULT_LINE +
                                                          REGISTRY_RESULT_LINE),
              "");
    EXPECT_EQ(snapshot(windows()), before);
}

// A prefix of another user's, as root finds it: open to all, with test.ini a
// link to a file of root's. Root's run must not follow the link: every call
// fails, nothing is written anywhere.
TEST_F(NoPermission, AnotherUsersPrefixIsRefusedAndNothingIsWritten)
{
    change_mode(prefix(), 0777);
    change_mode(windows(), 0777);
    std::string victim = dir_ / "victim.conf";
    write_file(victim, "secret=1\n");
    change_mode(victim, 0600);
    ASSERT_EQ(unlink(ini().c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), ini().c_str()), 0);
    Snapshot before = snapshot(prefix());

    // Root (this process) runs inireg in it; as would the prefix's owner
    // once the prefix is open to others.
    for (bool as_owner : {false, true}) {
        ChildOptions options;
        options.unprivileged = as_owner;
        ProcessResult run = run_inireg(prefix(), options);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(first_difference(figures_as_n(run.out), profile_failures(false, 0, ITEMS) +
                                                              profile_failures(true, 0, ITEMS) + INI_RESULT_LINE +
                                                              KEY_FAILURE),
                  "")
            << (as_owner ? "as the owner" : "as root");
        EXPECT_EQ(first_difference(read_file(victim), "secret=1\n"), "");
        EXPECT_EQ(snapshot(prefix()), before);
    }
}

// The registry left to root, readable by others or not at all.
struct FolderMode {
    const char *name;
    mode_t mode;
};

void PrintTo(const FolderMode &mode, std::ostream *out)
{
    *out << mode.name << " (mode " << std::oct << std::setw(4) << std::setfill('0') << mode.mode << ")";
}

class RegistryOfRoot : public NoPermission, public ::testing::WithParamInterface<FolderMode> {};

TEST_P(RegistryOfRoot, EndsTheRunWithTheKeyFailureAndStaysUntouched)
{
    std::string registry = prefix() + "/registry";
    nftw(registry.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
        return lchown(p, 0, 0) == 0 ? 0 : 1;
    }, 16, FTW_PHYS);
    for (const char *file : {"/data.mdb", "/writers.lock"})
        change_mode(registry + file, 0644);
    change_mode(registry, GetParam().mode);
    auto before = snapshot(registry);
    std::string ini_before = read_file(ini());

    ProcessResult run = run_unprivileged();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(first_difference(figures_as_n(run.out), INI_RESULT_LINE + KEY_FAILURE), "");
    EXPECT_EQ(snapshot(registry), before);
    // The profile-file pass could write: the file now holds the new texts.
    EXPECT_EQ(first_difference(read_file(ini()), expected_ini(ITEMS)), "");
    EXPECT_NE(ini_before, expected_ini(ITEMS));
}

INSTANTIATE_TEST_SUITE_P(Modes, RegistryOfRoot,
                         ::testing::Values(FolderMode{"ReadableByAll", 0755}, FolderMode{"ReadableByRootOnly", 0700}),
                         [](const ::testing::TestParamInfo<FolderMode> &info) { return std::string(info.param.name); });

// A registry folder that others could have put files or links in: its
// files all nobody's, the folder open to everyone's writes, or another
// user's. The run must not trust it: the key failure, and the store as it
// was.
struct ForeignFolder {
    const char *name;
    bool roots;  // the folder itself is root's
    mode_t mode;
};

void PrintTo(const ForeignFolder &folder, std::ostream *out)
{
    *out << folder.name << " (mode " << std::oct << std::setw(4) << std::setfill('0') << folder.mode << ")";
}

class ForeignRegistryFolder : public NoPermission, public ::testing::WithParamInterface<ForeignFolder> {};

TEST_P(ForeignRegistryFolder, IsRefusedAndStaysUntouched)
{
    std::string registry = prefix() + "/registry";
    if (GetParam().roots && lchown(registry.c_str(), 0, 0) != 0)
        ADD_FAILURE() << "chown " << registry << ": " << strerror(errno);
    change_mode(registry, GetParam().mode);
    auto before = snapshot(registry);

    ProcessResult run = run_unprivileged();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(first_difference(figures_as_n(run.out), INI_RESULT_LINE + KEY_FAILURE), "");
    EXPECT_EQ(snapshot(registry), before);
}

INSTANTIATE_TEST_SUITE_P(Folders, ForeignRegistryFolder,
                         ::testing::Values(ForeignFolder{"WritableByAll", false, 0777},
                                           ForeignFolder{"WritableByTheGroup", false, 0770},
                                           ForeignFolder{"AnotherUsersOpenToAll", true, 0777}),
                         [](const ::testing::TestParamInfo<ForeignFolder> &info) {
                             return std::string(info.param.name);
                         });

// ---- inireg-reg on a store it may only read ----

// Take the write permission bits off everything under path.
void make_read_only(const std::string &path)
{
    nftw(path.c_str(), [](const char *p, const struct stat *st, int, struct FTW *) {
        if (!S_ISLNK(st->st_mode) && chmod(p, st->st_mode & 07555) != 0)
            ADD_FAILURE() << "chmod " << p << ": " << strerror(errno);
        return 0;
    }, 16, FTW_PHYS);
}

struct ReadOnlyStore {
    const char *name;
    bool old_lock_file;  // with an LMDB lock file, as a process of an older build leaves one
    bool read_only;     // chmod -R a-w of the prefix
};

void PrintTo(const ReadOnlyStore &store, std::ostream *out)
{
    *out << store.name;
}

class ViewerOnAStore : public NoPermission, public ::testing::WithParamInterface<ReadOnlyStore> {
protected:
    ProcessResult reg_unprivileged(const std::vector<std::string> &args)
    {
        ChildOptions options;
        options.unprivileged = true;
        return run_inireg_reg(prefix(), args, options);
    }
};

TEST_P(ViewerOnAStore, ReadsItCreatesNothingAndRefusesToWrite)
{
    std::string registry = prefix() + "/registry";
    ProcessResult shown = run_inireg_reg(prefix(), {"export", "HKLM\\Software"});
    ASSERT_EQ(shown.exit_status, 0) << shown.err;
    if (GetParam().old_lock_file)
        write_file(registry + "/lock.mdb", "");
    if (GetParam().read_only)
        make_read_only(prefix());
    Snapshot before = snapshot(prefix());

    ProcessResult exported = reg_unprivileged({"export", "HKLM\\Software"});
    EXPECT_EQ(exported.exit_status, 0) << exported.err;
    EXPECT_EQ(first_difference(exported.out, shown.out), "");
    ProcessResult queried = reg_unprivileged({"query", "HKLM\\Software", "/s"});
    EXPECT_EQ(queried.exit_status, 0) << queried.err;
    EXPECT_NE(queried.out.find("Old value 7"), std::string::npos) << queried.out;
    EXPECT_EQ(snapshot(prefix()), before) << "a viewer changed the store";

    if (!GetParam().read_only)
        return;
    std::string file = dir_ / "import.reg";
    write_file(file, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\New]\r\n\"v\"=\"1\"\r\n");
    const std::vector<std::vector<std::string>> writes = {
        {"delete", "HKLM\\Software\\inireg", "/f"},
        {"import", file},
    };
    for (const std::vector<std::string> &args : writes) {
        ProcessResult run = reg_unprivileged(args);
        EXPECT_EQ(run.exit_status, 1) << args[0];
        EXPECT_EQ(run.out, "") << args[0];
        EXPECT_NE(run.err.find("permission denied"), std::string::npos) << args[0] << ": " << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << args[0] << ": " << run.err;
        EXPECT_EQ(snapshot(prefix()), before) << args[0] << " changed the store";
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, ViewerOnAStore,
                         ::testing::Values(ReadOnlyStore{"ReadOnlyPrefix", false, true},
                                           ReadOnlyStore{"AnOldLockFile", true, false},
                                           ReadOnlyStore{"ReadOnlyPrefixWithAnOldLockFile", true, true}),
                         [](const ::testing::TestParamInfo<ReadOnlyStore> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
