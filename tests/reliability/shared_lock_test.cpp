// The lock that processes share through a small file (compat/os/shared_lock.h):
// processes that make it at once share one file and exclude each other, a
// holder killed while it holds the lock hands it on to those waiting, a
// damaged or cut file is refused (or replaced, when asked), never a signal,
// and the state is of the size its user chooses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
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
#include "os/mapping_guard.h"
#include "os/shared_lock.h"

using compat::os::SHARED_LOCK_CREATE;
using compat::os::SHARED_LOCK_REPLACE_DAMAGED;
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

TEST(SharedLock, TheStateIsOfTheSizeItsUserChoosesAndAFileOfAnotherIsRefused)
{
    TempDir dir;
    struct Case {
        size_t state_size;
        off_t file_size;  // 128 bytes of header and mutex, then the state
    };
    for (const Case &c : {Case{8, 136}, Case{64, 192}, Case{8064, 8192}, Case{1 << 20, (1 << 20) + 128}}) {
        SCOPED_TRACE(c.state_size);
        const std::string path = dir / ("lock" + std::to_string(c.state_size));
        {
            std::unique_ptr<SharedLock> lock;
            ASSERT_EQ(SharedLock::open(path, SHARED_LOCK_CREATE, 0600, c.state_size, lock), 0);
            ASSERT_EQ(lock->lock(), 0);
            // The last byte of the state is the user's, and kept.
            lock->state()[c.state_size - 1] = 0x5a;
            lock->unlock();
        }
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.file_size);
        std::unique_ptr<SharedLock> lock;
        ASSERT_EQ(SharedLock::open(path, 0, 0600, c.state_size, lock), 0);
        EXPECT_EQ(lock->state()[c.state_size - 1], 0x5a);
        // Another state size is another kind of file, made or not.
        std::unique_ptr<SharedLock> other;
        size_t another = c.state_size == 8 ? 16 : c.state_size - 8;
        EXPECT_EQ(SharedLock::open(path, SHARED_LOCK_CREATE, 0600, another, other), EBADMSG);
        EXPECT_FALSE(other);
    }
    // The registry's lock, opened without a size: the 64 bytes of the file
    // every earlier build made.
    std::unique_ptr<SharedLock> lock;
    EXPECT_EQ(SharedLock::open(dir / "lock64", false, 0600, lock), 0);
    for (size_t size : {size_t(0), size_t(4), size_t(12), compat::os::SHARED_LOCK_MAX_STATE_SIZE + 8}) {
        std::unique_ptr<SharedLock> bad;
        EXPECT_EQ(SharedLock::open(dir / "bad", SHARED_LOCK_CREATE, 0600, size, bad), EINVAL) << size;
    }
    EXPECT_FALSE(path_exists(dir / "bad"));
}

TEST(SharedLock, ProcessesReplacingADamagedFileAtOnceMakeOneAndExcludeEachOther)
{
    TempDir dir;
    const std::string path = dir / "profile.lock";
    const int children = 8;
    const unsigned long rounds = 500;
    for (const char *damage : {"empty", "garbage", "a link"}) {
        SCOPED_TRACE(damage);
        remove(path.c_str());
        if (std::string(damage) == "a link")
            ASSERT_EQ(symlink("/nowhere", path.c_str()), 0);
        else
            write_file(path, std::string(damage) == "empty" ? "" : std::string(8192, '\x5a'));
        // Without the flag the damage is refused and left.
        std::unique_ptr<SharedLock> refused;
        EXPECT_EQ(SharedLock::open(path, SHARED_LOCK_CREATE, 0600, 8064, refused), EBADMSG);
        StartLine start;
        std::vector<std::unique_ptr<Forked>> forked;
        for (int c = 0; c < children; ++c) {
            forked.push_back(std::make_unique<Forked>(start, [&]() {
                std::unique_ptr<SharedLock> lock;
                if (SharedLock::open(path, SHARED_LOCK_CREATE | SHARED_LOCK_REPLACE_DAMAGED, 0600, 8064, lock) != 0)
                    return 3;
                for (unsigned long n = 0; n < rounds; ++n) {
                    int rc = lock->lock();
                    if (rc != 0)
                        return 4;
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
        ASSERT_EQ(SharedLock::open(path, 0, 0600, 8064, lock), 0);
        EXPECT_EQ(read_counter(*lock), children * rounds) << "the replacers did not all share one file";
        EXPECT_EQ(folder_entries(dir.path()), "profile.lock");
    }
    // A folder is nobody's lock file, and is left alone.
    remove(path.c_str());
    make_folders(path);
    std::unique_ptr<SharedLock> lock;
    EXPECT_EQ(SharedLock::open(path, SHARED_LOCK_CREATE | SHARED_LOCK_REPLACE_DAMAGED, 0600, 8064, lock), EBADMSG);
    struct stat st;
    EXPECT_TRUE(stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

TEST(SharedLock, AFileCutWhileItIsMappedFailsTheLockWithAnErrorNotASignal)
{
    TempDir dir;
    const std::string path = dir / "profile.lock";
    // The state spans two pages, so that a cut within the first one leaves
    // the second with no file behind it.
    const size_t state_size = 8064;
    struct Case {
        const char *name;
        bool held;      // the lock is held when the file is cut
        off_t cut_to;
        int lock_result;           // of the lock() after the cut
        unsigned long counter;     // what the process then reads
    };
    const Case cases[] = {
        {"cut to nothing", false, 0, EBADMSG, 0},
        {"cut within the state's second page", false, 5000, 0, 7},
        {"cut within the first page: the state's second page is gone", false, 100, EBADMSG, 0},
        // The holder's next touch of the state finds the cut; what it wrote
        // went to its own copy.
        {"cut while held", true, 0, EBADMSG, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        remove(path.c_str());
        StartLine start;
        Forked child(start, [&]() {
            std::unique_ptr<SharedLock> lock;
            if (SharedLock::open(path, SHARED_LOCK_CREATE, 0600, state_size, lock) != 0 || lock->lock() != 0)
                return 3;
            write_counter(*lock, 7);
            if (!c.held)
                lock->unlock();
            if (truncate(path.c_str(), c.cut_to) != 0)
                return 4;
            if (c.held) {
                write_counter(*lock, 8);
                lock->unlock();
            }
            // Every byte of the state is touched, as a user may touch it.
            volatile unsigned char sum = 0;
            for (size_t i = 0; i < state_size; ++i)
                sum = static_cast<unsigned char>(sum + lock->state()[i]);
            int rc = lock->lock();
            if (rc == 0)
                lock->unlock();
            if (rc != c.lock_result || lock->damaged() != (c.lock_result == EBADMSG))
                return 10 + rc;
            return read_counter(*lock) == c.counter ? 0 : 5;
        });
        ASSERT_TRUE(child.started());
        start.go();
        int status = child.wait();
        ASSERT_NE(status, -1);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(MappingGuard, ASigbusOutsideTheGuardedMappingsStillEndsTheProcess)
{
    TempDir dir;
    const std::string guarded = dir / "guarded", other = dir / "other";
    write_file(guarded, std::string(4096, 'g'));
    write_file(other, std::string(4096, 'o'));
    StartLine start;
    Forked child(start, [&]() {
        int a = open(guarded.c_str(), O_RDWR), b = open(other.c_str(), O_RDWR);
        void *kept = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, a, 0);
        void *unkept = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, b, 0);
        if (a < 0 || b < 0 || kept == MAP_FAILED || unkept == MAP_FAILED)
            return 3;
        int slot = compat::os::guard_mapping(kept, 4096);
        if (slot < 0 || ftruncate(a, 0) != 0 || ftruncate(b, 0) != 0)
            return 4;
        static_cast<volatile char *>(kept)[10] = 'x';  // guarded: goes on
        if (!compat::os::mapping_cut(slot) || static_cast<volatile char *>(kept)[10] != 'x')
            return 5;
        static_cast<volatile char *>(unkept)[10] = 'x';  // not guarded: the default action
        return 6;
    });
    ASSERT_TRUE(child.started());
    start.go();
    int status = child.wait();
    ASSERT_NE(status, -1);
#ifdef __SANITIZE_ADDRESS__
    // The handler before the guard's is AddressSanitizer's: it reports the
    // fault and ends the process with its exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
#else
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
#endif
}

}  // namespace
