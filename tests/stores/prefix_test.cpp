// The prefix folder: which one is used, and how it is set up on first use.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "os/prefix.h"

namespace {

// Sets or unsets environment variables for one test, restoring them after.
class ScopedEnv {
public:
    // A null value unsets the variable. Settings are kept per name, so one ScopedEnv can change
    // several variables, or one variable several times.
    void set(const char *name, const char *value)
    {
        // Only the first change of a name records its old setting. A second set of INIREG_PREFIX
        // in one test would otherwise save the test's own value and restore that at the end.
        if (!saved_.count(name)) {
            const char *old = getenv(name);
            // The old text is copied because the pointer from getenv may go stale once setenv or
            // unsetenv changes the variable.
            saved_[name] = old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string());
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        for (const auto &entry : saved_) {
            if (entry.second.first)
                setenv(entry.first.c_str(), entry.second.second.c_str(), 1);
            else
                unsetenv(entry.first.c_str());
        }
    }

private:
    // Name to whether it was set, and its text. The flag keeps a variable that was set but empty
    // apart from one that was unset, so each is restored as it was.
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

// stat follows symbolic links, so a link to a folder counts too. A failed stat gives false.
bool is_folder(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(PrefixPath, FollowsTheSettingsInOrder)
{
    // INIREG_PREFIX is used exactly as given, while XDG_DATA_HOME gets "/inireg" added and HOME
    // gets "/.local/share/inireg". An empty value counts as unset, and a relative XDG_DATA_HOME is
    // passed over: "relative/x" with HOME "/h" gives "/h/.local/share/inireg".
    struct Case {
        const char *prefix, *xdg, *home, *expected;
    } cases[] = {
        {"/p/inireg", "/x", "/h", "/p/inireg"},
        {"", "/x", "/h", "/x/inireg"},
        {nullptr, "/x", "/h", "/x/inireg"},
        {nullptr, "relative/x", "/h", "/h/.local/share/inireg"},
        {nullptr, "", "/h", "/h/.local/share/inireg"},
        {nullptr, nullptr, "/home/someone", "/home/someone/.local/share/inireg"},
    };
    for (const Case &c : cases) {
        ScopedEnv env;
        // All three are set or unset for each case, so nothing from the environment of the test
        // run decides the result.
        env.set("INIREG_PREFIX", c.prefix);
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(compat::os::prefix_path(), c.expected) << (c.prefix ? c.prefix : "(unset)") << " "
                                                     << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST(ReadyPrefix, SetsUpAMissingPrefixWithItsSystemFolder)
{
    TempDir dir;
    ScopedEnv env;
    // Neither a nor a/b exists yet, so the call has to make the missing parents as well.
    std::string prefix = dir / "a/b/prefix";
    env.set("INIREG_PREFIX", prefix.c_str());
    std::string out;
    ASSERT_EQ(compat::os::ready_prefix(out), 0);
    EXPECT_EQ(out, prefix);
    EXPECT_TRUE(is_folder(prefix + "/drive_c/windows"));
    struct stat st;
    ASSERT_EQ(stat(prefix.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. What remains must be access for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nothing of the set-up is left beside it.
    EXPECT_EQ(folder_names(dir / "a/b"), std::vector<std::string>{"prefix"});
}

TEST(ReadyPrefix, SetsUpAnEmptyFolderButLeavesOneThatHoldsAnything)
{
    TempDir dir;
    ScopedEnv env;
    std::string out;

    ASSERT_EQ(mkdir((dir / "empty").c_str(), 0755), 0);
    env.set("INIREG_PREFIX", (dir / "empty").c_str());
    ASSERT_EQ(compat::os::ready_prefix(out), 0);
    EXPECT_TRUE(is_folder(dir / "empty/drive_c/windows"));

    // A prefix whose user removed drive_c/windows keeps it removed.
    ASSERT_EQ(mkdir((dir / "used").c_str(), 0755), 0);
    // An empty drive_c is enough to make the prefix count as in use, so the call succeeds without
    // adding windows to it.
    ASSERT_EQ(mkdir((dir / "used/drive_c").c_str(), 0755), 0);
    env.set("INIREG_PREFIX", (dir / "used").c_str());
    ASSERT_EQ(compat::os::ready_prefix(out), 0);
    // out still held the path of the first prefix, so this also shows that the second call
    // replaced it.
    EXPECT_EQ(out, dir / "used");
    EXPECT_EQ(folder_names(dir / "used/drive_c"), std::vector<std::string>{});
}

TEST(ReadyPrefix, FailsWhereAFileStandsInItsPlace)
{
    TempDir dir;
    ScopedEnv env;
    write_file(dir / "file", "not a folder");
    env.set("INIREG_PREFIX", (dir / "file").c_str());
    std::string out;
    // The error comes back as the return value, an errno number, and not through errno itself.
    EXPECT_EQ(compat::os::ready_prefix(out), ENOTDIR);
    EXPECT_EQ(read_file(dir / "file"), "not a folder");
}

TEST(ReadyPrefix, RefusesAFolderThatIsNoPrefixAndLeavesItUntouched)
{
    TempDir dir;
    ScopedEnv env;
    ASSERT_EQ(mkdir((dir / "photos").c_str(), 0755), 0);
    write_file(dir / "photos/cat.jpg", "meow");
    env.set("INIREG_PREFIX", (dir / "photos").c_str());
    std::string out;
    EXPECT_EQ(compat::os::ready_prefix(out), EACCES);
    EXPECT_EQ(folder_names(dir / "photos"), std::vector<std::string>{"cat.jpg"});

    // Any one of the prefix's own folders makes it a prefix.
    for (const char *name : {"drive_c", "registry", "ini-locks"}) {
        std::string prefix = dir / (std::string("with-") + name);
        make_folders(prefix + "/" + name);
        env.set("INIREG_PREFIX", prefix.c_str());
        EXPECT_EQ(compat::os::ready_prefix(out), 0) << name;
        // The exact list shows that nothing is added: a prefix holding only registry, for example,
        // gets no drive_c.
        EXPECT_EQ(folder_names(prefix), std::vector<std::string>{name});
    }
}

TEST(ReadyPrefix, RefusesAPrefixOthersMayWrite)
{
    TempDir dir;
    ScopedEnv env;
    std::string out;
    // Each mode lets someone besides the owner write: 0775 the group, 0757 all others, 0777 and
    // 0722 both. One such bit is enough for a refusal.
    for (mode_t mode : {0777, 0775, 0757, 0722}) {
        std::string prefix = dir / ("mode" + std::to_string(mode));
        make_folders(prefix + "/drive_c/windows");
        // chmod sets the mode exactly, whereas a mode given to mkdir is reduced by the umask.
        ASSERT_EQ(chmod(prefix.c_str(), mode), 0);
        env.set("INIREG_PREFIX", prefix.c_str());
        EXPECT_EQ(compat::os::ready_prefix(out), EACCES) << std::oct << mode;
        // The same prefix closed to others is used.
        ASSERT_EQ(chmod(prefix.c_str(), 0755), 0);
        EXPECT_EQ(compat::os::ready_prefix(out), 0) << std::oct << mode;
        EXPECT_EQ(compat::os::trusted_folder(prefix), 0);
    }
    EXPECT_EQ(compat::os::trusted_folder(dir / "missing"), ENOENT);
    write_file(dir / "file", "");
    EXPECT_EQ(compat::os::trusted_folder(dir / "file"), ENOTDIR);
}

TEST(ReadyPrefix, RemovesWhatADeadSetUpLeftBeside)
{
    TempDir dir;
    ScopedEnv env;
    // A set-up of a process that is gone (its child, waited for), and one of
    // a process that runs (this one), which may still be under way.
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        _exit(0);
    // Waiting also reaps the child. Until then it would remain a zombie whose process id still
    // exists, and its set-up could not stand for that of a process that is gone.
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    // The two names differ only in the process id, so that is what must decide which folder goes.
    std::string dead = dir / (".inireg-setup-" + std::to_string(gone) + "-abcdef");
    std::string live = dir / (".inireg-setup-" + std::to_string(getpid()) + "-abcdef");
    make_folders(dead + "/drive_c/windows");
    make_folders(live + "/drive_c/windows");
    env.set("INIREG_PREFIX", (dir / "prefix").c_str());
    std::string out;
    ASSERT_EQ(compat::os::ready_prefix(out), 0);
    EXPECT_EQ(folder_names(dir.path()),
              (std::vector<std::string>{".inireg-setup-" + std::to_string(getpid()) + "-abcdef", "prefix"}));
}

TEST(ReadyPrefix, ConcurrentFirstUsesAllSucceedOnOneCompletePrefix)
{
    TempDir dir;
    std::string prefix = dir / "prefix";
    const int children = 8;
    pid_t pids[children];
    // The pipe is a starting gate. No byte is ever written to it; a child's read returns 0 only
    // when every copy of the write end is closed, in the parent and in all children.
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    for (pid_t &pid : pids) {
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Start together, then check that the set-up is complete on return.
            char go;
            // The child inherited a write end too. Left open, it would keep the pipe from reaching
            // its end, and the reads would block forever.
            close(pipes[1]);
            if (read(pipes[0], &go, 1) != 0)
                _exit(3);
            // This changes only the child's own copy of the environment, so nothing needs
            // restoring.
            setenv("INIREG_PREFIX", prefix.c_str(), 1);
            std::string out;
            if (compat::os::ready_prefix(out) != 0)
                _exit(1);
            // The exit code names the failed step: 3 the gate, 1 ready_prefix, 2 a return before
            // the folder was complete. _exit skips destructors and exit handlers, so the child
            // does not run the clean-up of objects copied from the parent.
            _exit(is_folder(prefix + "/drive_c/windows") ? 0 : 2);
        }
    }
    close(pipes[0]);
    // With all children forked, closing the parent's write end opens the gate.
    close(pipes[1]);
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The raw status is printed on failure; on Linux exit code 1 shows as 256, and a signal as
        // a low number.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Processes that lost the race must leave no set-up folder of their own beside the prefix.
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"prefix"});
    EXPECT_EQ(folder_names(prefix), std::vector<std::string>{"drive_c"});
}

}  // namespace
