// inireg-probe: makes the calls that inireg makes, with its names and texts,
// and tells the reliability tests what happened, call by call.
//
//   inireg-probe [OPTIONS] run [COUNT]
//       Both passes as inireg runs them, on the first COUNT items (1,250 when
//       left out). When descriptor 3 is open, every call's outcome is written
//       to it the moment the call returns, one unbuffered line each:
//         w N / W N       WritePrivateProfileStringA of KeyN returned nonzero / zero
//         r N / R N       GetPrivateProfileStringA of KeyN returned nonzero / zero
//         k / K CODE      RegCreateKeyA returned 0 / CODE (the run ends there)
//         s N / S N CODE  RegSetValueExA of Named Value N returned 0 / CODE (ends)
//         q N / Q N CODE  RegQueryValueExA of Named Value N returned 0 / CODE
//         c               RegCloseKey returned
//   inireg-probe [--hold] open [COUNT]
//       Opens the benchmark's key and acknowledges "k" (or "K CODE", and the
//       probe ends); with --hold, holds as run does. Then sets and queries
//       the first COUNT items (none when left out) as run does, without
//       acknowledging, printing "set N CODE" and "query N CODE" for each call
//       that fails, and "close CODE" when closing the key does: a probe that
//       holds a key open while a test changes the store under it, then
//       shows what its calls made of that.
//   inireg-probe dump [registry]
//       What a fresh process reads through the calls (with registry, only
//       through the registry calls), on standard output:
//         ini N TEXT      KeyN of [test] holds TEXT (missing keys are left out)
//         key CODE        what RegCreateKeyA of the benchmark's key returned
//         reg N TYPE TEXT Named Value N holds TEXT with type TYPE
//         regerr N CODE   the query failed with CODE other than "not found"
//   inireg-probe stale [COUNT]
//       Writes the first COUNT items (all when left out) of both stores with
//       another text, "Old value N", so that a later run replaces each of
//       those texts with one of another length.
//   inireg-probe own TAG COUNT
//       Writes COUNT entries of its own, "TAG N" = "TAG text N", alternately
//       into sections [a] and [b] of c:\windows\shared.ini and as values of
//       HKEY_LOCAL_MACHINE\Software\Quendaris\Shared; prints "fail ini N" or
//       "fail reg N CODE" for each failed call.
//   inireg-probe watch FILE
//       Reads "Watch" of [test] and the value "Watch" of the benchmark's key
//       once, acknowledges "a", waits (up to 10 s) until FILE exists, then
//       reads each once more and acknowledges "i 1" / "i 0" and "v 1" / "v 0":
//       whether that one read found the text "seen at once".
//   inireg-probe poke
//       Writes "Watch" = "seen at once" into both stores.
//   inireg-probe large BYTES
//       Sets the value "Large" of the benchmark's key to BYTES bytes 'x'
//       (REG_BINARY), and prints "large CODE": what RegSetValueExA returned
//       (or "key CODE" when the key could not be opened).
//   inireg-probe [OPTIONS] hammer TAG COUNT
//       Sets COUNT values "TAG N" of HKEY_LOCAL_MACHINE\Software\Quendaris\Shared
//       one after the other, nothing else; prints "fail reg N CODE" for each
//       failed set, and acknowledges "s N" for each set that returned 0.
//       With --start-file FILE, acknowledges "k" once the key is open and
//       waits until FILE exists before the first set.
//   inireg-probe queries TAG COUNT
//       Queries the values "TAG 0" .. "TAG 49" of the key that hammer sets
//       them in, in turn, COUNT queries in all;
//       acknowledges "q" after each that found the value or found it
//       missing, and prints "fail query N CODE" for any other result.
//   inireg-probe threads TAG COUNT
//       Four threads, each setting COUNT values "TAG T N" (T the thread,
//       0 to 3) of HKEY_LOCAL_MACHINE\Software\Quendaris\Shared at once,
//       each through a handle of its own, opened again through the root
//       after a set that fails; acknowledges "s" for each set that returned
//       0 and "S CODE" for each that did not. Prints "fail T N CODE" for a
//       result that a set does not document.
//   inireg-probe [OPTIONS] scribble TAG COUNT
//       Writes COUNT entries "TAG N" of section [scribble] of
//       c:\windows\shared.ini one after the other, nothing else: each first
//       as "TAG N old" (a new key at the end), then at once as "TAG N new"
//       (a change in place); prints "fail ini N" for each failed write, and
//       acknowledges "w N" once both returned nonzero.
//   inireg-probe scribbled TAG... COUNT
//       For each TAG, checks the COUNT entries that "scribble" writes, and
//       prints "held TAG PRESENT FIRST_MISSING" and "items TAG RANGES" as
//       "held" does for the values of "hammer": those that hold "TAG N new".
//   inireg-probe count TAG... COUNT
//       For each TAG, checks the COUNT entries that "own" writes, in both
//       stores, printing "missing ini TAG N" or "missing reg TAG N" for each
//       one that is absent or holds another text, then "held INI REG", the
//       entries found in each store.
//   inireg-probe held TAG... COUNT
//       For each TAG, checks the COUNT values that "hammer" sets, printing
//       "held TAG PRESENT FIRST_MISSING": how many of "TAG 0" .. "TAG
//       COUNT-1" hold their text, and the first that does not (COUNT when
//       none is missing); then "items TAG RANGES", those that do, as
//       FIRST-LAST ranges separated by commas ("-" for none).
// With --fault KIND:N, the Nth call of the stand-in's OS layer from the
// start does what KIND says: kill (SIGKILL instead of the call), tear (a
// write gets half its bytes out, then SIGKILL), eio or enospc (the call
// fails with that error); see compat/os/fault.h. With --fault killmap:N,
// the process is killed at the Nth guarded LMDB call of the registry
// instead (registry/lmdb_guarded.h), counting those calls alone: inside a
// read, say. With --fault alloc:N, the
// Nth allocation fails instead (alloc_fault.h). With --count, the probe
// prints "calls N allocations M" on standard error at its end: what it
// counted from its start.
//
// With --growth-step BYTES, the registry's data file grows by BYTES at a
// time (registry/store.h, set_growth_step). With --limit-after-open BYTES,
// hammer sets its file size limit (RLIMIT_FSIZE) to BYTES once its key is
// open, before the first set. With --check-space, hammer
// looks at the data file after every set that returned 0 and prints "hole
// N SIZE ALLOCATED" when its allocated blocks do not cover its size.
//
// With --hold and descriptor 3 open, run, open, hammer and scribble
// acknowledge "e" when their work is done (open: once the key is open) and
// then wait until the reading end of descriptor 3 is closed before they exit
// (open: go on): a test that kills such a probe on cue (after its
// Nth acknowledgement) knows that the kill cannot come too late to find it
// running.
// The exit status is 0, or 2 for a bad command line.
#include <windows.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fault.h"
#include "inireg.h"
#include "os/fault.h"
#include "os/prefix.h"
#include "registry/store.h"

