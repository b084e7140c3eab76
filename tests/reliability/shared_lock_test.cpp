// The lock that processes share through a small file (compat/os/shared_lock.h):
// processes that make it at once share one file and exclude each other, a
// holder killed while it holds the lock hands it on to those waiting, and a
// damaged or cut file is refused, never a signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "files.h"
#include "os/shared_lock.h"

using compat::os::SharedLock;

namespace {

// How long a child may take before it counts as stalled (its work takes
// milliseconds).
const int STALL_SECONDS = 30;

// The counter that the children keep in the lock's state.
unsigned long read_counter(SharedLock &lock)
{
    unsigned long value;
    memcpy(&value, lock.state(), sizeof value);
    return value;
}

void write_counter(SharedLock &lock, unsigned long value)
{
    memcpy(lock.state(), &value, sizeof value);
}

// Wait until process pid sleeps in a futex call, as a waiter for the lock
// does, as /proc tells (its system call's number); false when it ends or
// has not done so within STALL_SECONDS.
bool sleeps_on_a_futex(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    for (int tries = 0; tries < STALL_SECONDS * 1000; ++tries) {
        std::string line = read_file(path);
        if (line.empty())
            return false;
        if (atol(line.c_str()) == SYS_futex)
            return true;
        usleep(1000);
    }
    return false;
}

// A pipe whose writing end, once closed, lets every Forked child start.
struct StartLine {
    int fds[2] = {-1, -1};
    StartLine() { EXPECT_EQ(pipe(fds), 0); }
    ~StartLine()
    {
        go();
        if (fds[0] >= 0)
            close(fds[0]);
    }
    void go()
    {
        if (fds[1] >= 0)
            close(fds[1]);
        fds[1] = -1;
    }
};

// A forked child running body(); its exit status is body's result. The
// child waits until start goes, so that all children begin at once.
class Forked {
public:
    template <typename Body>
    Forked(StartLine &start, Body body)
    {
        pid_ = fork();
        if (pid_ == 0) {
            close(start.fds[1]);
            char byte;
            while (read(start.fds[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(body());
        }
    }

    ~Forked()
    {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            wait();
        }
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void kill_now() { kill(pid_, SIGKILL); }

    // Wait up to STALL_SECONDS for the end; the raw wait status, or -1 when
    // the child still ran (it is killed then).
    int wait()
    {
        for (int tenths = 0; tenths < STALL_SECONDS * 10; ++tenths) {
            int status = 0;
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                waited_ = true;
                return status;
            }
            usleep(100000);
        }
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        waited_ = true;
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool waited_ = false;
};

TEST(SharedLock, ProcessesMakingTheFileAtOnceShareOneAndExcludeEachOther)
{
    TempDir dir;
    const std::string path = dir / "writers.lock";
    const int children = 8;
    const unsigned long rounds = 2000;
    StartLine start;
    std::vector<std::unique_ptr<Forked>> forked;
    for (int c = 0; c < children; ++c) {
        forked.push_back(std::make_unique<Forked>(start, [&]() {
            std::unique_ptr<SharedLock> lock;
            if (SharedLock::open(path, true, 0600, lock) != 0)
                return 3;
            for (unsigned long n = 0; n < rounds; ++n) {
                if (lock->lock() != 0)
                    return 4;
                // Read, give way, write: without the lock, increments are lost.
                unsigned long value = read_counter(*lock);
                sched_yield();
                write_counter(*lock, value + 1);
                lock->unlock();
            }
            return 0;
        }));
        ASSERT_TRUE(forked.back()->started());
    }
    start.go();
    for (auto &child : forked)
        EXPECT_EQ(child->wait(), 0);

    std::unique_ptr<SharedLock> lock;
    ASSERT_EQ(SharedLock::open(path, false, 0600, lock), 0);
    ASSERT_EQ(lock->lock(), 0);
    EXPECT_EQ(read_counter(*lock), children * rounds);
    lock->unlock();
    // One file, whole, and nothing left beside it.
    EXPECT_EQ(folder_entries(dir.path()), "writers.lock");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SharedLock, AHolderKilledWhileItHoldsTheLockHandsItOnToTheWaiters)
{
    TempDir dir;
    const std::string path = dir / "writers.lock";
    std::unique_ptr<SharedLock> lock;
    ASSERT_EQ(SharedLock::open(path, true, 0600, lock), 0);

    // The holder tells the parent, through a pipe, that it holds the lock,
    // then waits to be killed.
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    StartLine start;
    Forked holder(start, [&]() {
        std::unique_ptr<SharedLock> own;
        if (SharedLock::open(path, false, 0600, own) != 0 || own->lock() != 0)
            return 3;
        write_counter(*own, 41);
        if (write(held[1], "h", 1) != 1)
            return 4;
        for (;;)
            pause();
    });
    ASSERT_TRUE(holder.started());
    start.go();
    char byte;
    ASSERT_EQ(read(held[0], &byte, 1), 1);
    close(held[0]);
    close(held[1]);

    // Waiters queue behind the holder; one of them is told that the holder
    // died, every one of them gets the lock in turn.
    const int waiters = 4;
    StartLine queue;
    std::vector<std::unique_ptr<Forked>> forked;
    for (int w = 0; w < waiters; ++w) {
        forked.push_back(std::make_unique<Forked>(queue, [&]() {
            std::unique_ptr<SharedLock> own;
            if (SharedLock::open(path, false, 0600, own) != 0)
                return 3;
            int rc = own->lock();
            if (rc != 0 && rc != EOWNERDEAD)
                return 4;
            write_counter(*own, read_counter(*own) + 1);
            own->unlock();
            return rc == EOWNERDEAD ? 10 : 0;
        }));
        ASSERT_TRUE(forked.back()->started());
    }
    queue.go();
    holder.kill_now();
    EXPECT_NE(holder.wait(), -1);
    int told = 0;
    for (auto &waiter : forked) {
        int status = waiter->wait();
        ASSERT_NE(status, -1) << "a waiter still waited for the lock of a killed holder";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 10) << WEXITSTATUS(status);
        told += WEXITSTATUS(status) == 10;
    }
    EXPECT_EQ(told, 1);
    // The state is as the holder and the waiters left it; the lock is whole.
    ASSERT_EQ(lock->lock(), 0);
    EXPECT_EQ(read_counter(*lock), 41u + waiters);
    lock->unlock();
}

struct LockDamage {
    const char *name;
    void (*apply)(const std::string &path);
};

void PrintTo(const LockDamage &damage, std::ostream *out)
{
    *out << damage.name;
}

// Overwrite the byte at offset of the file at path.
void poke(const std::string &path, size_t offset, char byte)
{
    std::string bytes = read_file(path);
    ASSERT_GT(bytes.size(), offset);
    bytes[offset] = byte;
    write_file(path, bytes);
}

class DamagedLockFile : public ::testing::TestWithParam<LockDamage> {};

TEST_P(DamagedLockFile, IsRefusedAndLeftAsItWas)
{
    TempDir dir;
    const std::string path = dir / "writers.lock";
    {
        std::unique_ptr<SharedLock> lock;
        ASSERT_EQ(SharedLock::open(path, true, 0600, lock), 0);
    }
    GetParam().apply(path);
    std::string before = read_file(path);
    for (bool create : {false, true}) {
        std::unique_ptr<SharedLock> lock;
        EXPECT_EQ(SharedLock::open(path, create, 0600, lock), EBADMSG);
        EXPECT_FALSE(lock);
    }
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(folder_entries(dir.path()), "writers.lock");
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedLockFile,
    ::testing::Values(
        LockDamage{"Empty", [](const std::string &path) { write_file(path, ""); }},
        LockDamage{"CutShort",
                   [](const std::string &path) { write_file(path, read_file(path).substr(0, 40)); }},
        LockDamage{"Longer", [](const std::string &path) { write_file(path, read_file(path) + "more"); }},
        LockDamage{"AnotherMagic", [](const std::string &path) { poke(path, 0, 'X'); }},
        LockDamage{"AnotherVersion", [](const std::string &path) { poke(path, 16, 2); }},
        LockDamage{"Garbage",
                   [](const std::string &path) { write_file(path, std::string(read_file(path).size(), '\x5a')); }}),
    [](const ::testing::TestParamInfo<LockDamage> &info) { return std::string(info.param.name); });

TEST(SharedLock, AFolderOrNothingWhereTheFileShouldBe)
{
    TempDir dir;
    std::unique_ptr<SharedLock> lock;
    EXPECT_EQ(SharedLock::open(dir / "missing.lock", false, 0600, lock), ENOENT);
    EXPECT_EQ(SharedLock::open(dir / "no/such/folder.lock", true, 0600, lock), ENOENT);
    make_folders(dir / "folder.lock");
    EXPECT_EQ(SharedLock::open(dir / "folder.lock", true, 0600, lock), EBADMSG);
    EXPECT_FALSE(lock);
    EXPECT_EQ(folder_entries(dir.path()), "folder.lock");
}

TEST(SharedLock, AFileCutWhileAProcessWaitsEndsTheWaitWithAnErrorNotASignal)
{
    TempDir dir;
    const std::string path = dir / "writers.lock";
    {
        std::unique_ptr<SharedLock> lock;
        ASSERT_EQ(SharedLock::open(path, true, 0600, lock), 0);
    }
    // The holder takes the lock and stays; the waiter says that it is about
    // to wait, then waits. Each tells the parent through its pipe.
    int held[2], waiting[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(waiting), 0);
    StartLine start;
    Forked holder(start, [&]() {
        std::unique_ptr<SharedLock> own;
        if (SharedLock::open(path, false, 0600, own) != 0 || own->lock() != 0 || write(held[1], "h", 1) != 1)
            return 3;
        for (;;)
            pause();
    });
    Forked waiter(start, [&]() {
        std::unique_ptr<SharedLock> own;
        char byte;
        if (read(held[0], &byte, 1) != 1 || SharedLock::open(path, false, 0600, own) != 0 ||
            write(waiting[1], "w", 1) != 1)
            return 3;
        return own->lock() == EBADMSG ? 0 : 5;
    });
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(waiter.started());
    start.go();
    char byte;
    ASSERT_EQ(read(waiting[0], &byte, 1), 1);
    // The cut comes once the waiter sleeps in its wait (its first try at the
    // lock is made without a look at the size): its next step finds it.
    ASSERT_TRUE(sleeps_on_a_futex(waiter.pid())) << "the waiter never waited for the lock";
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    int status = waiter.wait();
    ASSERT_NE(status, -1) << "the waiter still waits on a cut lock file";
    EXPECT_TRUE(WIFEXITED(status)) << "the waiter was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    holder.kill_now();
    holder.wait();
    for (int fd : {held[0], held[1], waiting[0], waiting[1]})
        close(fd);
}

}  // namespace
