// A write in place left under way in a profile file by a writer killed at
// it, as its record in the file's lock file tells (lock_file.h), met by the
// next call after another program changed the file, or with the record
// damaged: the record is played back only on the file it was made on and
// only where that file holds what the killed write can have left; else it
// is dropped, the file stays as it is, byte for byte, and the calls return
// as they do on any file.
//
// The writers are children of this process (fork), killed by the fault plan
// (os/fault.h) at the write itself, before any of its bytes reach the file
// or halfway through them. Each call runs in a child, as the prefix's owner:
// the unprivileged user when this is root, so that a writer in a folder it
// may not write rewrites the file in place.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "files.h"
#include "os/fault.h"
#include "os/shared_lock.h"
#include "process.h"
#include "profile/lock_file.h"
#include "text/ini_text.h"

namespace {

const char INI_NAME[] = "c:\\windows\\test.ini";
const char BASE[] = "[test]\r\nKey0=Value number 0\r\nKey1=Old value 1\r\n";

// A text that makes a file longer than the lock file's room for a record's
// bytes: a rewrite of it keeps them in the saved file.
const std::string LONG_TEXT(9000, 'x');

// What a call made in a child gave back.
struct InChild {
    std::string said;     // what the call returned
    bool killed = false;  // the child ended by SIGKILL
};

// Let this process's address space grow by at most more bytes from now on.
bool limit_address_space(size_t more)
{
    FILE *statm = fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    bool read = statm && fscanf(statm, "%llu", &pages) == 1;
    if (statm)
        fclose(statm);
    long page = sysconf(_SC_PAGESIZE);
    if (!read || page <= 0)
        return false;
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages * static_cast<unsigned long long>(page) + more);
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Make call in a child of this process (fork) as the prefix's owner (the
// unprivileged user when this is root). With plan, the child arms it first;
// with memory, its address space may grow by no more than that many bytes,
// so that a call allocating more fails instead. What call returns comes
// back through a pipe.
InChild in_child(const std::function<std::string()> &call, const compat::os::FaultPlan *plan = nullptr,
                 size_t memory = 0)
{
    InChild run;
    User user;
    bool as_user = geteuid() == 0;
    if (as_user && !unprivileged_user(user)) {
        ADD_FAILURE() << "no unprivileged user (nobody)";
        return run;
    }
    int ends[2];
    if (pipe(ends) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return run;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        if (as_user && (setgid(user.gid) != 0 || setuid(user.uid) != 0))
            _exit(2);
        if (memory > 0 && !limit_address_space(memory))
            _exit(3);
        if (plan)
            compat::os::set_fault_plan(*plan);
        std::string said = call();
        compat::os::clear_fault_plan();
        for (size_t at = 0; at < said.size();) {
            ssize_t put = write(ends[1], said.data() + at, said.size() - at);
            if (put <= 0)
                _exit(4);
            at += static_cast<size_t>(put);
        }
        _exit(0);
    }
    close(ends[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(ends[0]);
        return run;
    }
    char buffer[4096];
    for (;;) {
        ssize_t got = read(ends[0], buffer, sizeof buffer);
        if (got > 0)
            run.said.append(buffer, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    close(ends[0]);
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(ended, pid) << "waitpid: " << strerror(errno);
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!run.killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        ADD_FAILURE() << "the child ended with status " << status;
    return run;
}

// [test] Key0 as a read gives it, in a child.
std::string read_key0(size_t memory = 0)
{
    return in_child([] {
        char text[256];
        DWORD count = GetPrivateProfileStringA("test", "Key0", "(none)", text, sizeof text, INI_NAME);
        return std::string(text, count);
    }, nullptr, memory).said;
}

// A write of [test] Added=1 in a child: "TRUE" or "FALSE".
std::string write_added(size_t memory = 0)
{
    return in_child([] {
        return std::string(WritePrivateProfileStringA("test", "Added", "1", INI_NAME) ? "TRUE" : "FALSE");
    }, nullptr, memory).said;
}

// What the stand-in reads as [test] Key0 of a file holding bytes.
std::string key0_of(const std::string &bytes)
{
    compat::IniIndex index;
    compat::ini_parse(bytes, index);
    std::string_view text;
    return compat::ini_get(bytes, index, "test", "Key0", text) ? std::string(text) : "(none)";
}

// Give everything under folder to the unprivileged user, when this is root.
void give_to_owner(const std::string &folder)
{
    static User user;
    if (geteuid() != 0)
        return;
    ASSERT_TRUE(unprivileged_user(user));
    EXPECT_EQ(nftw(folder.c_str(), [](const char *path, const struct stat *, int, struct FTW *) {
        return lchown(path, user.uid, user.gid);
    }, 16, FTW_PHYS), 0);
}

// The lock file of test.ini in prefix.
std::string lock_path(const std::string &prefix)
{
    return prefix + "/ini-locks/" + compat::profile::lock_file_name("windows/test.ini");
}

// What test.ini's lock file says: a write recorded as under way, a change
// not finished (an odd counter).
struct RecordState {
    bool pending = false;
    bool odd = false;
};

RecordState record_state(const std::string &prefix)
{
    RecordState state;
    std::string name = compat::profile::lock_file_name("windows/test.ini");
    compat::profile::ProfileLock lock(lock_path(prefix), prefix + "/ini-locks/" + compat::profile::saved_file_name(name));
    int opened = lock.open(false);
    EXPECT_EQ(opened, 0) << strerror(opened);
    if (opened != 0)
        return state;
    int locked = lock.lock();
    EXPECT_EQ(locked, 0) << strerror(locked);
    if (locked != 0)
        return state;
    state.pending = lock.has_pending();
    state.odd = lock.counter() % 2 != 0;
    lock.unlock();
    return state;
}

// A write of the table: the file before, the text set, and the file it
// makes when whole.
struct WriteKind {
    const char *name;
    std::string base;
    const char *key, *text;
    std::string whole;
    bool append;       // the write adds at the end
    bool shut_folder;  // in a folder the writer may not write: rewritten in place (needs root)
};

const WriteKind WRITES[] = {
    {"an append", BASE, "Key2", "Value number 2",
     "[test]\r\nKey0=Value number 0\r\nKey1=Old value 1\r\nKey2=Value number 2\r\n", true, false},
    {"an overwrite in place", BASE, "Key1", "NEW TEXT #1", "[test]\r\nKey0=Value number 0\r\nKey1=NEW TEXT #1\r\n",
     false, false},
    {"a rewrite in place", BASE, "Key0", "A longer value number 0",
     "[test]\r\nKey0=A longer value number 0\r\nKey1=Old value 1\r\n", false, true},
    {"a rewrite in place of a long file", "[test]\r\nKey0=Value number 0\r\nKey1=" + LONG_TEXT + "\r\n", "Key0",
     "A longer value number 0", "[test]\r\nKey0=A longer value number 0\r\nKey1=" + LONG_TEXT + "\r\n", false, true},
};
const WriteKind &OVERWRITE = WRITES[1], &LONG_REWRITE = WRITES[3];

// How far the killed write got: killed at its write, before any of its
// bytes reached the file, or halfway through them.
struct HowFar {
    const char *name;
    compat::os::FaultAction action;
};

const HowFar HOW_FAR[] = {
    {"killed at its write", compat::os::FaultAction::kill},
    {"torn halfway", compat::os::FaultAction::tear},
};

// The writer's attempts at leaving a record, each killed at a later write.
const long MOST_ATTEMPTS = 8;

// A prefix holding test.ini as write.base and its lock file, all the prefix
// owner's; with shut, windows/ may not be written by that owner. Then a
// writer killed at its write of write, as far says: at the first of its
// writes (pwrite) whose kill leaves a record, for a record whose bytes go
// to the saved file is written before it. Returns what the file holds then.
std::string leave_record(const std::string &prefix, const WriteKind &write, const HowFar &far)
{
    const std::string windows = prefix + "/drive_c/windows", locks = prefix + "/ini-locks";
    make_folders(windows);
    for (long n = 1; n <= MOST_ATTEMPTS; ++n) {
        // Each attempt from the start: the file as it was, no lock file.
        for (const std::string &name : folder_names(locks))
            EXPECT_EQ(unlink((locks + "/" + name).c_str()), 0) << name;
        EXPECT_EQ(chmod(windows.c_str(), 0755), 0);
        write_file(windows + "/test.ini", write.base);
        give_to_owner(prefix);
        if (write.shut_folder) {
            EXPECT_EQ(chmod(windows.c_str(), 0555), 0);
        }
        // A first read makes the lock file, so that the writer writes no
        // byte of it.
        EXPECT_EQ(read_key0(), key0_of(write.base));
        compat::os::FaultPlan plan;
        plan.fail_at = n;
        plan.action = far.action;
        plan.kinds = compat::os::call_bit(compat::os::Call::pwrite);
        InChild writer = in_child([&write] {
            return std::string(WritePrivateProfileStringA("test", write.key, write.text, INI_NAME) ? "TRUE" : "FALSE");
        }, &plan);
        if (!writer.killed) {
            ADD_FAILURE() << "the writer was not killed at its write: " << writer.said;
            break;
        }
        RecordState state = record_state(prefix);
        if (!state.pending)
            continue;
        EXPECT_TRUE(state.odd) << "a record, and the counter even";
        std::string left = read_file(windows + "/test.ini");
        if (far.action == compat::os::FaultAction::kill) {
            EXPECT_TRUE(left == write.base) << "bytes of the write reached the file";
        } else {
            EXPECT_TRUE(left != write.base) << "no byte of the write reached the file";
        }
        return left;
    }
    ADD_FAILURE() << "no kill of the writer left a record";
    return "";
}

// The first byte that the write changes.
size_t place_of(const WriteKind &write)
{
    const std::string &base = write.base, &whole = write.whole;
    size_t length = std::min(base.size(), whole.size());
    return static_cast<size_t>(std::mismatch(base.begin(), base.begin() + static_cast<long>(length), whole.begin()).first -
                               base.begin());
}

// bytes with every small letter made a capital: the same size, other bytes.
std::string in_capitals(std::string bytes)
{
    for (char &c : bytes) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return bytes;
}

// Replace the file at path with a new one holding bytes, renamed over it,
// as an editor saves; the new file is the prefix owner's.
void rename_new_file_over(const std::string &path, const std::string &bytes)
{
    const std::string made = path + ".editor";
    write_file(made, bytes);
    give_to_owner(made);
    EXPECT_EQ(rename(made.c_str(), path.c_str()), 0) << strerror(errno);
}

const char EDITOR_SECTION[] = "[e]\r\nx=1\r\n";

// What another program does to the file at path, which holds left (the
// killed write's place in it at place; append: the write adds at the end).
// Returns what the file holds then; none: the record is the killed write's
// to play back.
struct Change {
    const char *name;
    bool none;
    std::string (*make)(const std::string &path, const std::string &left, size_t place, bool append);
};

const Change CHANGES[] = {
    {"no other program", true, [](const std::string &, const std::string &left, size_t, bool) { return left; }},
    {"an editor appends a section in place", false,
     [](const std::string &path, const std::string &left, size_t, bool) {
         int fd = open(path.c_str(), O_WRONLY | O_APPEND);
         EXPECT_GE(fd, 0) << strerror(errno);
         EXPECT_EQ(write(fd, EDITOR_SECTION, strlen(EDITOR_SECTION)), static_cast<ssize_t>(strlen(EDITOR_SECTION)));
         EXPECT_EQ(close(fd), 0);
         return left + EDITOR_SECTION;
     }},
    {"an editor rewrites it in place, the same size", false,
     [](const std::string &path, const std::string &left, size_t, bool) {
         write_file(path, in_capitals(left));
         return in_capitals(left);
     }},
    {"an editor renames a new file over it, a section added", false,
     [](const std::string &path, const std::string &left, size_t, bool) {
         rename_new_file_over(path, left + EDITOR_SECTION);
         return left + EDITOR_SECTION;
     }},
    {"an editor renames a new file of the very same bytes over it", false,
     [](const std::string &path, const std::string &left, size_t, bool) {
         rename_new_file_over(path, left);
         return left;
     }},
    // Inside the line before an append; inside the bytes that an overwrite
    // or a rewrite was changing.
    {"another program cuts it", false,
     [](const std::string &path, const std::string &left, size_t place, bool append) {
         size_t size = append ? place - 3 : place + 2;
         EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << strerror(errno);
         return left.substr(0, size);
     }},
};

// bytes for a message: cut to their first 200 when longer.
std::string shown(const std::string &bytes)
{
    if (bytes.size() <= 200)
        return "\"" + bytes + "\"";
    return "\"" + bytes.substr(0, 200) + "\"... (" + std::to_string(bytes.size()) + " bytes)";
}

// Problems, one per line, with a read and then a write of [test] Added=1
// in prefix, after which test.ini must hold expected: the read gives Key0 as
// expected holds it, leaves the file holding expected and no record; the
// write returns TRUE and only adds its line. Each call in a child whose
// address space may grow by memory bytes at most (0: any).
std::string problems_after(const std::string &prefix, const std::string &expected, size_t memory = 0)
{
    const std::string path = prefix + "/drive_c/windows/test.ini";
    std::string problems;
    std::string read = read_key0(memory);
    if (read != key0_of(expected))
        problems += "the read gave " + shown(read) + ", not " + shown(key0_of(expected)) + "\n";
    std::string after_read = read_file(path);
    if (after_read != expected)
        problems += "after the read the file holds " + shown(after_read) + "\n";
    RecordState state = record_state(prefix);
    if (state.pending || state.odd)
        problems += "the record stays after the read\n";
    std::string written = write_added(memory);
    if (written != "TRUE")
        problems += "the write returned " + written + "\n";
    std::string added = inserted(after_read, read_file(path));
    if (added.find("Added=1") == std::string::npos)
        problems += "the write did not only add its line: " + shown(added) + "\n";
    return problems;
}

TEST(KilledWrite, AChangeByAnotherProgramSinceIsKeptAndTheRecordDropped)
{
    int rows = 0, failed = 0, skipped = 0;
    for (const WriteKind &write : WRITES) {
        for (const HowFar &far : HOW_FAR) {
            for (const Change &change : CHANGES) {
                const std::string row = std::string(write.name) + ", " + far.name + "; then " + change.name;
                SCOPED_TRACE(row);
                if (write.shut_folder && geteuid() != 0) {
                    ++skipped;  // a folder that the writer may not write needs root to arrange
                    continue;
                }
                ++rows;
                TempPrefix prefix;
                std::string left = leave_record(prefix.path(), write, far);
                if (::testing::Test::HasFatalFailure())
                    return;
                std::string other =
                    change.make(prefix / "drive_c/windows/test.ini", left, place_of(write), write.append);
                // With no other program, what the killed write left is undone.
                const std::string expected = change.none ? write.base : other;

                std::string problems = problems_after(prefix.path(), expected);
                EXPECT_EQ(problems, "");
                failed += !problems.empty();
            }
        }
    }
    std::cout << "a killed write, then another program: " << failed << " of " << rows << " rows failed";
    if (skipped > 0)
        std::cout << " (" << skipped << " rows need root)";
    std::cout << "\n";
}

// The 8-byte word at at of a lock file's state, and setting it.
uint64_t get_word(const unsigned char *state, size_t at)
{
    uint64_t word;
    memcpy(&word, state + at, sizeof word);
    return word;
}

void put_word(unsigned char *state, size_t at, uint64_t word)
{
    memcpy(state + at, &word, sizeof word);
}

// The record's words in the state, as lock_file.h lays them out.
const size_t KIND_AT = 8, OFFSET_AT = 16, LENGTH_AT = 24, OLD_LENGTH_AT = 40, CHECKSUM_AT = 72;

// Where bytes lie in the state past its counter, where the record is;
// SIZE_MAX when nowhere.
size_t find_in_state(const unsigned char *state, const std::string &bytes)
{
    std::string_view all(reinterpret_cast<const char *>(state), compat::profile::LOCK_STATE_SIZE);
    size_t at = all.find(bytes, 8);
    return at == std::string_view::npos ? SIZE_MAX : at;
}

// A damage done to the record of a torn overwrite of Key1 (its old bytes
// "Old value 1"), in a file that holds file.
struct Damage {
    const char *name;
    void (*make)(unsigned char *state, const std::string &file);
};

const Damage DAMAGES[] = {
    {"a byte of its old bytes changed",
     [](unsigned char *state, const std::string &) {
         size_t at = find_in_state(state, "Old value 1");
         ASSERT_NE(at, SIZE_MAX) << "no old bytes in the record";
         state[at + 4] = 'V';
     }},
    {"its checksum changed",
     [](unsigned char *state, const std::string &) { put_word(state, CHECKSUM_AT, get_word(state, CHECKSUM_AT) ^ 1); }},
    {"its offset moved into the line before",
     [](unsigned char *state, const std::string &) { put_word(state, OFFSET_AT, get_word(state, OFFSET_AT) - 16); }},
    {"its place past the end of the file",
     [](unsigned char *state, const std::string &file) { put_word(state, OFFSET_AT, file.size() + 100); }},
    {"an append of 2^40 bytes at the start",
     [](unsigned char *state, const std::string &) {
         put_word(state, KIND_AT, (get_word(state, KIND_AT) & ~uint64_t(0xff)) | 1);
         put_word(state, OFFSET_AT, 0);
         put_word(state, LENGTH_AT, uint64_t(1) << 40);
         put_word(state, OLD_LENGTH_AT, 0);
     }},
    {"XXXXXXXX as the old bytes of the middle of the file",
     [](unsigned char *state, const std::string &file) {
         size_t at = find_in_state(state, "Old value 1");
         ASSERT_NE(at, SIZE_MAX) << "no old bytes in the record";
         memcpy(state + at, "XXXXXXXX", 8);
         put_word(state, OFFSET_AT, file.size() / 2);
         put_word(state, LENGTH_AT, 8);
         put_word(state, OLD_LENGTH_AT, 8);
     }},
    {"an old bytes' length of 4 GiB - 1",
     [](unsigned char *state, const std::string &) { put_word(state, OLD_LENGTH_AT, 0xFFFFFFFFull); }},
    {"a record of the layout before this one (no mark on its kind)",
     [](unsigned char *state, const std::string &) {
         put_word(state, KIND_AT, get_word(state, KIND_AT) & 0xff);
     }},
};

// The most a call's address space may grow by in the cases below: far
// less than any damaged length.
const size_t CALL_MEMORY = 256u << 20;

TEST(DamagedRecord, IsDroppedAndTheFileLeftByteForByte)
{
    int failed = 0;
    for (const Damage &damage : DAMAGES) {
        SCOPED_TRACE(damage.name);
        TempPrefix prefix;
        const std::string torn = leave_record(prefix.path(), OVERWRITE, HOW_FAR[1]);
        if (::testing::Test::HasFatalFailure())
            return;
        {
            std::unique_ptr<compat::os::SharedLock> lock;
            int opened = compat::os::SharedLock::open(lock_path(prefix.path()), 0u, 0600,
                                                      compat::profile::LOCK_STATE_SIZE, lock);
            ASSERT_EQ(opened, 0) << strerror(opened);
            ASSERT_EQ(lock->lock(), 0);
            damage.make(lock->state(), torn);
            lock->unlock();
            if (::testing::Test::HasFatalFailure())
                return;
        }

        std::string problems = problems_after(prefix.path(), torn, CALL_MEMORY);
        EXPECT_EQ(problems, "");
        failed += !problems.empty();
    }
    std::cout << "a damaged record: " << failed << " of " << sizeof DAMAGES / sizeof DAMAGES[0] << " rows failed\n";
}

// Change the byte at at (from the end when negative) of the file at path.
void change_byte(const std::string &path, off_t at)
{
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    off_t place = at < 0 ? st.st_size + at : at;
    char byte = 0;
    EXPECT_EQ(pread(fd, &byte, 1, place), 1);
    byte ^= 0x20;
    EXPECT_EQ(pwrite(fd, &byte, 1, place), 1);
    EXPECT_EQ(close(fd), 0);
}

// A damage done to the saved file that holds a record's bytes.
struct SavedDamage {
    const char *name;
    void (*make)(const std::string &saved);
};

const SavedDamage SAVED_DAMAGES[] = {
    {"cut by a byte",
     [](const std::string &saved) {
         struct stat st;
         ASSERT_EQ(stat(saved.c_str(), &st), 0);
         EXPECT_EQ(truncate(saved.c_str(), st.st_size - 1), 0);
     }},
    {"its first byte changed", [](const std::string &saved) { change_byte(saved, 0); }},
    {"its last byte changed", [](const std::string &saved) { change_byte(saved, -1); }},
    {"removed", [](const std::string &saved) { EXPECT_EQ(unlink(saved.c_str()), 0); }},
};

TEST(DamagedRecord, WhoseSavedFileIsCutChangedOrGoneIsDroppedAndTheFileLeftByteForByte)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a rewrite in place needs a folder that the writer may not write: root to arrange";
    int failed = 0;
    for (const SavedDamage &damage : SAVED_DAMAGES) {
        SCOPED_TRACE(damage.name);
        TempPrefix prefix;
        const std::string torn = leave_record(prefix.path(), LONG_REWRITE, HOW_FAR[1]);
        const std::string saved = prefix / ("ini-locks/" + compat::profile::saved_file_name(
                                                              compat::profile::lock_file_name("windows/test.ini")));
        ASSERT_TRUE(path_exists(saved)) << "the record keeps its bytes in the lock file";
        damage.make(saved);
        if (::testing::Test::HasFatalFailure())
            return;
        std::string problems = problems_after(prefix.path(), torn, CALL_MEMORY);
        EXPECT_EQ(problems, "");
        failed += !problems.empty();
    }
    std::cout << "a damaged saved file: " << failed << " of " << sizeof SAVED_DAMAGES / sizeof SAVED_DAMAGES[0]
              << " rows failed\n";
}

}  // namespace