namespace {

const char SHARED_FILE[] = "c:\\windows\\shared.ini";
const char SHARED_KEY_PATH[] = "Software\\Quendaris\\Shared";
// A default that no stored text can be read back as.
const char MISSING[] = "\x7f";

bool ack_open = false;
bool check_space = false;
long long limit_after_open = -1;
const char *start_file = nullptr;

// Wait until something is at path, looking every millisecond. Returns
// false when it cannot be looked for.
bool wait_for_file(const char *path)
{
    struct stat st;
    while (stat(path, &st) != 0) {
        if (errno != ENOENT)
            return false;
        struct timespec millisecond = {0, 1000000};
        nanosleep(&millisecond, nullptr);
    }
    return true;
}

// Write one acknowledgement line to descriptor 3, when it is open: kind,
// then item when it is not negative, then code when it is not 0.
void ack(char kind, long item = -1, long code = 0)
{
    if (!ack_open)
        return;
    char line[64];
    int length;
    if (item < 0 && code == 0)
        length = snprintf(line, sizeof line, "%c\n", kind);
    else if (item < 0)
        length = snprintf(line, sizeof line, "%c %ld\n", kind, code);
    else if (code == 0)
        length = snprintf(line, sizeof line, "%c %ld\n", kind, item);
    else
        length = snprintf(line, sizeof line, "%c %ld %ld\n", kind, item, code);
    if (length > 0 && write(3, line, static_cast<size_t>(length)) < 0)
        ack_open = false;
}

// The profile-file pass of inireg on the first count items, acknowledged.
void profile_pass(long count)
{
    char key[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE];
    for (long i = 0; i < count; ++i) {
        snprintf(key, sizeof key, KEY_NAME_FORMAT, i);
        snprintf(text, sizeof text, VALUE_TEXT_FORMAT, i);
        BOOL written = WritePrivateProfileStringA(PROFILE_SECTION, key, text, PROFILE_FILE);
        ack(written ? 'w' : 'W', i);
    }
    for (long i = 0; i < count; ++i) {
        snprintf(key, sizeof key, KEY_NAME_FORMAT, i);
        DWORD got = GetPrivateProfileStringA(PROFILE_SECTION, key, "", text, TEXT_BUFFER_SIZE, PROFILE_FILE);
        ack(got ? 'r' : 'R', i);
    }
}

// Open the benchmark's key into key, acknowledging "k"; or acknowledge
// "K -1 STATUS" and return false.
bool open_benchmark_key(HKEY &key)
{
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, REGISTRY_KEY_PATH, &key);
    if (status != ERROR_SUCCESS) {
        ack('K', -1, status);
        return false;
    }
    ack('k');
    return true;
}

