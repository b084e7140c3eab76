// The registry seen from several processes: values outlive the process that
// set them, are visible to others at once, and concurrent writers lose
// nothing; limits and permissions give error codes, never a dead process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "os/fault.h"
#include "process.h"
#include "programs.h"
#include "registry_text.h"
#include "snapshot.h"

namespace {

// Run registry-child with args in the prefix at prefix.
ProcessResult child(const std::string &prefix, const std::vector<std::string> &args, ChildOptions options = {})
{
    std::vector<std::string> argv = {REGISTRY_CHILD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    options.env.emplace_back("INIREG_PREFIX", prefix.c_str());
    return run_child(argv, options);
}

// Options for a child under a file size limit of bytes.
ChildOptions limited_to(long long bytes)
{
    ChildOptions options;
    options.file_size = bytes;
    return options;
}

TEST(RegistryProcesses, ValuesOutliveTheProcessThatSetThem)
{
    TempPrefix prefix;
    // Closed normally, and ended at once without closing or exit handlers.
    ProcessResult closed = child(prefix.path(), {"write", "Software\\Outlive", "closed ", "0", "200"});
    ASSERT_EQ(closed.exit_status, 0) << closed.err;
    EXPECT_EQ(closed.out, "200\n");
    ProcessResult ended = child(prefix.path(), {"--no-close", "write", "Software\\Outlive", "ended ", "0", "200"});
    ASSERT_EQ(ended.exit_status, 0) << ended.err;
    EXPECT_EQ(ended.out, "200\n");

    EXPECT_EQ(child(prefix.path(), {"check", "Software\\Outlive", "closed ", "0", "200"}).out, "ok\n");
    EXPECT_EQ(child(prefix.path(), {"check", "Software\\Outlive", "ended ", "0", "200"}).out, "ok\n");
    // The check itself can fail.
    EXPECT_NE(child(prefix.path(), {"check", "Software\\Outlive", "ended ", "0", "201"}).out, "ok\n");
}

TEST(RegistryProcesses, ASetIsVisibleToAnotherProcessAtOnce)
{
    TempPrefix prefix;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Visible", &key), ERROR_SUCCESS);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(set_text(key, ("here " + std::to_string(i)).c_str(), "text " + std::to_string(i)), ERROR_SUCCESS);
    // Still open, nothing flushed: another process reads the values anyway.
    EXPECT_EQ(child(prefix.path(), {"check", "Software\\Visible", "here ", "0", "5"}).out, "ok\n");

    // And this process sees what the other one sets, through its open key.
    ASSERT_EQ(child(prefix.path(), {"write", "software\\visible", "there ", "0", "3"}).out, "3\n");
    EXPECT_EQ(query_text(key, "there 2"), "text 2");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST(RegistryProcesses, WritersAtOnceLoseNothingEvenWhileCreatingTheStore)
{
    TempPrefix prefix;
    const int writers = 8;
    const int each = 150;
    std::vector<ProcessResult> results(writers);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            results[w] = child(prefix.path(), {"write", "Software\\Crowd\\Shared", "w" + std::to_string(w) + " ",
                                               "0", std::to_string(each)});
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int w = 0; w < writers; ++w) {
        EXPECT_EQ(results[w].exit_status, 0) << results[w].err;
        EXPECT_EQ(results[w].out, std::to_string(each) + "\n") << w;
    }
    for (int w = 0; w < writers; ++w)
        EXPECT_EQ(child(prefix.path(), {"check", "Software\\Crowd\\Shared", "w" + std::to_string(w) + " ", "0",
                                        std::to_string(each)})
                      .out,
                  "ok\n")
            << w;
    // One store, one key of that path: nothing half-made beside them.
    EXPECT_EQ(folder_entries(prefix.path()), "drive_c registry");
    ProcessResult listed = run_inireg_reg(prefix.path(), {"query", "HKLM\\Software\\Crowd"});
    EXPECT_EQ(listed.out, "\nHKEY_LOCAL_MACHINE\\Software\\Crowd\\Shared\n");
}

TEST(RegistryProcesses, AFileSizeLimitFailsASetWithoutEndingTheProcess)
{
    TempPrefix prefix;
    // Big enough for a new store, too small for 3,000 values.
    ProcessResult limited =
        child(prefix.path(), {"write", "Software\\Limited", "v", "0", "3000"}, limited_to(131072));
    EXPECT_EQ(limited.signal, 0);
    ASSERT_EQ(limited.exit_status, 0) << limited.err;
    size_t space = limited.out.find(' ');
    ASSERT_NE(space, std::string::npos) << limited.out;
    EXPECT_EQ(limited.out.substr(space), " failed 112\n");
    long done = std::stol(limited.out.substr(0, space));
    EXPECT_GT(done, 0);
    // Every set that returned ERROR_SUCCESS is there; the store opens.
    EXPECT_EQ(child(prefix.path(), {"check", "Software\\Limited", "v", "0", std::to_string(done)}).out, "ok\n");
    EXPECT_LE(read_file(prefix / "registry/data.mdb").size(), 131072u);
}

TEST(RegistryProcesses, NoRoomForANewStoreLeavesNothingBehind)
{
    TempPrefix prefix;
    ASSERT_EQ(mkdir((prefix / "drive_c").c_str(), 0755), 0);
    ProcessResult run = child(prefix.path(), {"write", "Software\\Nowhere", "v", "0", "1"}, limited_to(0));
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.out, "0 failed 112\n");
    EXPECT_EQ(folder_entries(prefix.path()), "drive_c");
}

TEST(RegistryProcesses, AStoreTheUserMayNotWriteOrReadIsRefusedAndLeftAsItWas)
{
    // Run as root, the child runs as the unprivileged user; otherwise
    // permissions apply to this user already.
    TempPrefix prefix;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Guarded", &key), ERROR_SUCCESS);
    ASSERT_EQ(set_text(key, "v0", "text 0"), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // Everyone may reach the prefix; the store decides.
    for (const std::string &folder : {prefix.path(), prefix / "drive_c", prefix / "drive_c/windows"})
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    const std::string registry = prefix / "registry";

    struct Case {
        const char *what;
        mode_t folder, files;
    };
    // For the unprivileged user (others), or for the owner.
    std::vector<Case> cases = getuid() == 0 ? std::vector<Case>{{"readable, not writable", 0755, 0644},
                                                                {"not readable", 0700, 0600},
                                                                {"files not readable", 0755, 0600}}
                                            : std::vector<Case>{{"readable, not writable", 0555, 0444},
                                                                {"files not readable", 0755, 0200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod((registry + "/data.mdb").c_str(), c.files), 0);
        ASSERT_EQ(chmod(registry.c_str(), c.folder), 0);
        Snapshot before = snapshot(prefix.path());
        ChildOptions unprivileged;
        unprivileged.unprivileged = getuid() == 0;
        ProcessResult run = child(prefix.path(), {"create", "Software\\Guarded"}, unprivileged);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        EXPECT_EQ(run.out, "5\n");
        EXPECT_EQ(snapshot(prefix.path()), before);
    }
    ASSERT_EQ(chmod(registry.c_str(), 0700), 0);
    ASSERT_EQ(chmod((registry + "/data.mdb").c_str(), 0600), 0);
    EXPECT_EQ(child(prefix.path(), {"check", "Software\\Guarded", "v", "0", "1"}).out, "ok\n");
}

TEST(RegistryProcesses, AChildMadeByForkDropsTheParentsStoreAndHandles)
{
    TempPrefix prefix;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Forked", &key), ERROR_SUCCESS);
    ASSERT_EQ(set_text(key, "parent", "before"), ERROR_SUCCESS);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The parent's handle means nothing here; the store opens afresh.
        int status = 0;
        if (RegCloseKey(key) != ERROR_INVALID_HANDLE)
            status |= 1;
        HKEY own = nullptr;
        if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Forked", &own) != ERROR_SUCCESS)
            status |= 2;
        else if (query_text(own, "parent") != "before" || set_text(own, "child", "was here") != ERROR_SUCCESS ||
                 RegCloseKey(own) != ERROR_SUCCESS)
            status |= 4;
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's store and handle are as they were.
    EXPECT_EQ(query_text(key, "child"), "was here");
    EXPECT_EQ(set_text(key, "parent", "after"), ERROR_SUCCESS);
    EXPECT_EQ(query_text(key, "parent"), "after");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST(RegistryProcesses, ClosingAKeyOrEndingTheProcessWritesItsChangesToTheDisk)
{
    TempPrefix prefix;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Synced", &key), ERROR_SUCCESS);
    ASSERT_EQ(set_text(key, "v", "before"), ERROR_SUCCESS);
    compat::os::set_fault_plan(compat::os::FaultPlan());
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_GE(compat::os::counted_calls(), 1);
    // After reads alone there is nothing to write.
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Synced", &key), ERROR_SUCCESS);
    EXPECT_EQ(query_text(key, "v"), "before");
    compat::os::set_fault_plan(compat::os::FaultPlan());
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(compat::os::counted_calls(), 0);
    compat::os::clear_fault_plan();

    // The close syncs the store (the first call the fault plan counts) and
    // says so when that fails. What failed cannot be written later (the
    // system may have dropped it, and a later sync would succeed without
    // it): the store is closed for the process, and every later close on it
    // in this process says so too. A process of its own starts afresh.
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int failed = 0;
        HKEY own = nullptr;
        if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Synced", &own) != ERROR_SUCCESS ||
            set_text(own, "v", "changed") != ERROR_SUCCESS)
            _exit(1);
        compat::os::FaultPlan failing;
        failing.fail_at = 1;
        failing.error = EIO;
        compat::os::set_fault_plan(failing);
        failed |= RegCloseKey(own) == ERROR_REGISTRY_IO_FAILED && compat::os::fault_fired() ? 0 : 2;
        compat::os::clear_fault_plan();
        if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Synced", &own) != ERROR_SUCCESS)
            _exit(failed | 4);
        failed |= query_text(own, "v") == "changed" ? 0 : 8;
        failed |= RegCloseKey(own) == ERROR_REGISTRY_IO_FAILED ? 0 : 16;
        _exit(failed);
    }
    int written = 0;
    ASSERT_EQ(waitpid(writer, &written, 0), writer);
    EXPECT_TRUE(WIFEXITED(written) && WEXITSTATUS(written) == 0) << "exit status " << WEXITSTATUS(written);

    // A process that changed the store and ends syncs it on its way out: a
    // plan that kills at the next counted call kills it there.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        HKEY own = nullptr;
        if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Synced", &own) != ERROR_SUCCESS ||
            set_text(own, "child", "set") != ERROR_SUCCESS)
            _exit(1);
        compat::os::FaultPlan killing;
        killing.fail_at = 1;
        killing.action = compat::os::FaultAction::kill;
        compat::os::set_fault_plan(killing);
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended without a sync";
    // The set is there all the same: it was in the store before the kill.
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Synced", &key), ERROR_SUCCESS);
    EXPECT_EQ(query_text(key, "child"), "set");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST(RegistryProcesses, AChildMadeByForkThatEndsLeavesTheParentsStoreAlone)
{
    TempPrefix prefix;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Forked", &key), ERROR_SUCCESS);
    ASSERT_EQ(set_text(key, "v", "parent"), ERROR_SUCCESS);
    // Closed, so that the store is synced; then opened again.
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Forked", &key), ERROR_SUCCESS);
    const std::string data_file = prefix / "registry/data.mdb";
    const std::string before = read_file(data_file);

    // A child that ends through exit(), running the handlers at exit,
    // without a registry call of its own.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));

    // Nothing of the store was written or closed by the child.
    EXPECT_EQ(read_file(data_file), before);
    EXPECT_EQ(query_text(key, "v"), "parent");
    ASSERT_EQ(set_text(key, "after", "parent again"), ERROR_SUCCESS);
    EXPECT_EQ(query_text(key, "after"), "parent again");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace
