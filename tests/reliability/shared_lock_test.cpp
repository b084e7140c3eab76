// The lock that processes share through a small file (compat/os/shared_lock.h):
// processes that make it at once share one file and exclude each other, a
// holder killed while it holds the lock hands it on to those waiting, no
// garbage in the file and no old copy of it put back can keep a lock()
// waiting, a child made by fork() holds nothing of its parent's, readers
// share the lock and keep writers out without writing the file, a damaged
// or cut file is refused (or replaced, when asked), never a signal, and the
// state is of the size its user chooses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "files.h"
#include "process.h"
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

// A pipe that carries one-byte signals between the test and its children:
// tell() sends one, heard() waits for one (false at the pipe's end, or, with
// O_NONBLOCK among flags, when none is there). Both ends close with it.
struct Signal {
    int fds[2] = {-1, -1};
    explicit Signal(int flags = 0) { EXPECT_EQ(pipe2(fds, flags), 0); }
    ~Signal()
    {
        for (int fd : fds) {
            if (fd >= 0)
                close(fd);
        }
    }
    bool tell() const { return write(fds[1], "s", 1) == 1; }
    bool heard() const
    {
        char byte;
        ssize_t got;
        while ((got = read(fds[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        return got == 1;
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
        int pidfd = pidfd_open(pid_, 0);
        EXPECT_GE(pidfd, 0) << strerror(errno);
        struct pollfd end = {pidfd, POLLIN, 0};
        int ready;
        while ((ready = poll(&end, 1, STALL_SECONDS * 1000)) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0)
            close(pidfd);
        if (ready != 1)
            kill(pid_, SIGKILL);
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        waited_ = true;
        return ready == 1 ? status : -1;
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
    Signal held;
    StartLine start;
    Forked holder(start, [&]() {
        std::unique_ptr<SharedLock> own;
        if (SharedLock::open(path, false, 0600, own) != 0 || own->lock() != 0)
            return 3;
        write_counter(*own, 41);
        if (!held.tell())
            return 4;
        for (;;)
            pause();
    });
    ASSERT_TRUE(holder.started());
    start.go();
    ASSERT_TRUE(held.heard());

    // Waiters queue behind the holder; every one of them gets the lock in
    // turn once the holder is killed, and finds the state as it was left.
    const int waiters = 4;
    StartLine queue;
    std::vector<std::unique_ptr<Forked>> forked;
    for (int w = 0; w < waiters; ++w) {
        forked.push_back(std::make_unique<Forked>(queue, [&]() {
            std::unique_ptr<SharedLock> own;
            if (SharedLock::open(path, false, 0600, own) != 0)
                return 3;
            if (own->lock() != 0)
                return 4;
            write_counter(*own, read_counter(*own) + 1);
            own->unlock();
            return 0;
        }));
        ASSERT_TRUE(forked.back()->started());
    }
    queue.go();
    holder.kill_now();
    EXPECT_NE(holder.wait(), -1);
    for (auto &waiter : forked) {
        int status = waiter->wait();
        ASSERT_NE(status, -1) << "a waiter still waited for the lock of a killed holder";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The state is as the holder and the waiters left it; the lock is free.
    ASSERT_EQ(lock->try_lock(), 0);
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

TEST(SharedLock, AFileCutWhileAProcessWaitsFailsItsLockWithAnErrorNotASignal)
{
    TempDir dir;
    const std::string path = dir / "writers.lock";
    {
        std::unique_ptr<SharedLock> lock;
        ASSERT_EQ(SharedLock::open(path, true, 0600, lock), 0);
    }
    // The holder takes the lock and stays; the waiter, with the file mapped,
    // says that it is about to wait, then waits. Each tells the parent
    // through its pipe. The file is cut after that, and the holder killed:
    // the waiter's lock() then gets the flock and finds the cut.
    Signal held, waiting;
    StartLine start;
    Forked holder(start, [&]() {
        std::unique_ptr<SharedLock> own;
        if (SharedLock::open(path, false, 0600, own) != 0 || own->lock() != 0 || !held.tell())
            return 3;
        for (;;)
            pause();
    });
    Forked waiter(start, [&]() {
        std::unique_ptr<SharedLock> own;
        if (!held.heard() || SharedLock::open(path, false, 0600, own) != 0 || !waiting.tell())
            return 3;
        int rc = own->lock();
        if (rc != EBADMSG || !own->damaged() || own->held())
            return 10 + rc;
        return 0;
    });
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(waiter.started());
    start.go();
    ASSERT_TRUE(waiting.heard());
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    holder.kill_now();
    EXPECT_NE(holder.wait(), -1);
    int status = waiter.wait();
    ASSERT_NE(status, -1) << "the waiter still waits on a cut lock file";
    EXPECT_TRUE(WIFEXITED(status)) << "the waiter was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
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

// Run body() in a child made by fork(); its exit code, 128 + the signal that
// ended it, or -1 when it stalled.
template <typename Body>
int in_child(Body body)
{
    StartLine start;
    Forked child(start, body);
    if (!child.started())
        return -2;
    start.go();
    int status = child.wait();
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Check that locks, open objects of one file, exclude each other between
// processes: while this process holds any one of them, a child can take
// none of them (each opens the file again by its path there), and once it
// lets go, the child can take each.
void expect_exclusion(const std::vector<SharedLock *> &locks)
{
    for (SharedLock *held : locks) {
        ASSERT_EQ(held->lock(), 0);
        EXPECT_EQ(in_child([&]() {
                      for (SharedLock *other : locks) {
                          if (other->try_lock() != EWOULDBLOCK || other->try_lock_shared() != EWOULDBLOCK)
                              return 1;
                      }
                      return 0;
                  }),
                  0)
            << "another process took the lock while this one held it";
        held->unlock();
        EXPECT_EQ(in_child([&]() {
                      for (SharedLock *other : locks) {
                          if (other->try_lock() != 0)
                              return 1;
                          other->unlock();
                      }
                      return 0;
                  }),
                  0)
            << "the lock stayed taken once this process let go of it";
    }
}

// Write bytes over the file at path at offset, in place: a process that has
// the file mapped sees them.
void overwrite(const std::string &path, size_t offset, const std::string &bytes)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Garbage written over a lock file: each entry one damage, bytes at offset.
using Overwrites = std::vector<std::pair<size_t, std::string>>;

struct Garbage {
    const char *name;
    Overwrites (*make)(size_t file_size);
};

void PrintTo(const Garbage &garbage, std::ostream *out)
{
    *out << garbage.name;
}

// Where a pthread_mutex_t lay in lock files of earlier builds, and its lock
// word there: the one of a holder, thread 0x67200 (which does not exist),
// with waiters.
const size_t MUTEX_AT = 64;
const uint32_t LOCK_WORD_OF_NO_THREAD = 0x80067200;

const Garbage GARBAGE[] = {
    {"EachByte0xFF",
     [](size_t file_size) {
         Overwrites damages;
         for (size_t offset = 0; offset < file_size; ++offset)
             damages.emplace_back(offset, std::string(1, '\xff'));
         return damages;
     }},
    {"EachByteRandom",
     [](size_t file_size) {
         std::mt19937 random(20240611);
         Overwrites damages;
         for (size_t offset = 0; offset < file_size; ++offset)
             damages.emplace_back(offset, std::string(1, static_cast<char>(random() & 0xff)));
         return damages;
     }},
    {"WholeFile",
     [](size_t file_size) {
         std::mt19937 random(7);
         std::string noise(file_size, '\0');
         for (char &byte : noise)
             byte = static_cast<char>(random() & 0xff);
         return Overwrites{{0, noise}, {0, std::string(file_size, '\xff')}};
     }},
    {"MutexWordOfAThreadThatDoesNotExist",
     [](size_t) {
         std::string word(sizeof LOCK_WORD_OF_NO_THREAD, '\0');
         memcpy(&word[0], &LOCK_WORD_OF_NO_THREAD, sizeof LOCK_WORD_OF_NO_THREAD);
         // Alone, and with the rest of the mutex's bytes garbage as well
         // (its owner, its count, its list of robust mutexes).
         return Overwrites{{MUTEX_AT, word}, {MUTEX_AT, word + std::string(36, '\x5a')}};
     }},
};

// The garbage, and whether this process has the file open and mapped while
// it is written.
class GarbageInALockFile : public ::testing::TestWithParam<std::tuple<Garbage, bool>> {};

TEST_P(GarbageInALockFile, NeverKeepsALockWaitingAndTheLockStillExcludes)
{
    const Garbage &garbage = std::get<0>(GetParam());
    const bool mapped = std::get<1>(GetParam());
    TempDir dir;
    const std::string path = dir / "writers.lock";
    const size_t file_size = 192;
    for (const auto &damage : garbage.make(file_size)) {
        SCOPED_TRACE(::testing::Message() << damage.second.size() << " byte(s) at " << damage.first);
        remove(path.c_str());
        std::unique_ptr<SharedLock> before;
        ASSERT_EQ(SharedLock::open(path, true, 0600, before), 0);
        ASSERT_EQ(read_file(path).size(), file_size);
        const std::string whole = read_file(path);
        if (!mapped)
            before.reset();
        overwrite(path, damage.first, damage.second);
        if (HasFatalFailure())
            return;
        const bool header_changed = read_file(path).compare(0, 32, whole, 0, 32) != 0;

        // A hang in any lock() here ends the test by its time limit.
        std::vector<SharedLock *> locks;
        if (before) {
            ASSERT_EQ(before->lock(), 0);
            before->unlock();
            locks.push_back(before.get());
        }
        std::unique_ptr<SharedLock> after;
        ASSERT_EQ(SharedLock::open(path, false, 0600, after), header_changed ? EBADMSG : 0);
        if (!after && !before) {
            // Refused: a user that may replace it does, and locks the new one.
            ASSERT_EQ(SharedLock::open(path, SHARED_LOCK_REPLACE_DAMAGED, 0600, compat::os::SHARED_LOCK_STATE_SIZE,
                                       after),
                      0);
        }
        if (after) {
            ASSERT_EQ(after->lock(), 0);
            after->unlock();
            locks.push_back(after.get());
        }
        expect_exclusion(locks);
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Garbage, GarbageInALockFile, ::testing::Combine(::testing::ValuesIn(GARBAGE), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<GarbageInALockFile::ParamType> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_WhileMapped" : "_WhileClosed");
                         });

// A copy of the lock file, taken while a process held the lock, is put in
// place of the file once the holder is gone: written over it, or renamed
// over it.
class ACopyPutBack : public ::testing::TestWithParam<bool> {};

TEST_P(ACopyPutBack, OfALockFileTakenWhileItWasHeldIsFreeAtOnce)
{
    const bool renamed = GetParam();
    TempDir dir;
    const std::string path = dir / "writers.lock";
    Signal held, done;
    StartLine start;
    Forked holder(start, [&]() {
        std::unique_ptr<SharedLock> own;
        if (SharedLock::open(path, true, 0600, own) != 0 || own->lock() != 0)
            return 3;
        write_counter(*own, 5);
        if (!held.tell() || !done.heard())
            return 4;
        own->unlock();
        return 0;
    });
    ASSERT_TRUE(holder.started());
    start.go();
    ASSERT_TRUE(held.heard());
    const std::string copy = read_file(path);
    ASSERT_TRUE(done.tell());
    EXPECT_EQ(holder.wait(), 0);

    if (renamed) {
        write_file(path + ".copy", copy);
        ASSERT_EQ(rename((path + ".copy").c_str(), path.c_str()), 0);
    } else {
        write_file(path, copy);
    }
    std::unique_ptr<SharedLock> lock;
    ASSERT_EQ(SharedLock::open(path, false, 0600, lock), 0);
    // Free without waiting: nobody holds it.
    ASSERT_EQ(lock->try_lock(), 0);
    EXPECT_EQ(read_counter(*lock), 5u) << "the state is the copy's";
    lock->unlock();
    ASSERT_EQ(lock->lock(), 0);
    lock->unlock();
    expect_exclusion({lock.get()});
}

INSTANTIATE_TEST_SUITE_P(Copies, ACopyPutBack, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "RenamedOver" : "WrittenOver");
                         });

TEST(SharedLock, AParentAndItsChildMadeByForkNeverHoldTheLockAtOnce)
{
    TempDir dir;
    const std::string path = dir / "writers.lock";
    std::unique_ptr<SharedLock> lock;
    ASSERT_EQ(SharedLock::open(path, true, 0600, lock), 0);

    // The child takes the lock through the object it inherited, says so,
    // and holds it until told to let go.
    Signal held, release;
    StartLine start;
    Forked child(start, [&]() {
        if (lock->lock() != 0 || !held.tell() || !release.heard())
            return 3;
        lock->unlock();
        return 0;
    });
    ASSERT_TRUE(child.started());
    start.go();
    ASSERT_TRUE(held.heard());
    EXPECT_EQ(lock->try_lock(), EWOULDBLOCK) << "the parent took the lock that its child held";
    EXPECT_EQ(lock->try_lock_shared(), EWOULDBLOCK);
    ASSERT_TRUE(release.tell());
    EXPECT_EQ(child.wait(), 0);

    // The other way round: the parent holds it as it forks; the child holds
    // nothing, cannot take it, and by letting go of it or closing it does
    // not release the parent's.
    ASSERT_EQ(lock->lock(), 0);
    EXPECT_EQ(in_child([&]() {
                  if (lock->held() || lock->try_lock() != EWOULDBLOCK)
                      return 1;
                  lock->unlock();
                  lock.reset();
                  return 0;
              }),
              0);
    EXPECT_EQ(in_child([&]() { return lock->try_lock() == EWOULDBLOCK ? 0 : 1; }), 0)
        << "a child let go of its parent's lock";
    EXPECT_TRUE(lock->held());
    lock->unlock();
    EXPECT_EQ(in_child([&]() { return lock->try_lock() == 0 ? 0 : 1; }), 0);
}

TEST(SharedLock, AParentKilledWhileItHoldsTheLockLeavesItFreeThoughItsChildLives)
{
    TempDir dir;
    const std::string path = dir / "writers.lock";
    {
        std::unique_ptr<SharedLock> lock;
        ASSERT_EQ(SharedLock::open(path, true, 0600, lock), 0);
    }
    // The holder opens the lock and forks a child that keeps everything it
    // inherited and never takes a lock, until the test closes its pipe.
    // Once that child runs, the holder takes the lock, says so, and is
    // killed.
    Signal held, child_ready, child_end;
    StartLine start;
    Forked holder(start, [&]() {
        std::unique_ptr<SharedLock> own;
        if (SharedLock::open(path, false, 0600, own) != 0)
            return 3;
        pid_t kept = fork();
        if (kept == 0) {
            // Until the test's end of child_end closes.
            close(child_end.fds[1]);
            if (!child_ready.tell())
                _exit(3);
            (void)child_end.heard();
            _exit(0);
        }
        if (kept < 0 || !child_ready.heard() || own->lock() != 0 || !held.tell())
            return 4;
        for (;;)
            pause();
    });
    ASSERT_TRUE(holder.started());
    start.go();
    ASSERT_TRUE(held.heard());
    holder.kill_now();
    EXPECT_NE(holder.wait(), -1);

    // The holder's child still runs: it waits for child_end.
    std::unique_ptr<SharedLock> lock;
    ASSERT_EQ(SharedLock::open(path, false, 0600, lock), 0);
    EXPECT_EQ(lock->try_lock(), 0) << "the lock of a killed holder lives on in its child";
    lock->unlock();
}

TEST(SharedLock, AChildMadeByForkWhoseLockFileWasReplacedFindsTheLockDamaged)
{
    TempDir dir;
    const std::string path = dir / "writers.lock";
    struct Case {
        const char *name;
        void (*change)(const std::string &path);  // what happens to the file after it is opened
        int child_result;                          // of the child's lock()
    };
    const Case cases[] = {
        {"left as it is", [](const std::string &) {}, 0},
        {"removed", [](const std::string &path) { EXPECT_EQ(remove(path.c_str()), 0); }, EBADMSG},
        {"another lock file renamed over it",
         [](const std::string &path) {
             std::unique_ptr<SharedLock> other;
             EXPECT_EQ(SharedLock::open(path + ".other", true, 0600, other), 0);
             EXPECT_EQ(rename((path + ".other").c_str(), path.c_str()), 0);
         },
         EBADMSG},
        {"a folder put in its place",
         [](const std::string &path) {
             EXPECT_EQ(remove(path.c_str()), 0);
             EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
         },
         EBADMSG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        remove(path.c_str());
        rmdir(path.c_str());
        std::unique_ptr<SharedLock> lock;
        ASSERT_EQ(SharedLock::open(path, true, 0600, lock), 0);
        c.change(path);
        EXPECT_EQ(in_child([&]() {
                      int rc = lock->lock();
                      if (rc != c.child_result || lock->damaged() != (rc == EBADMSG) || lock->held() != (rc == 0))
                          return 10 + rc;
                      lock->unlock();
                      return 0;
                  }),
                  0);
        // The parent's own descriptor is the file's still.
        EXPECT_FALSE(lock->damaged());
        ASSERT_EQ(lock->lock(), 0);
        lock->unlock();
    }
}

TEST(SharedLock, ASharedReaderKeepsWritersOutAndLetsOtherReadersIn)
{
    TempDir dir;
    const std::string path = dir / "writers.lock";
    std::unique_ptr<SharedLock> writer;
    ASSERT_EQ(SharedLock::open(path, true, 0600, writer), 0);
    std::unique_ptr<SharedLock> reader;
    ASSERT_EQ(SharedLock::open_shared_reader(path, reader), 0);
    EXPECT_EQ(reader->state(), nullptr);
    ASSERT_EQ(reader->lock_shared(), 0);
    EXPECT_TRUE(reader->held());

    // While the reader holds it: another reader shares it, a writer cannot
    // have it.
    EXPECT_EQ(in_child([&]() {
                  std::unique_ptr<SharedLock> other;
                  if (SharedLock::open_shared_reader(path, other) != 0 || other->try_lock_shared() != 0)
                      return 1;
                  if (writer->try_lock() != EWOULDBLOCK)
                      return 2;
                  other->unlock();
                  return 0;
              }),
              0);

    // A writer that waits: it says that it is about to wait, then waits in
    // lock(); the reader marks its release in a pipe, then lets go. The
    // writer finds the mark once its lock() returns.
    Signal waiting, released(O_NONBLOCK);
    StartLine start;
    Forked waiter(start, [&]() {
        if (!waiting.tell() || writer->lock() != 0)
            return 3;
        if (!released.heard())
            return 4;
        writer->unlock();
        return 0;
    });
    ASSERT_TRUE(waiter.started());
    start.go();
    ASSERT_TRUE(waiting.heard());
    ASSERT_TRUE(released.tell());
    reader->unlock();
    EXPECT_FALSE(reader->held());
    EXPECT_EQ(waiter.wait(), 0) << "the writer's lock() returned while the reader held the lock";

    // And a writer that holds it keeps readers out.
    ASSERT_EQ(writer->lock(), 0);
    EXPECT_EQ(in_child([&]() { return reader->try_lock_shared() == EWOULDBLOCK ? 0 : 1; }), 0);
    writer->unlock();
    EXPECT_EQ(in_child([&]() { return reader->try_lock_shared() == 0 ? 0 : 1; }), 0);
}

TEST(SharedLock, ASharedReaderNeedsNoWriteAccessAndNeverWritesOrMakesTheFile)
{
    TempDir dir;
    const std::string path = dir / "writers.lock";
    {
        std::unique_ptr<SharedLock> lock;
        ASSERT_EQ(SharedLock::open(path, true, 0600, lock), 0);
        ASSERT_EQ(lock->lock(), 0);
        write_counter(*lock, 9);
        lock->unlock();
    }
    const std::string bytes = read_file(path);
    // Readable by all, written by none; the reader runs unprivileged.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    User user;
    const bool drop = geteuid() == 0;
    if (drop) {
        ASSERT_TRUE(unprivileged_user(user)) << "no unprivileged user to read as";
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(in_child([&]() {
                  if (drop && (setgid(user.gid) != 0 || setuid(user.uid) != 0))
                      return 2;
                  std::unique_ptr<SharedLock> writer, reader;
                  if (SharedLock::open(path, true, 0600, writer) != EACCES)
                      return 3;
                  if (SharedLock::open_shared_reader(path, reader) != 0 || reader->lock_shared() != 0)
                      return 4;
                  reader->unlock();
                  if (reader->lock() != 0)
                      return 5;
                  reader->unlock();
                  return 0;
              }),
              0);
    EXPECT_EQ(read_file(path), bytes);
    struct stat now;
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_mtim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    EXPECT_EQ(now.st_ino, st.st_ino);

    // What a reader refuses, leaving everything as it was.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    struct Case {
        const char *name;
        const char *at;                  // the name opened
        void (*make)(const std::string &path);  // what is put there
        size_t state_size;
        int result;
    };
    const Case cases[] = {
        {"nothing there", "missing.lock", [](const std::string &) {}, 64, ENOENT},
        {"a folder", "folder.lock", [](const std::string &at) { make_folders(at); }, 64, EBADMSG},
        {"another header", "magic.lock",
         [](const std::string &at) {
             std::unique_ptr<SharedLock> lock;
             EXPECT_EQ(SharedLock::open(at, true, 0600, lock), 0);
             overwrite(at, 0, "X");
         },
         64, EBADMSG},
        {"another state size", "size.lock",
         [](const std::string &at) {
             std::unique_ptr<SharedLock> lock;
             EXPECT_EQ(SharedLock::open(at, SHARED_LOCK_CREATE, 0600, 8064, lock), 0);
         },
         64, EBADMSG},
        {"a state size not allowed", "writers.lock", [](const std::string &) {}, 12, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = dir / c.at;
        c.make(at);
        std::vector<std::string> names = folder_names(dir.path());
        std::string held = read_file(at);
        std::unique_ptr<SharedLock> reader;
        EXPECT_EQ(SharedLock::open_shared_reader(at, c.state_size, reader), c.result);
        EXPECT_FALSE(reader);
        EXPECT_EQ(folder_names(dir.path()), names);
        EXPECT_EQ(read_file(at), held);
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