// Set value i of key to its text, as inireg does, leaving the name and the
// text in name and text. Returns RegSetValueExA's result.
LONG set_item(HKEY key, long i, char (&name)[TEXT_BUFFER_SIZE], char (&text)[TEXT_BUFFER_SIZE])
{
    snprintf(name, sizeof name, VALUE_NAME_FORMAT, i);
    snprintf(text, sizeof text, VALUE_TEXT_FORMAT, i);
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text),
                          static_cast<DWORD>(strlen(text)));
}

// The registry pass of inireg on the first count items, acknowledged.
void registry_pass(long count)
{
    HKEY key = nullptr;
    if (!open_benchmark_key(key))
        return;
    char name[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE];
    for (long i = 0; i < count; ++i) {
        LONG status = set_item(key, i, name, text);
        if (status != ERROR_SUCCESS) {
            ack('S', i, status);
            return;
        }
        ack('s', i);
    }
    for (long i = 0; i < count; ++i) {
        DWORD size = TEXT_BUFFER_SIZE;
        snprintf(name, sizeof name, VALUE_NAME_FORMAT, i);
        LONG status = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE *>(text), &size);
        ack(status == ERROR_SUCCESS ? 'q' : 'Q', i, status);
    }
    RegCloseKey(key);
    ack('c');
}

// Store "Old value N" under the first count items of both stores; prints failures.
void stale(long count)
{
    char key[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE];
    for (long i = 0; i < count; ++i) {
        snprintf(key, sizeof key, KEY_NAME_FORMAT, i);
        snprintf(text, sizeof text, "Old value %ld", i);
        if (!WritePrivateProfileStringA(PROFILE_SECTION, key, text, PROFILE_FILE))
            printf("fail ini %ld\n", i);
    }
    HKEY handle = nullptr;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, REGISTRY_KEY_PATH, &handle);
    if (status != ERROR_SUCCESS) {
        printf("fail key %ld\n", static_cast<long>(status));
        return;
    }
    for (long i = 0; i < count; ++i) {
        snprintf(key, sizeof key, VALUE_NAME_FORMAT, i);
        snprintf(text, sizeof text, "Old value %ld", i);
        status = RegSetValueExA(handle, key, 0, REG_SZ, reinterpret_cast<const BYTE *>(text),
                                static_cast<DWORD>(strlen(text)));
        if (status != ERROR_SUCCESS)
            printf("fail reg %ld %ld\n", i, static_cast<long>(status));
    }
    RegCloseKey(handle);
}

void hold();

// Open the benchmark's key, hold when held, then set and query count items.
void open_key(long count, bool held)
{
    HKEY key = nullptr;
    if (!open_benchmark_key(key))
        return;
    if (held)
        hold();
    // The test may have closed its end: nothing more is acknowledged.
    ack_open = false;
    char name[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE];
    for (long i = 0; i < count; ++i) {
        LONG status = set_item(key, i, name, text);
        if (status != ERROR_SUCCESS)
            printf("set %ld %ld\n", i, static_cast<long>(status));
        DWORD size = sizeof text;
        status = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE *>(text), &size);
        if (status != ERROR_SUCCESS)
            printf("query %ld %ld\n", i, static_cast<long>(status));
    }
    LONG status = RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        printf("close %ld\n", static_cast<long>(status));
}

// Print what the benchmark's two stores hold (with ini false, the
// registry only), as read by this process.
void dump(bool ini)
{
    char key[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE];
    for (long i = 0; ini && i < ITEM_COUNT; ++i) {
        snprintf(key, sizeof key, KEY_NAME_FORMAT, i);
        GetPrivateProfileStringA(PROFILE_SECTION, key, MISSING, text, sizeof text, PROFILE_FILE);
        if (strcmp(text, MISSING) != 0)
            printf("ini %ld %s\n", i, text);
    }
    HKEY handle = nullptr;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, REGISTRY_KEY_PATH, &handle);
    printf("key %ld\n", static_cast<long>(status));
    if (status != ERROR_SUCCESS)
        return;
    for (long i = 0; i < ITEM_COUNT; ++i) {
        snprintf(key, sizeof key, VALUE_NAME_FORMAT, i);
        DWORD type = 0, size = sizeof text - 1;
        status = RegQueryValueExA(handle, key, nullptr, &type, reinterpret_cast<BYTE *>(text), &size);
        if (status == ERROR_SUCCESS) {
            text[size < sizeof text ? size : sizeof text - 1] = '\0';
            printf("reg %ld %lu %s\n", i, static_cast<unsigned long>(type), text);
        } else if (status != ERROR_FILE_NOT_FOUND) {
            printf("regerr %ld %ld\n", i, static_cast<long>(status));
        }
    }
    RegCloseKey(handle);
}

// Write count entries of tag's own into the shared file and key.
void own(const char *tag, long count)
{
    HKEY handle = nullptr;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, SHARED_KEY_PATH, &handle);
    if (status != ERROR_SUCCESS) {
        printf("fail reg -1 %ld\n", static_cast<long>(status));
        handle = nullptr;
    }
    char name[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE];
    for (long i = 0; i < count; ++i) {
        snprintf(name, sizeof name, "%s %ld", tag, i);
        snprintf(text, sizeof text, "%s text %ld", tag, i);
        if (!WritePrivateProfileStringA(i % 2 ? "b" : "a", name, text, SHARED_FILE))
            printf("fail ini %ld\n", i);
        if (!handle)
            continue;
        status = RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text),
                                static_cast<DWORD>(strlen(text) + 1));
        if (status != ERROR_SUCCESS)
            printf("fail reg %ld %ld\n", i, static_cast<long>(status));
    }
    if (handle)
        RegCloseKey(handle);
}

const char WATCHED[] = "Watch";
const char WATCH_TEXT[] = "seen at once";

// 1 when "Watch" of [test] and of the benchmark's key (handle) hold WATCH_TEXT.
int ini_watch_seen()
{
    char text[TEXT_BUFFER_SIZE];
    GetPrivateProfileStringA(PROFILE_SECTION, WATCHED, "", text, sizeof text, PROFILE_FILE);
    return strcmp(text, WATCH_TEXT) == 0;
}

int registry_watch_seen(HKEY handle)
{
    char text[TEXT_BUFFER_SIZE];
    DWORD size = sizeof text;
    LONG status = RegQueryValueExA(handle, WATCHED, nullptr, nullptr, reinterpret_cast<BYTE *>(text), &size);
    // The text as stored, or with the NUL that a read adds to it.
    size_t length = strlen(WATCH_TEXT);
    return status == ERROR_SUCCESS && (size == length || (size == length + 1 && text[length] == '\0')) &&
           memcmp(text, WATCH_TEXT, length) == 0;
}

// Read both watched entries, wait for go_file, read them once more.
void watch(const char *go_file)
{
    HKEY handle = nullptr;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, REGISTRY_KEY_PATH, &handle) != ERROR_SUCCESS) {
        ack('K');
        return;
    }
    ini_watch_seen();
    registry_watch_seen(handle);
    ack('a');
    struct stat st;
    for (int waited = 0; stat(go_file, &st) != 0 && waited < 10000; ++waited) {
        struct timespec millisecond = {0, 1000000};
        nanosleep(&millisecond, nullptr);
    }
    ack('i', ini_watch_seen());
    ack('v', registry_watch_seen(handle));
    RegCloseKey(handle);
}

// Write WATCH_TEXT under "Watch" in both stores; prints failures.
void poke()
{
    if (!WritePrivateProfileStringA(PROFILE_SECTION, WATCHED, WATCH_TEXT, PROFILE_FILE))
        printf("fail ini\n");
    HKEY handle = nullptr;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, REGISTRY_KEY_PATH, &handle);
    if (status == ERROR_SUCCESS)
        status = RegSetValueExA(handle, WATCHED, 0, REG_SZ, reinterpret_cast<const BYTE *>(WATCH_TEXT),
                                static_cast<DWORD>(strlen(WATCH_TEXT)));
    if (status != ERROR_SUCCESS)
        printf("fail reg %ld\n", static_cast<long>(status));
    if (handle)
        RegCloseKey(handle);
}

// Set the value "Large" of the benchmark's key to bytes bytes; prints the result.
void large(long long bytes)
{
    HKEY handle = nullptr;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, REGISTRY_KEY_PATH, &handle);
    if (status != ERROR_SUCCESS) {
        printf("key %ld\n", static_cast<long>(status));
        return;
    }
    std::string data(static_cast<size_t>(bytes), 'x');
    status = RegSetValueExA(handle, "Large", 0, REG_BINARY, reinterpret_cast<const BYTE *>(data.data()),
                            static_cast<DWORD>(data.size()));
    printf("large %ld\n", static_cast<long>(status));
    RegCloseKey(handle);
}

// After set number item: print a line when the registry's data file has
// fewer bytes of disk space than its size.
void look_at_space(long item)
{
    std::string data = compat::os::prefix_path() + "/registry/data.mdb";
    struct stat st;
    if (stat(data.c_str(), &st) == 0 && static_cast<long long>(st.st_blocks) * 512 < st.st_size)
        printf("hole %ld %lld %lld\n", item, static_cast<long long>(st.st_size),
               static_cast<long long>(st.st_blocks) * 512);
}

// Set count values of tag's own as fast as possible.
void hammer(const char *tag, long count)
{
    HKEY handle = nullptr;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, SHARED_KEY_PATH, &handle);
    if (status != ERROR_SUCCESS) {
        printf("fail reg -1 %ld\n", static_cast<long>(status));
        return;
    }
    if (start_file) {
        ack('k');
        if (!wait_for_file(start_file)) {
            printf("no start file %s\n", start_file);
            return;
        }
    }
    if (limit_after_open >= 0) {
        struct rlimit limit;
        if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
            printf("getrlimit: %s\n", strerror(errno));
            return;
        }
        limit.rlim_cur = static_cast<rlim_t>(limit_after_open);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            printf("setrlimit: %s\n", strerror(errno));
            return;
        }
    }
    char name[TEXT_BUFFER_SIZE];
    for (long i = 0; i < count; ++i) {
        snprintf(name, sizeof name, "%s %ld", tag, i);
        status = RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(name),
                                static_cast<DWORD>(strlen(name)));
        if (status != ERROR_SUCCESS) {
            printf("fail reg %ld %ld\n", i, static_cast<long>(status));
            continue;
        }
        if (check_space)
            look_at_space(i);
        ack('s', i);
    }
    RegCloseKey(handle);
}

// The results a set documents. ERROR_INVALID_HANDLE too: a store closed
// after damage and opened again through a root by another thread has let
// go of this thread's handle.
bool documented_set(LONG status)
{
    return status == ERROR_SUCCESS || status == ERROR_INVALID_HANDLE || status == ERROR_ACCESS_DENIED ||
           status == ERROR_DISK_FULL ||
           status == ERROR_REGISTRY_CORRUPT || status == ERROR_REGISTRY_IO_FAILED ||
           status == ERROR_NOT_ENOUGH_MEMORY;
}

// Set count values of tag's own from four threads at once.
void threads(const char *tag, long count)
{
    std::mutex printing;
    auto one_thread = [&](int thread) {
        HKEY handle = nullptr;
        char name[TEXT_BUFFER_SIZE];
        for (long i = 0; i < count; ++i) {
            LONG status = handle ? ERROR_SUCCESS : RegCreateKeyA(HKEY_LOCAL_MACHINE, SHARED_KEY_PATH, &handle);
            snprintf(name, sizeof name, "%s %d %ld", tag, thread, i);
            if (status == ERROR_SUCCESS)
                status = RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(name),
                                        static_cast<DWORD>(strlen(name)));
            std::lock_guard<std::mutex> alone(printing);
            if (!documented_set(status))
                printf("fail %d %ld %ld\n", thread, i, static_cast<long>(status));
            if (status == ERROR_SUCCESS) {
                ack('s');
                continue;
            }
            ack('S', -1, status);
            if (handle)
                RegCloseKey(handle);
            handle = nullptr;
        }
        if (handle)
            RegCloseKey(handle);
    };
    std::vector<std::thread> running;
    for (int thread = 0; thread < 4; ++thread)
        running.emplace_back(one_thread, thread);
    for (std::thread &thread : running)
        thread.join();
}

const char SCRIBBLE_SECTION[] = "scribble";

// Write count entries of tag's own, each twice, as fast as possible.
void scribble(const char *tag, long count)
{
    char name[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE];
    for (long i = 0; i < count; ++i) {
        snprintf(name, sizeof name, "%s %ld", tag, i);
        snprintf(text, sizeof text, "%s %ld old", tag, i);
        bool written = WritePrivateProfileStringA(SCRIBBLE_SECTION, name, text, SHARED_FILE);
        snprintf(text, sizeof text, "%s %ld new", tag, i);
        written = WritePrivateProfileStringA(SCRIBBLE_SECTION, name, text, SHARED_FILE) && written;
        if (!written) {
            printf("fail ini %ld\n", i);
            continue;
        }
        ack('w', i);
    }
}

// Print "held TAG PRESENT FIRST_MISSING" and "items TAG RANGES" for the
// count items of tag, item i being present when present(i) says so.
template <typename Present>
void print_held(const char *tag, long count, Present present)
{
    long found_count = 0, first_missing = count, range_start = -1;
    std::string ranges;
    for (long i = 0; i <= count; ++i) {
        if (i < count && present(i)) {
            ++found_count;
            if (range_start < 0)
                range_start = i;
            continue;
        }
        if (i < count && first_missing == count)
            first_missing = i;
        if (range_start >= 0) {
            ranges += (ranges.empty() ? "" : ",") + std::to_string(range_start) + "-" + std::to_string(i - 1);
            range_start = -1;
        }
    }
    printf("held %s %ld %ld\nitems %s %s\n", tag, found_count, first_missing, tag,
           ranges.empty() ? "-" : ranges.c_str());
}

// As held_values, for the entries that scribble writes.
void scribbled(char **tags, int tag_count, long count)
{
    char name[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE], got[TEXT_BUFFER_SIZE];
    for (int t = 0; t < tag_count; ++t) {
        print_held(tags[t], count, [&](long i) {
            snprintf(name, sizeof name, "%s %ld", tags[t], i);
            snprintf(text, sizeof text, "%s %ld new", tags[t], i);
            GetPrivateProfileStringA(SCRIBBLE_SECTION, name, MISSING, got, sizeof got, SHARED_FILE);
            return strcmp(got, text) == 0;
        });
    }
}

// Check the values that hammer sets for each of tags[0..tag_count).
void held_values(char **tags, int tag_count, long count)
{
    HKEY handle = nullptr;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, SHARED_KEY_PATH, &handle);
    if (status != ERROR_SUCCESS) {
        printf("fail reg -1 %ld\n", static_cast<long>(status));
        return;
    }
    char name[TEXT_BUFFER_SIZE], got[TEXT_BUFFER_SIZE];
    for (int t = 0; t < tag_count; ++t) {
        print_held(tags[t], count, [&](long i) {
            snprintf(name, sizeof name, "%s %ld", tags[t], i);
            DWORD size = sizeof got;
            LONG queried = RegQueryValueExA(handle, name, nullptr, nullptr, reinterpret_cast<BYTE *>(got), &size);
            size_t length = strlen(name);
            return queried == ERROR_SUCCESS && size == length + 1 && memcmp(got, name, length) == 0;
        });
    }
    RegCloseKey(handle);
}

// The queries of "queries": COUNT of them over the values "TAG 0" .. "TAG 49".
void queries(const char *tag, long count)
{
    HKEY handle = nullptr;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, SHARED_KEY_PATH, &handle);
    if (status != ERROR_SUCCESS) {
        printf("fail query -1 %ld\n", static_cast<long>(status));
        return;
    }
    char name[TEXT_BUFFER_SIZE], got[TEXT_BUFFER_SIZE];
    for (long i = 0; i < count; ++i) {
        snprintf(name, sizeof name, "%s %ld", tag, i % 50);
        DWORD size = sizeof got;
        status = RegQueryValueExA(handle, name, nullptr, nullptr, reinterpret_cast<BYTE *>(got), &size);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            printf("fail query %ld %ld\n", i, static_cast<long>(status));
            continue;
        }
        ack('q');
    }
    RegCloseKey(handle);
}

// Acknowledge the end of the work, then wait until the reading end of the
// acknowledgement pipe is closed (poll reports that as an error on the
// writing end).
void hold()
{
    if (!ack_open)
        return;
    ack('e');
    struct pollfd end = {3, 0, 0};
    while (poll(&end, 1, -1) < 0 && errno == EINTR) {
    }
}

// Check the entries that "own" writes for each of tags[0..tag_count).
void count_own(char **tags, int tag_count, long count)
{
    HKEY handle = nullptr;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, SHARED_KEY_PATH, &handle) != ERROR_SUCCESS)
        handle = nullptr;
    long held_ini = 0, held_reg = 0;
    char name[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE], got[TEXT_BUFFER_SIZE];
    for (int t = 0; t < tag_count; ++t) {
        for (long i = 0; i < count; ++i) {
            snprintf(name, sizeof name, "%s %ld", tags[t], i);
            snprintf(text, sizeof text, "%s text %ld", tags[t], i);
            GetPrivateProfileStringA(i % 2 ? "b" : "a", name, MISSING, got, sizeof got, SHARED_FILE);
            if (strcmp(got, text) == 0)
                ++held_ini;
            else
                printf("missing ini %s %ld\n", tags[t], i);
            DWORD size = sizeof got;
            LONG status = handle ? RegQueryValueExA(handle, name, nullptr, nullptr, reinterpret_cast<BYTE *>(got),
                                                    &size)
                                 : ERROR_INVALID_HANDLE;
            if (status == ERROR_SUCCESS && size == strlen(text) + 1 && memcmp(got, text, size) == 0)
                ++held_reg;
            else
                printf("missing reg %s %ld\n", tags[t], i);
        }
    }
    printf("held %ld %ld\n", held_ini, held_reg);
    if (handle)
        RegCloseKey(handle);
}

// Set the fault plan that text ("KIND:N") names. Returns false when text
// names none.
bool set_fault(const char *text)
{
    compat::os::FaultPlan plan;
    const char *colon = strchr(text, ':');
    char *end = nullptr;
    plan.fail_at = colon ? strtol(colon + 1, &end, 10) : 0;
    if (!colon || end == colon + 1 || *end != '\0' || plan.fail_at <= 0)
        return false;
    std::string kind(text, static_cast<size_t>(colon - text));
    if (kind == "alloc") {
        set_alloc_fault(plan.fail_at);
        return true;
    }
    if (kind == "kill") {
        plan.action = compat::os::FaultAction::kill;
    } else if (kind == "killmap") {
        plan.action = compat::os::FaultAction::kill;
        plan.kinds = compat::os::call_bit(compat::os::Call::map);
    } else if (kind == "tear") {
        plan.action = compat::os::FaultAction::tear;
    } else if (kind == "eio") {
        plan.error = EIO;
    } else if (kind == "enospc") {
        plan.error = ENOSPC;
    } else {
        return false;
    }
    compat::os::set_fault_plan(plan);
    return true;
}

// argument as a count of items: a whole number from 0 to ITEM_COUNT * 100, or -1.
long parse_count(const char *argument)
{
    char *end = nullptr;
    long value = strtol(argument, &end, 10);
    return end != argument && *end == '\0' && value >= 0 && value <= ITEM_COUNT * 100 ? value : -1;
}

// argument as a number of bytes: a whole number from 0 up, or -1.
long long parse_bytes(const char *argument)
{
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(argument, &end, 10);
    return end != argument && *end == '\0' && errno == 0 && value >= 0 ? value : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    ack_open = fcntl(3, F_GETFD) >= 0;
    bool held = false, count = false;
    while (argc > 1 && strncmp(argv[1], "--", 2) == 0) {
        if (strcmp(argv[1], "--hold") == 0) {
            held = true;
        } else if (strcmp(argv[1], "--count") == 0) {
            count = true;
            compat::os::set_fault_plan(compat::os::FaultPlan());
            set_alloc_fault(0);
        } else if (strcmp(argv[1], "--check-space") == 0) {
            check_space = true;
        } else if (strcmp(argv[1], "--growth-step") == 0 && argc > 2 && parse_count(argv[2]) > 0) {
            compat::registry::set_growth_step(static_cast<size_t>(parse_count(argv[2])));
            --argc;
            ++argv;
        } else if (strcmp(argv[1], "--limit-after-open") == 0 && argc > 2 && parse_bytes(argv[2]) >= 0) {
            limit_after_open = parse_bytes(argv[2]);
            --argc;
            ++argv;
        } else if (strcmp(argv[1], "--start-file") == 0 && argc > 2) {
            start_file = argv[2];
            --argc;
            ++argv;
        } else if (strcmp(argv[1], "--fault") == 0 && argc > 2 && set_fault(argv[2])) {
            --argc;
            ++argv;
        } else {
            break;
        }
        --argc;
        ++argv;
    }
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "run" && argc <= 3) {
        long count = argc == 3 ? parse_count(argv[2]) : ITEM_COUNT;
        if (count < 0)
            return 2;
        profile_pass(count);
        registry_pass(count);
        if (held)
            hold();
    } else if (command == "stale" && argc <= 3) {
        long count = argc == 3 ? parse_count(argv[2]) : ITEM_COUNT;
        if (count < 0)
            return 2;
        stale(count);
    } else if (command == "open" && argc <= 3) {
        long count = argc == 3 ? parse_count(argv[2]) : 0;
        if (count < 0)
            return 2;
        open_key(count, held);
    } else if (command == "watch" && argc == 3) {
        watch(argv[2]);
    } else if (command == "poke" && argc == 2) {
        poke();
    } else if (command == "large" && argc == 3 && parse_bytes(argv[2]) >= 0) {
        large(parse_bytes(argv[2]));
    } else if (command == "dump" && argc == 2) {
        dump(true);
    } else if (command == "dump" && argc == 3 && strcmp(argv[2], "registry") == 0) {
        dump(false);
    } else if (command == "own" && argc == 4 && parse_count(argv[3]) >= 0) {
        own(argv[2], parse_count(argv[3]));
    } else if (command == "hammer" && argc == 4 && parse_count(argv[3]) >= 0) {
        hammer(argv[2], parse_count(argv[3]));
        if (held)
            hold();
    } else if (command == "queries" && argc == 4 && parse_count(argv[3]) >= 0) {
        queries(argv[2], parse_count(argv[3]));
    } else if (command == "threads" && argc == 4 && parse_count(argv[3]) >= 0) {
        threads(argv[2], parse_count(argv[3]));
    } else if (command == "scribble" && argc == 4 && parse_count(argv[3]) >= 0) {
        scribble(argv[2], parse_count(argv[3]));
        if (held)
            hold();
    } else if (command == "scribbled" && argc >= 4 && parse_count(argv[argc - 1]) >= 0) {
        scribbled(argv + 2, argc - 3, parse_count(argv[argc - 1]));
    } else if (command == "count" && argc >= 4 && parse_count(argv[argc - 1]) >= 0) {
        count_own(argv + 2, argc - 3, parse_count(argv[argc - 1]));
    } else if (command == "held" && argc >= 4 && parse_count(argv[argc - 1]) >= 0) {
        held_values(argv + 2, argc - 3, parse_count(argv[argc - 1]));
    } else {
        fprintf(stderr,
                "usage: inireg-probe [--hold] [--count] [--fault KIND:N] [--growth-step BYTES] [--check-space]"
                " [--limit-after-open BYTES] [--start-file FILE]"
                " run [COUNT] | open [COUNT] | stale [COUNT] | dump [registry] | watch FILE | poke | large BYTES |"
                " own TAG COUNT |"
                " hammer TAG COUNT | queries TAG COUNT | scribble TAG COUNT | count TAG... COUNT | held TAG... COUNT |"
                " scribbled TAG... COUNT\n");
        return 2;
    }
    fflush(stdout);
    if (count)
        fprintf(stderr, "calls %ld allocations %ld\n", compat::os::counted_calls(), counted_allocations());
    return 0;
}
