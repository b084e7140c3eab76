// The behaviours of the six calls that inireg relies on, and the stand-in's
// rules for them, as one suite compiled twice: natively against the stand-in
// (win32compat) and for Windows against the platform's own calls, run under
// Wine. The same cases pass on both. Where the stand-in differs on purpose,
// the case takes both expectations from INTENDED_DIFFERENCES below, which
// says why; every other difference is a fault in the stand-in.
//
// Each case uses its own profile file, c:\windows\conformance-<case>.ini, and
// its own key, HKEY_LOCAL_MACHINE\Software\inireg-conformance\<case>; a case
// that names files from the current folder makes that folder in a folder of
// its own, c:\conformance-<case>, and removes it first and last; a case on
// the other roots names what it makes elsewhere inireg-conformance-<case>
// (OwnKeys). Natively each case runs in a fresh temporary prefix; under
// Windows the fixture removes the case's file and key first, and OwnKeys the
// rest, first and after. File contents are read and
// written through the C runtime: natively under $INIREG_PREFIX/drive_c, on
// Windows through the same Windows path.
#include <windows.h>

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <ftw.h>
#include <unistd.h>

#include "files.h"
#include "process.h"
#endif
// By its path: the test support's folder is not on the Windows build's
// include path, whose own <process.h> it would hide.
#include "../support/utf16_file.h"

namespace {

#ifdef _WIN32
// A constant rather than a macro, so that intended() and RUN_ON_STANDIN_ONLY choose at run time
// and both expectations of a difference are compiled in both builds: a typing error in the other
// side's expectation shows in either.
const bool ON_PLATFORM = true;
#else
const bool ON_PLATFORM = false;
#endif

// ---- Where the stand-in differs from the platform on purpose ----

enum Difference {
    // Each enumerator has one row in INTENDED_DIFFERENCES. why() finds the row by its value, so
    // the two lists need not be in the same order, but a new enumerator needs a new row or its
    // checks report no reason.
    KEEPS_FOREIGN_CONTENT,
    REFUSES_STRUCTURE_CHARACTERS,
    CHECKS_RESULT_POINTER,
    CHECKS_DATA_POINTER,
    CHECKS_RESERVED,
    BOUNDS_KEY_DEPTH,
    LIMITS_VALUE_NAMES,
    TRIMS_WRITTEN_NAMES,
    LISTS_EACH_NAME_ONCE,
    LISTS_NO_EMPTY_NAME,
    LISTS_AN_EMPTY_SECTION,
    NO_LOOKALIKE_CHARACTERS,
    DELETES_EVERY_COPY,
    NEW_KEY_AFTER_LAST_ENTRY,
    WRITES_LONG_TEXTS,
    LISTS_END_IN_TWO_NULS,
    ONE_MARK_PER_BROKEN_START,
    CLEARS_THE_LAST_ERROR,
    MISSING_DRIVE_IS_NO_FILE,
    MERGES_THE_USERS_CLASSES,
};

// Ties a difference to the text that a failing check or a skipped case prints about it.
struct IntendedDifference {
    Difference id;
    const char *why;
};

const IntendedDifference INTENDED_DIFFERENCES[] = {
    {KEEPS_FOREIGN_CONTENT,
     "WritePrivateProfileStringA: the stand-in keeps every byte of the file outside the entry "
     "it writes (comments, blank lines, spacing around names and '=', LF or CR line ends, a "
     "missing final line end, bytes of a UTF-8 file that are no character), so that a file a "
     "person edited stays as they wrote it, and a new line ends as the file's lines do. The "
     "platform rewrites the whole file from what it parsed: blank lines go, spacing is dropped, "
     "every line ends in CRLF and each byte of a UTF-8 file that is no character becomes U+FFFD."},
    {REFUSES_STRUCTURE_CHARACTERS,
     "WritePrivateProfileStringA: the stand-in refuses a key holding '=' or a line break or "
     "starting with '[' or ';', and a text holding a line break, and leaves the file "
     "untouched; it refuses a deletion of such a key too. The platform writes them raw, and the "
     "file then holds another key, a comment, another section or a stray line; a key starting "
     "with ';' it writes into, or deletes, the comment line that it reads that key from."},
    {CHECKS_RESULT_POINTER,
     "RegCreateKeyA with a NULL result pointer: the stand-in refuses it with "
     "ERROR_INVALID_PARAMETER; the platform writes through the pointer and the process "
     "crashes, so the case runs on the stand-in only."},
    {CHECKS_DATA_POINTER,
     "RegSetValueExA with NULL data and a size above 0 for a REG_SZ, REG_EXPAND_SZ or "
     "REG_MULTI_SZ: the stand-in refuses it with ERROR_NOACCESS, as the platform (Wine) does "
     "for every other type; for these three the platform reads through the pointer and the "
     "process crashes, so those rows run on the stand-in only."},
    {CHECKS_RESERVED,
     "RegSetValueExA with reserved not 0: the stand-in refuses it with ERROR_INVALID_PARAMETER "
     "and keeps the value, as the parameter must be 0; the platform ignores it and writes."},
    {BOUNDS_KEY_DEPTH,
     "RegCreateKeyA making a key more than 512 levels below its root: the stand-in refuses it "
     "with ERROR_INVALID_PARAMETER, as the platform's documentation bounds the registry tree at "
     "512 levels; Wine makes it (600 levels were tried)."},
    {LIMITS_VALUE_NAMES,
     "RegSetValueExA with a value name longer than 255 bytes: the stand-in refuses it with "
     "ERROR_INVALID_PARAMETER, as its store indexes names of at most 255 bytes; the platform "
     "takes value names of up to 16,383 characters."},
    {TRIMS_WRITTEN_NAMES,
     "WritePrivateProfileStringA with white space after a section or key name: the stand-in "
     "writes the names as they are read back, without it; the platform keeps it until a later "
     "write rewrites the file. Both read the entry back under the trimmed names."},
    {LISTS_EACH_NAME_ONCE,
     "GetPrivateProfileStringA listing the names of sections (section NULL) or keys (key NULL): "
     "the stand-in lists each name once, as only the first of a name is ever read or written; "
     "the platform lists every section header and every key line of the section."},
    {LISTS_NO_EMPTY_NAME,
     "GetPrivateProfileStringA listing the keys of a section that has a key with an empty name "
     "(\"=text\"): the stand-in leaves it out, as a caller walking the list stops at the first "
     "empty name and would miss the keys after it; the platform lists it."},
    {LISTS_AN_EMPTY_SECTION,
     "GetPrivateProfileStringA listing the keys of a section that holds none (or of section \"\" "
     "with no keys above the first header): the stand-in gives an empty list, as the section is "
     "there; the platform gives the default, as for a missing section."},
    {NO_LOOKALIKE_CHARACTERS,
     "GetPrivateProfileStringA on a UTF-16 or UTF-8 file: the stand-in reads a character that "
     "Windows-1252 has no form for as '?', as iconv's code page gives no other; the platform "
     "(Wine) puts a look-alike letter for some of them ('A' for U+0100, 'O' for U+03A9). A '?' "
     "shows that the character is lost, where a look-alike changes the text unseen and, written "
     "back, puts another character in the file."},
    {DELETES_EVERY_COPY,
     "WritePrivateProfileStringA deleting a key (text NULL) or a section (key NULL) that the "
     "file holds twice: the stand-in removes every copy, so that the deleted entry reads as "
     "missing; the platform removes the first, and the second then comes to be read."},
    {NEW_KEY_AFTER_LAST_ENTRY,
     "WritePrivateProfileStringA adding a key to a section that ends in lines that are no entry "
     "(comments, or foreign lines: any other line without '='): the stand-in puts it just after "
     "the section's last entry, so that comments about the next section stay just above it; the "
     "platform puts it after them."},
    {WRITES_LONG_TEXTS,
     "WritePrivateProfileStringA with a text of 32,767 characters or more: the stand-in writes "
     "it whole, and both read it back whole. The platform (Wine 8) returns TRUE but keeps only the "
     "text's length modulo 65,536: below 32,767 it writes that many of its first characters "
     "(65,546 give 10, 70,000 give 4,464); from 32,767 on it writes no part of the text, and what "
     "it leaves changes with the program's memory (a few bytes that are not the text's, an empty "
     "text, no file at all, or the key's line gone), so those lengths run on the stand-in only; "
     "no crash was seen."},
    {LISTS_END_IN_TWO_NULS,
     "GetPrivateProfileStringA listing names into a buffer too small for the whole list, or one "
     "that the list fills exactly: both return size - 2, as Windows does; the stand-in ends the "
     "list in two NULs at the end of the buffer, as the platform's documentation says, where Wine "
     "leaves one NUL and the last byte untouched, and gives the default for a list of keys into "
     "a buffer of 2."},
    {ONE_MARK_PER_BROKEN_START,
     "GetPrivateProfileStringA on a UTF-8 file holding bytes that are no character: the stand-in "
     "reads each longest start of a character that breaks off, and each byte that starts none, as "
     "one '?', as Unicode recommends (an encoded surrogate ED A0 80 gives three, F4 90 80 80 four); "
     "the platform (Wine) joins some of them (two and three). Either way the character is lost."},
    {CLEARS_THE_LAST_ERROR,
     "GetLastError after a profile call that succeeded: the stand-in sets 0, so that a caller "
     "can tell a missing file (ERROR_FILE_NOT_FOUND) from a missing key by the code; the "
     "platform (Wine) leaves the code of a call made inside it after some (ERROR_INVALID_PARAMETER "
     "after a write that changes the file), and 0 after the others."},
    {MISSING_DRIVE_IS_NO_FILE,
     "The profile calls on file name \"d:\" (a drive that is not there, with no path): the "
     "stand-in sets ERROR_FILE_NOT_FOUND, as for every file on a missing drive, as the platform's "
     "documentation gives that code for a file that cannot be found; Wine sets "
     "ERROR_PATH_NOT_FOUND for this name alone (\"d:\\f.ini\" gets ERROR_FILE_NOT_FOUND there too)."},
    {MERGES_THE_USERS_CLASSES,
     "HKEY_CLASSES_ROOT where HKEY_CURRENT_USER\\Software\\Classes has keys: the stand-in merges them over "
     "HKEY_LOCAL_MACHINE\\Software\\Classes, as the platform's documentation describes the view: a value "
     "or key that the user's key has is the user's, a key that only the user's classes have opens through "
     "HKEY_CLASSES_ROOT, and a value set through it goes to the user's key when there is one (at the "
     "view's root too, once the user's classes key is there). Wine 8 shows the machine's classes alone: "
     "it reads and writes HKEY_LOCAL_MACHINE\\Software\\Classes only, and makes a key there for one that "
     "only the user's classes have."},
};

// The reason given for difference id.
const char *why(Difference id)
{
    // Runs when a check on a difference fails or a case is skipped: gtest evaluates what is
    // streamed into a check on failure alone, so a plain search through the table costs a passing
    // run nothing.
    for (const IntendedDifference &entry : INTENDED_DIFFERENCES)
        if (entry.id == id)
            return entry.why;
    // Reached for an enumerator without a row. The check that asked still reports its failure,
    // with this text in the reason's place.
    return "(no reason recorded)";
}

// The expectation that holds here: the stand-in's natively, the platform's on Windows.
template <typename T>
T intended(Difference, const T &standin, const T &platform)
{
    // The Difference argument plays no part in the choice; it makes every caller name the
    // difference it relies on. Both expectations must have the one type T, which is why callers
    // wrap literals in std::string or cast a code to DWORD: two literals of different lengths
    // would not match.
    return ON_PLATFORM ? platform : standin;
}

// Check actual against the side's expectation of an intended difference.
#define EXPECT_AS_INTENDED(difference, actual, standin, platform) \
    EXPECT_EQ(intended(difference, standin, platform), actual) << "intended difference: " << why(difference)

// End a case that cannot run on the platform, saying why.
#define RUN_ON_STANDIN_ONLY(difference)          \
    do {                                         \
        if (ON_PLATFORM)                         \
            GTEST_SKIP() << why(difference);     \
    } while (0)

// ---- Files, through the C runtime ----

// The path through which this process reaches Windows path win_path, which
// starts "c:\": natively the file under the stand-in's drive C.
std::string host_path(const std::string &win_path)
{
#ifdef _WIN32
    return win_path;
#else
    const char *prefix = getenv("INIREG_PREFIX");
    // substr(3) drops "c:\", so c:\windows\f.ini becomes $INIREG_PREFIX/drive_c/windows/f.ini once
    // the loop below has turned the separators. A path of fewer than 3 characters makes substr
    // throw. Names keep their case, so a case must spell them as they are on disk. An unset
    // variable counts as "", since a std::string cannot be made from NULL.
    std::string path = std::string(prefix ? prefix : "") + "/drive_c/" + win_path.substr(3);
    for (char &c : path)
        if (c == '\\')
            c = '/';
    return path;
#endif
}

// The whole file at Windows path win_path, or "<missing>" when it cannot be opened.
std::string file_bytes(const std::string &win_path)
{
    // Binary mode matters: in text mode the Windows C runtime would turn CRLF into LF, and the
    // cases compare line ends byte for byte. A folder or a file that may not be read gives
    // "<missing>" as well if fopen refuses it.
    FILE *file = fopen(host_path(win_path).c_str(), "rb");
    if (!file)
        return "<missing>";
    std::string bytes;
    char chunk[4096];
    size_t got;
    // A short read is not the end, only a read of nothing is. Appending by count keeps NUL bytes,
    // which the UTF-16 cases and those on NULs in names need.
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.append(chunk, got);
    fclose(file);
    return bytes;
}

// Replace the file at Windows path win_path with bytes; fails the case on error.
void put_file(const std::string &win_path, const std::string &bytes)
{
    FILE *file = fopen(host_path(win_path).c_str(), "wb");
    // A fatal check leaves this function alone, not the case that called it: the case is marked as
    // failed and runs on without the new file, so the checks that follow may fail in its wake.
    ASSERT_NE(file, nullptr) << win_path;
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    // The close is checked too, as the C runtime may hold the bytes back until then and a full
    // disk would show here first.
    EXPECT_EQ(fclose(file), 0);
}

// True when something exists at Windows path win_path.
bool exists(const std::string &win_path)
{
    struct stat info;
    // Follows the file system's own answer, so files and folders both count. An error of another
    // kind, such as a folder on the way that may not be searched, reads as "not there".
    return stat(host_path(win_path).c_str(), &info) == 0;
}

// Make the folder at Windows path win_path, which starts "c:\"; fails the
// case on error.
void make_folder(const std::string &win_path)
{
#ifdef _WIN32
    // Both this call and mkdir below fail when the folder exists already and make one level only.
    // A case must therefore clear away what an earlier run left and make a parent before its
    // child.
    ASSERT_NE(CreateDirectoryA(win_path.c_str(), nullptr), 0) << win_path;
#else
    ASSERT_EQ(mkdir(host_path(win_path).c_str(), 0755), 0) << win_path;
#endif
}

// Remove the empty folder at Windows path win_path, if it is there.
void remove_folder(const std::string &win_path)
{
#ifdef _WIN32
    // The result is not looked at: a folder that is missing is the usual case, and one that still
    // holds something stays. So the files and the folders inside must be removed first.
    RemoveDirectoryA(win_path.c_str());
#else
    rmdir(host_path(win_path).c_str());
#endif
}

// While it exists, the process's current folder is the folder at Windows
// path win_path, which starts "c:\": natively the folder under the
// stand-in's drive C. The current folder from before comes back when it goes.
class InFolder {
public:
    // The current folder belongs to the whole process, so no other thread may count on it
    // meanwhile, and two of these objects must end in the reverse order of their making. Checks
    // here are EXPECT, as gtest's fatal ones return from a function and cannot stand in a
    // constructor or destructor.
    explicit InFolder(const std::string &win_path)
    {
#ifdef _WIN32
        char before[MAX_PATH];
        // When the buffer is too small, the call returns the size it needs rather than 0. So got
        // is checked against both ends: 0 is a failure, and a value of MAX_PATH or more means that
        // before was not filled.
        DWORD got = GetCurrentDirectoryA(sizeof before, before);
        EXPECT_TRUE(got > 0 && got < sizeof before);
        before_ = before;
        EXPECT_NE(SetCurrentDirectoryA(win_path.c_str()), 0) << win_path;
#else
        // Given NULL and size 0, the C library allocates a buffer as long as the path needs; it
        // belongs to the caller, hence the free once before_ has its copy.
        char *before = getcwd(nullptr, 0);
        EXPECT_NE(before, nullptr);
        // With "/" in its place the destructor still has a folder that exists to go to, even
        // though the failure has been reported already.
        before_ = before ? before : "/";
        free(before);
        EXPECT_EQ(chdir(host_path(win_path).c_str()), 0) << win_path;
#endif
    }
    // Has to run before the case removes the folder, so the object belongs in a block that closes
    // ahead of the clean-up. If the constructor's change failed, this goes to the folder that is
    // current already.
    ~InFolder()
    {
#ifdef _WIN32
        EXPECT_NE(SetCurrentDirectoryA(before_.c_str()), 0) << before_;
#else
        EXPECT_EQ(chdir(before_.c_str()), 0) << before_;
#endif
    }
    // Not copyable: a copy's destructor would change the folder back while the first object still
    // counts on it.
    InFolder(const InFolder &) = delete;
    InFolder &operator=(const InFolder &) = delete;

private:
    std::string before_;
};

// ---- The fixture ----

class Conformance : public ::testing::Test {
protected:
    // Gives the case its own file and key, named after it, so that cases sharing one Windows
    // prefix cannot see each other's entries. gtest calls this before the body of each case, on a
    // new fixture object, so nothing set here carries over.
    void SetUp() override
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ini = "c:\\windows\\conformance-" + name + ".ini";
        key_path = "Software\\inireg-conformance\\" + name;
#ifdef _WIN32
        // Start from no file and no key, as a fresh prefix does natively.
        remove(ini.c_str());
        // Not finding the key is the normal result of a first run, so it passes. Anything else
        // means that old values may still be there, and the fatal check then keeps the case's body
        // from running on them.
        LONG deleted = RegDeleteTreeA(HKEY_LOCAL_MACHINE, key_path.c_str());
        ASSERT_TRUE(deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) << deleted;
#else
        // A Windows system has c:\windows; the stand-in makes it with a new prefix.
        ASSERT_EQ(mkdir((prefix_.path() + "/drive_c").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((prefix_.path() + "/drive_c/windows").c_str(), 0755), 0);
#endif
    }

    // Closes the handles from open_key that the case did not close itself. gtest calls this before
    // the fixture's members are destroyed, so natively the handles go while prefix_ is still
    // there.
    void TearDown() override
    {
        for (HKEY handle : open_)
            RegCloseKey(handle);
    }

    // Write through the call; true when it reports success.
    bool write(const char *section, const char *key, const char *text)
    {
        // NULL arguments go through as they are: a NULL key deletes the section, a NULL text
        // deletes the key. A case that needs another file name calls WritePrivateProfileStringA
        // itself.
        return WritePrivateProfileStringA(section, key, text, ini.c_str()) != 0;
    }

    // Read key of section with default_text through a buffer of 64 bytes.
    std::string read(const char *section, const char *key, const char *default_text = "")
    {
        // Holds texts of up to 63 characters. Cases with longer texts, other sizes or a look at
        // the returned count make the call themselves.
        char buffer[64];
        GetPrivateProfileStringA(section, key, default_text, buffer, sizeof buffer, ini.c_str());
        // strnlen stays inside the buffer even if the call left no NUL there. The string ends at
        // the first NUL, so a list of names, which has NULs between its names, cannot be read
        // through this method.
        return std::string(buffer, strnlen(buffer, sizeof buffer));
    }

    // Create or open the case's key, or path below it, under HKEY_LOCAL_MACHINE;
    // the handle is closed when the case ends. Fails the case on error.
    HKEY open_key(const std::string &path = "")
    {
        HKEY handle = nullptr;
        std::string full = path.empty() ? key_path : key_path + "\\" + path;
        LONG result = RegCreateKeyA(HKEY_LOCAL_MACHINE, full.c_str(), &handle);
        EXPECT_EQ(result, ERROR_SUCCESS) << full;
        // Only a handle that was really given goes on the list, so TearDown closes each once and
        // never a NULL. After a failure the case runs on with what the call left in handle.
        if (result == ERROR_SUCCESS)
            open_.push_back(handle);
        return handle;
    }

    // Close handle now rather than when the case ends.
    LONG close_key(HKEY handle)
    {
        // Taken off the list before it is closed, since TearDown would otherwise close the same
        // number again, when it might stand for another key. A handle that is not on the list, one
        // from a direct RegCreateKeyA call for instance, is just closed.
        for (size_t i = 0; i < open_.size(); ++i) {
            if (open_[i] == handle) {
                open_.erase(open_.begin() + static_cast<long>(i));
                break;
            }
        }
        return RegCloseKey(handle);
    }

    // Store bytes as value name of type under handle.
    static LONG set(HKEY handle, const char *name, DWORD type, const std::string &bytes)
    {
        // The size leaves out the NUL that std::string keeps behind its bytes, but RegSetValueExA
        // finds it there. So a REG_SZ given as "hello" is set with size 5 and reads back with size
        // 6, while binary data reads back with the size given. Cases that need another byte after
        // the data call RegSetValueExA directly.
        return RegSetValueExA(handle, name, 0, type, reinterpret_cast<const BYTE *>(bytes.data()),
                              static_cast<DWORD>(bytes.size()));
    }

    std::string ini;
    std::string key_path;

private:
#ifndef _WIN32
    TempPrefix prefix_;
#endif
    std::vector<HKEY> open_;
};

// What one RegQueryValueExA call gave back.
struct Query {
    LONG result;
    DWORD type;
    // Goes in as the room offered and comes back as the call leaves it, which after
    // ERROR_MORE_DATA can be above the length of data.
    DWORD size;
    std::string data;  // the whole buffer afterwards; unused bytes hold 'x'
};

// Query value name of handle through a buffer of buffer_size bytes, filled
// with 'x' first; with null_data, pass no buffer and size buffer_size.
Query query(HKEY handle, const char *name, DWORD buffer_size, bool null_data = false)
{
    // With every byte 'x' beforehand, a byte that the call wrote, or failed to leave alone, can be
    // told in data.
    std::string buffer(buffer_size, 'x');
    // 12345 is no type that any case stores, so a type that the call does not set shows in the
    // result instead of passing for REG_NONE, which is 0.
    Query out{-1, 12345, buffer_size, ""};
    out.result = RegQueryValueExA(handle, name, nullptr, &out.type,
                                  null_data ? nullptr : reinterpret_cast<BYTE *>(&buffer[0]), &out.size);
    out.data = null_data ? "" : buffer;
    return out;
}

// ---- Profile files ----

TEST_F(Conformance, NewFileAndNewKey)
{
    // Without this, a file left over from before could already hold the bytes expected below and
    // the write would prove nothing.
    ASSERT_FALSE(exists(ini));
    ASSERT_TRUE(write("sec", "key", "text"));
    // The whole file is compared, not just the entry, so a byte-order mark, a blank line or a
    // missing last CRLF fails the case as well.
    EXPECT_EQ(file_bytes(ini), "[sec]\r\nkey=text\r\n");
    EXPECT_EQ(read("sec", "key"), "text");
}

TEST_F(Conformance, NewKeysAndSectionsGoAtTheEnd)
{
    ASSERT_TRUE(write("sec", "key", "a"));
    ASSERT_TRUE(write("sec", "k2", "b"));
    ASSERT_TRUE(write("other", "k", "c"));
    // By now sec is followed by another section, so the end of sec and the end of the file are two
    // places: k3 has to go in behind k2 and above [other].
    ASSERT_TRUE(write("sec", "k3", "d"));
    EXPECT_EQ(file_bytes(ini), "[sec]\r\nkey=a\r\nk2=b\r\nk3=d\r\n[other]\r\nk=c\r\n");
}

TEST_F(Conformance, ReplaceKeepsTheKeysPlace)
{
    ASSERT_TRUE(write("s", "k1", "a"));
    ASSERT_TRUE(write("s", "k2", "b"));
    // The new text is longer than the one it replaces, so everything behind k1 has to move along;
    // k2 in the expected bytes shows that none of it was overwritten.
    ASSERT_TRUE(write("s", "k1", "longer text"));
    EXPECT_EQ(file_bytes(ini), "[s]\r\nk1=longer text\r\nk2=b\r\n");
    EXPECT_EQ(read("s", "k1"), "longer text");
    // An empty text is not a deletion. The line stays as "k1=", whereas a NULL text would take it
    // out.
    ASSERT_TRUE(write("s", "k1", ""));
    EXPECT_EQ(file_bytes(ini), "[s]\r\nk1=\r\nk2=b\r\n");
}

TEST_F(Conformance, SameTextAgainLeavesTheFileAsItWas)
{
    ASSERT_TRUE(write("s", "k1", "a"));
    ASSERT_TRUE(write("s", "k2", "b"));
    std::string before = file_bytes(ini);
    EXPECT_TRUE(write("s", "k1", "a"));
    EXPECT_EQ(file_bytes(ini), before);
}

TEST_F(Conformance, NamesMatchWithoutRegardToCase)
{
    ASSERT_TRUE(write("Sec", "Key", "a"));
    ASSERT_TRUE(write("SEC", "KEY", "b"));
    // A replacement changes the text alone: the spelling of the first write stays in the file for
    // the section and the key, though the second write used capitals.
    EXPECT_EQ(file_bytes(ini), "[Sec]\r\nKey=b\r\n");
    EXPECT_EQ(read("sEc", "kEY"), "b");
}

TEST_F(Conformance, ReadTrimsWhiteSpaceAndOnePairOfQuotes)
{
    struct Case {
        const char *line;
        const char *key;
        const char *expected;
    };
    // The white space goes first, then one pair of equal quotes. So k6 loses its outer spaces and
    // quotes but keeps the spaces inside, and k12 loses the single quotes and keeps the double
    // ones. k9 is one quote, which makes no pair, and k11 does not end in a quote, so both stay as
    // they are. k13 shows that the first '=' ends the name.
    const Case cases[] = {
        {"k1=  spaced  ", "k1", "spaced"},
        {"  k2  =  v  ", "k2", "v"},
        {"k3=\ttab\t", "k3", "tab"},
        {"k4=\"double\"", "k4", "double"},
        {"k5='single'", "k5", "single"},
        {"k6=  \"  inner  \"  ", "k6", "  inner  "},
        {"k7=\"mismatched'", "k7", "\"mismatched'"},
        {"k8=\"open", "k8", "\"open"},
        {"k9=\"", "k9", "\""},
        {"k10=\"\"", "k10", ""},
        {"k11=\"a\" b", "k11", "\"a\" b"},
        {"k12='\"both\"'", "k12", "\"both\""},
        {"k13=a=b", "k13", "a=b"},
        {"K14 = Upper", "k14", "Upper"},
    };
    std::string file = "[s]\r\n";
    for (const Case &c : cases)
        file += std::string(c.line) + "\r\n";
    // All lines go into one file and one section, so each row also shows that the odd quotes of
    // the lines above it do not run on into the next line.
    put_file(ini, file);
    for (const Case &c : cases)
        EXPECT_EQ(read("s", c.key, "default"), c.expected) << c.line;
}

TEST_F(Conformance, WhiteSpaceAroundWrittenNamesAndText)
{
    // The leading spaces of the text are dropped when it is written, while its trailing ones go
    // into the file. It is the read below that trims those, so the entry comes back as "padded" on
    // both sides.
    ASSERT_TRUE(write("  s  ", "  k  ", "  padded  "));
    // Both drop the white space before each; the stand-in drops the names'
    // trailing white space too.
    EXPECT_AS_INTENDED(TRIMS_WRITTEN_NAMES, file_bytes(ini), std::string("[s]\r\nk=padded  \r\n"),
                       std::string("[s  ]\r\nk  =padded  \r\n"));
    EXPECT_EQ(read("s", "k"), "padded");
    EXPECT_EQ(read(" s ", " k "), "padded");
}

TEST_F(Conformance, EmptyTextGivesZeroNotTheDefault)
{
    put_file(ini, "[s]\r\nk=\r\n");
    char buffer[16];
    memset(buffer, 'x', sizeof buffer);
    // 0 is the length of the text found. Had the key counted as missing, the result would be 7,
    // the length of "default".
    EXPECT_EQ(GetPrivateProfileStringA("s", "k", "default", buffer, sizeof buffer, ini.c_str()), 0u);
    EXPECT_EQ(buffer[0], '\0');
}

TEST_F(Conformance, ReadTruncatesToSizeMinusOne)
{
    put_file(ini, "[s]\r\nk=abcdef\r\n");
    struct Case {
        DWORD size;
        const char *expected;
    };
    // One byte of the size goes to the NUL: for the six characters of "abcdef", size 6 still gives
    // "abcde" and 7 is the first that holds the text whole.
    const Case cases[] = {{1, ""}, {2, "a"}, {4, "abc"}, {6, "abcde"}, {7, "abcdef"}, {32, "abcdef"}};
    for (const Case &c : cases) {
        // The limit holds for a default as for a text from the file. The empty default goes with
        // the section that is there, the other with a missing one, so the second pass sees the
        // default itself being cut.
        for (const char *default_text : {"", "abcdef"}) {
            const char *section = default_text[0] ? "missing" : "s";
            char buffer[40];
            memset(buffer, 'x', sizeof buffer);
            DWORD got = GetPrivateProfileStringA(section, "k", default_text, buffer, c.size, ini.c_str());
            SCOPED_TRACE(std::string("size ") + std::to_string(c.size) + " section " + section);
            EXPECT_EQ(got, strlen(c.expected));
            EXPECT_EQ(std::string(buffer, got), c.expected);
            EXPECT_EQ(buffer[got], '\0');
            // The largest size given is 32 and the buffer has 40 bytes, so this byte is the first
            // one that the call was not offered and can be read in every row.
            EXPECT_EQ(buffer[c.size], 'x') << "wrote past the buffer";
        }
    }
}

TEST_F(Conformance, SizeZeroCopiesNothing)
{
    put_file(ini, "[s]\r\nk=abcdef\r\n");
    char buffer[8];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(GetPrivateProfileStringA("s", "k", "", buffer, 0, ini.c_str()), 0u);
    // Not even a NUL is written, as size 0 offers no byte to put it in. A caller must not take the
    // buffer for an empty string then.
    EXPECT_EQ(buffer[0], 'x');
}

TEST_F(Conformance, DefaultWhenTheKeyIsMissing)
{
    put_file(ini, "[s]\r\nk=v\r\n");
    struct Case {
        const char *section;
        const char *default_text;
        const char *expected;
    };
    // Only blanks at the end of a default are dropped, not tabs or line ends, and nothing goes at
    // its start. "dflt \t " loses its last blank and stops at the tab, so "dflt \t" is left. A
    // NULL default counts as "".
    const Case cases[] = {
        {"s", "", ""},
        {"s", nullptr, ""},
        {"s", "dflt", "dflt"},
        {"s", "dflt   ", "dflt"},
        {"s", "  lead", "  lead"},
        {"s", "dflt\t", "dflt\t"},
        {"s", "dflt \t ", "dflt \t"},
        {"s", "x\r\n", "x\r\n"},
        {"no such section", "dflt", "dflt"},
    };
    for (const Case &c : cases) {
        char buffer[16];
        memset(buffer, 'x', sizeof buffer);
        DWORD got = GetPrivateProfileStringA(c.section, "missing", c.default_text, buffer, sizeof buffer,
                                             ini.c_str());
        // The NULL default needs a text of its own here, as a std::string cannot be added to from
        // a NULL pointer.
        SCOPED_TRACE(std::string(c.section) + " / " + (c.default_text ? c.default_text : "NULL"));
        EXPECT_EQ(got, strlen(c.expected));
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST_F(Conformance, MissingFolderFailsAndCreatesNothing)
{
    std::string folder = "c:\\windows\\conformance-missing-folder";
    std::string file = folder + "\\file.ini";
    ASSERT_FALSE(exists(folder));
    EXPECT_EQ(WritePrivateProfileStringA("s", "k", "v", file.c_str()), 0);
    EXPECT_FALSE(exists(folder));
    char buffer[16];
    // A read that finds no folder behaves like one that finds no key: the default comes back, and
    // 4 is the length of "dflt".
    EXPECT_EQ(GetPrivateProfileStringA("s", "k", "dflt", buffer, sizeof buffer, file.c_str()), 4u);
    EXPECT_STREQ(buffer, "dflt");
}

TEST_F(Conformance, MissingFileGivesTheDefaultAndStaysMissing)
{
    char buffer[16];
    EXPECT_EQ(GetPrivateProfileStringA("s", "k", "dflt", buffer, sizeof buffer, ini.c_str()), 4u);
    EXPECT_STREQ(buffer, "dflt");
    EXPECT_FALSE(exists(ini));
}

TEST_F(Conformance, BareFileNameIsInTheWindowsFolder)
{
    // What is left is the name alone, without drive or separator. The write uses it and the check
    // below reads the full path, so they meet only if the bare name led to c:\windows.
    std::string bare = ini.substr(strlen("c:\\windows\\"));
    ASSERT_NE(WritePrivateProfileStringA("s", "k", "v", bare.c_str()), 0);
    EXPECT_EQ(file_bytes(ini), "[s]\r\nk=v\r\n");
}

TEST_F(Conformance, NamesWithAFolderPartAreInTheCurrentFolder)
{
    // The current folder is c:\conformance-<case>\here; ".." leads out of it.
    const std::string bare = ini.substr(strlen("c:\\windows\\"));
    // Drops ".ini" from the case's file name, which leaves the folder c:\conformance- followed by
    // the case's name, just below the drive's root.
    const std::string top = "c:\\" + bare.substr(0, bare.size() - strlen(".ini"));
    const std::string here = top + "\\here";
    struct Row {
        std::string name;
        std::string lands;  // the file it names; "": none, its folder missing
    };
    const Row rows[] = {
        {".\\dot.ini", here + "\\dot.ini"},
        {"./slash.ini", here + "\\slash.ini"},
        {"sub\\sub.ini", here + "\\sub\\sub.ini"},
        {"c:drive.ini", here + "\\drive.ini"},
        {"..\\up.ini", top + "\\up.ini"},
        {bare, ini},  // a bare name is in c:\windows still
        {"missing\\x.ini", ""},
    };
    // Files go before the folders that hold them and inner folders before outer ones, as
    // remove_folder takes only an empty folder. It is called at the start as well, since folders
    // left by a run that was cut off would make make_folder fail.
    auto clean = [&] {
        for (const Row &row : rows) {
            if (!row.lands.empty())
                remove(host_path(row.lands).c_str());
        }
        remove_folder(here + "\\sub");
        remove_folder(here);
        remove_folder(top);
    };
    clean();
    make_folder(top);
    make_folder(here);
    make_folder(here + "\\sub");
    {
        // The block ends the stay in this folder before clean() runs below: Windows does not
        // remove a folder that is a process's current one.
        InFolder in(here);
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            const char *name = row.name.c_str();
            SetLastError(ERROR_SUCCESS);
            // The name serves as the text too, so the contents of a file tell which row wrote it,
            // and two names that led to one file would show.
            BOOL written = WritePrivateProfileStringA("s", "k", name, name);
            char buffer[64];
            GetPrivateProfileStringA("s", "k", "D", buffer, sizeof buffer, name);
            if (row.lands.empty()) {
                EXPECT_EQ(written, 0);
                // The read has been made since the write, so this is the code that the read left:
                // a read into a missing folder says so as the write does, though it gives back the
                // default.
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
                EXPECT_STREQ(buffer, "D");
                continue;
            }
            EXPECT_NE(written, 0);
            EXPECT_EQ(file_bytes(row.lands), "[s]\r\nk=" + row.name + "\r\n");
            EXPECT_STREQ(buffer, name);
            // The last part of the path the row should reach, looked for in c:\windows. It shows
            // that a name with a folder part did not end up where bare names go. The row of the
            // bare name itself is left out of this check, as its file belongs there.
            const std::string in_windows = "c:\\windows\\" + row.lands.substr(row.lands.rfind('\\') + 1);
            if (row.lands != ini) {
                EXPECT_FALSE(exists(in_windows)) << "written in c:\\windows";
            }
        }
        EXPECT_FALSE(exists(here + "\\missing"));
    }
    clean();
}

TEST_F(Conformance, ForeignLinesDoNotBreakReading)
{
    put_file(ini,
             "\xEF\xBB\xBF[s]\n"
             "words without equals\n"
             "[unterminated\n"
             "k=v\n"
             "; k=commented\n"
             "  [  spaced  ]  \n"
             "q=1\n");
    EXPECT_EQ(read("s", "k", "D"), "v") << "a byte-order mark, a line without '=' and an unterminated header";
    // A line without '=' is no key at all, rather than a key with an empty text: the default comes
    // back, not "".
    EXPECT_EQ(read("s", "words without equals", "D"), "D");
    // A '[' without its ']' opens no section, so k, which stands below it, still belongs to s, as
    // the first read showed.
    EXPECT_EQ(read("unterminated", "k", "D"), "D");
    EXPECT_EQ(read("spaced", "q", "D"), "1");
}

TEST_F(Conformance, ReadStopsAtANulInTheFile)
{
    put_file(ini, std::string("[s]\r\nk=ab\0cd\r\nj=1\r\n", 19));
    // The length 19 had to be given above, 5 bytes for the header, 9 for k's line and 5 for j's,
    // as a std::string made from the literal alone would stop at the NUL. The cut ends k's text
    // only: the next line is read as usual.
    EXPECT_EQ(read("s", "k", "D"), "ab");
    EXPECT_EQ(read("s", "j", "D"), "1");
}

// A name of the file's, of a section or a key, ends at a NUL byte in it, as
// a text does; its white space is trimmed before that cut.
TEST_F(Conformance, ANulEndsANameInTheFile)
{
    const char bytes[] = "[se\0c]\r\nk\0x=v\r\nj=1\r\n[t]\r\nm \0x=2\r\n";
    // sizeof counts the literal's closing NUL, which is no part of the file, so one is taken off;
    // the three NULs inside the names stay.
    put_file(ini, std::string(bytes, sizeof bytes - 1));
    EXPECT_EQ(read("se", "k", "D"), "v");
    EXPECT_EQ(read("se", "j", "D"), "1");
    EXPECT_EQ(read("sec", "k", "D"), "D");
    EXPECT_EQ(read("se", "kx", "D"), "D");
    EXPECT_EQ(read("t", "m", "D"), "D") << "\"m \" is the name, which no trimmed name matches";
    char buffer[32];
    memset(buffer, 'x', sizeof buffer);
    DWORD got = GetPrivateProfileStringA(nullptr, nullptr, "D", buffer, sizeof buffer, ini.c_str());
    // The count of a list leaves out its final NUL, so got + 1 bytes take in both NULs at its end.
    // Here "se" and "t" with a NUL each count 5, and 6 bytes are compared. The other list checks
    // of this suite use the same + 1.
    EXPECT_EQ(std::string(buffer, got + 1), std::string("se\0t\0\0", 6));
    got = GetPrivateProfileStringA("se", nullptr, "D", buffer, sizeof buffer, ini.c_str());
    EXPECT_EQ(std::string(buffer, got + 1), std::string("k\0j\0\0", 5));
    got = GetPrivateProfileStringA("t", nullptr, "D", buffer, sizeof buffer, ini.c_str());
    EXPECT_EQ(std::string(buffer, got + 1), std::string("m \0\0", 4));

    // Written through the name it is read by. The platform rewrites the
    // file from what it read; the stand-in changes the text alone.
    ASSERT_TRUE(write("se", "k", "w"));
    EXPECT_EQ(read("se", "k", "D"), "w");
    std::string kept(bytes, sizeof bytes - 1);
    // The first "=v" is the text of k, and only its one byte changes: the bytes behind the NULs in
    // the names, which no read shows, are still in the file.
    kept.replace(kept.find("=v"), 2, "=w");
    EXPECT_AS_INTENDED(KEEPS_FOREIGN_CONTENT, file_bytes(ini), kept,
                       std::string("[se]\r\nk=w\r\nj=1\r\n[t]\r\nm =2\r\n"));
    ASSERT_TRUE(write("se", "k", nullptr));
    EXPECT_EQ(read("se", "k", "D"), "D");
    EXPECT_EQ(read("se", "j", "D"), "1");
    ASSERT_TRUE(write("se", nullptr, nullptr));
    EXPECT_EQ(read("se", "j", "D"), "D");
    const char left[] = "[t]\r\nm \0x=2\r\n";
    EXPECT_AS_INTENDED(KEEPS_FOREIGN_CONTENT, file_bytes(ini), std::string(left, sizeof left - 1),
                       std::string("[t]\r\nm=2\r\n"));
}

// A key starting with ';' is read from the comment line that holds it,
// though the line lists as no key.
TEST_F(Conformance, AKeyStartingWithASemicolonIsReadFromItsCommentLine)
{
    // Section s holds ;k twice, of which the first counts, a comment line with blanks around its
    // parts and quotes, and one without '='. The ;x stands in t, to show that the search for such
    // a key ends with its section.
    put_file(ini, "[s]\r\n;k=v\r\n  ; K2 = 'w' \r\nj=1\r\n; no equals\r\n;k=later\r\n[t]\r\n;x=2\r\n");
    EXPECT_EQ(read("s", ";k", "D"), "v");
    EXPECT_EQ(read("s", " ;K ", "D"), "v");
    EXPECT_EQ(read("s", "k", "D"), "D");
    // The blank between ';' and K2 belongs to the name, as it is inside it and trimming takes the
    // ends only. So "; k2" finds the line and ";k2", in the next check, does not.
    EXPECT_EQ(read("s", "; k2", "D"), "w");
    EXPECT_EQ(read("s", ";k2", "D"), "D");
    EXPECT_EQ(read("s", "; no equals", "D"), "D");
    EXPECT_EQ(read("s", ";x", "D"), "D");
    EXPECT_EQ(read("t", ";x", "D"), "2");
    char buffer[32];
    DWORD got = GetPrivateProfileStringA("s", nullptr, "D", buffer, sizeof buffer, ini.c_str());
    EXPECT_EQ(std::string(buffer, got + 1), std::string("j\0\0", 3));
    // The one line of t is a comment, so the list of its keys is empty even though ;x could be
    // read from it above.
    got = GetPrivateProfileStringA("t", nullptr, "D", buffer, sizeof buffer, ini.c_str());
    EXPECT_AS_INTENDED(LISTS_AN_EMPTY_SECTION, std::string(buffer, got + 1), std::string("\0", 1),
                       std::string("D\0", 2));

    // Writing or deleting such a key: the stand-in refuses it, keeping the
    // file; the platform changes the comment line.
    put_file(ini, "[s]\r\n;k=v\r\nj=1\r\n");
    SetLastError(ERROR_SUCCESS);
    bool written = write("s", ";k", "new");
    EXPECT_AS_INTENDED(REFUSES_STRUCTURE_CHARACTERS, written, false, true);
    EXPECT_AS_INTENDED(REFUSES_STRUCTURE_CHARACTERS, file_bytes(ini), std::string("[s]\r\n;k=v\r\nj=1\r\n"),
                       std::string("[s]\r\n;k=new\r\nj=1\r\n"));
    EXPECT_AS_INTENDED(REFUSES_STRUCTURE_CHARACTERS, read("s", ";k", "D"), std::string("v"), std::string("new"));
    // Follows the write on the same file, so on the platform the comment line to be deleted reads
    // ";k=new" by now; natively it is still the first one.
    bool deleted = write("s", ";k", nullptr);
    EXPECT_AS_INTENDED(REFUSES_STRUCTURE_CHARACTERS, deleted, false, true);
    EXPECT_AS_INTENDED(REFUSES_STRUCTURE_CHARACTERS, file_bytes(ini), std::string("[s]\r\n;k=v\r\nj=1\r\n"),
                       std::string("[s]\r\nj=1\r\n"));
}

TEST_F(Conformance, FirstSectionAndFirstKeyOfANameWin)
{
    put_file(ini, "[a]\r\nk=1\r\nK=2\r\n[b]\r\nk=3\r\n[A]\r\nk=4\r\nj=5\r\n");
    EXPECT_EQ(read("a", "k", "D"), "1");
    EXPECT_EQ(read("a", "j", "D"), "D") << "a later section of the same name is not read";
    // The name given is spelled just like the later section [A], yet the write has to go to [a],
    // the first that matches, or reads, which stop at the first, would not see it.
    ASSERT_TRUE(write("A", "k", "new"));
    EXPECT_EQ(file_bytes(ini), "[a]\r\nk=new\r\nK=2\r\n[b]\r\nk=3\r\n[A]\r\nk=4\r\nj=5\r\n");

    char buffer[64];
    memset(buffer, 'x', sizeof buffer);
    DWORD keys = GetPrivateProfileStringA("a", nullptr, "", buffer, sizeof buffer, ini.c_str());
    EXPECT_AS_INTENDED(LISTS_EACH_NAME_ONCE, std::string(buffer, keys + 1), std::string("k\0\0", 3),
                       std::string("k\0K\0\0", 5));
    // Filled anew, so that no byte of the key list before can pass for a part of the section list.
    memset(buffer, 'x', sizeof buffer);
    DWORD sections = GetPrivateProfileStringA(nullptr, nullptr, "", buffer, sizeof buffer, ini.c_str());
    EXPECT_AS_INTENDED(LISTS_EACH_NAME_ONCE, std::string(buffer, sections + 1), std::string("a\0b\0\0", 5),
                       std::string("a\0b\0A\0\0", 7));
}

TEST_F(Conformance, ListsOfWhatIsMissing)
{
    char buffer[16];
    memset(buffer, 'x', sizeof buffer);
    // With a NULL section the default is not used when there is nothing to list: the result is an
    // empty list with count 0. The keys of a missing section, below, do give the default.
    EXPECT_EQ(GetPrivateProfileStringA(nullptr, nullptr, "dflt", buffer, sizeof buffer, ini.c_str()), 0u);
    EXPECT_EQ(buffer[0], '\0');
    put_file(ini, "[s]\r\nk=v\r\n");
    EXPECT_EQ(GetPrivateProfileStringA("other", nullptr, "dflt", buffer, sizeof buffer, ini.c_str()), 4u);
    EXPECT_STREQ(buffer, "dflt");
}

TEST_F(Conformance, SpellingsOfOnePath)
{
    // Written once under the plain path. Every spelling below only reads, so "v" comes back only
    // if that spelling leads to this same file.
    ASSERT_TRUE(write("s", "k", "v"));
    std::string name = ini.substr(strlen("c:\\windows\\"));
    std::string upper = name;
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Names match without regard to case, folders and file alike.
    for (const std::string &path : {"C:\\windows\\" + name, "c:/windows/" + name, "c:\\\\windows\\\\" + name,
                                    "c:\\windows\\.\\" + name, "c:\\no such folder\\..\\windows\\" + name,
                                    "c:\\..\\windows\\" + name, "c:\\windows\\..\\..\\windows\\" + name,
                                    "C:\\WINDOWS\\" + upper, "c:\\Windows\\" + name}) {
        // The folder "no such folder" need not exist, as ".." takes it off the path by name alone.
        // A ".." at the drive's root stays at the root, so c:\..\windows is c:\windows again.
        char buffer[16];
        GetPrivateProfileStringA("s", "k", "D", buffer, sizeof buffer, path.c_str());
        EXPECT_STREQ(buffer, "v") << path;
    }
}

TEST_F(Conformance, ForeignContentOfTheFile)
{
    // The platform rewrites the file; the stand-in keeps its stronger promise
    // of leaving every byte outside the entry written as it was.
    put_file(ini, "; comment\n\n[s]\n  k1  =  spaced  \n\nk2=b\n[t]\nx=1");
    // The new key goes in while k2 is the last entry of s, then k2 gets its text. The file uses LF
    // and has no line end after x=1, so the expected bytes show that a new line ends as the others
    // do and that nothing is added at the file's end.
    ASSERT_TRUE(write("s", "new", "n"));
    ASSERT_TRUE(write("s", "k2", "c"));
    EXPECT_AS_INTENDED(KEEPS_FOREIGN_CONTENT, file_bytes(ini),
                       std::string("; comment\n\n[s]\n  k1  =  spaced  \n\nk2=c\nnew=n\n[t]\nx=1"),
                       std::string("; comment\r\n[s]\r\nk1=spaced\r\nk2=c\r\nnew=n\r\n[t]\r\nx=1\r\n"));
    EXPECT_EQ(read("s", "k1"), "spaced");
    EXPECT_EQ(read("t", "x"), "1");
}

TEST_F(Conformance, NamesAndTextThatWouldBreakTheFile)
{
    struct Case {
        const char *section;
        const char *key;
        const char *text;
        const char *platform_file;  // what the platform leaves
    };
    const Case cases[] = {
        {"s", "k=x", "1", "[s]\r\nk=v\r\nk=x=1\r\n"},
        {"s", "[x", "1", "[s]\r\nk=v\r\n[x=1\r\n"},
        {"s", ";x", "1", "[s]\r\nk=v\r\n;x=1\r\n"},
        {"s", "nl", "l1\r\nl2", "[s]\r\nk=v\r\nnl=l1\r\nl2\r\n"},
    };
    // The platform writes these raw, breaking the file's lines; the stand-in
    // refuses them and leaves the file as it was.
    for (const Case &c : cases) {
        // A file of its own for each case, so that no cached copy is involved.
        std::string file = ini.substr(0, ini.size() - 4) + "-" + std::to_string(&c - cases) + ".ini";
        // The name ends in the row's index and is not the fixture's own, so SetUp does not clear
        // it: the case removes the file itself, before for what an earlier run left and again at
        // the end of the row.
        remove(host_path(file).c_str());
        put_file(file, "[s]\r\nk=v\r\n");
        bool written = WritePrivateProfileStringA(c.section, c.key, c.text, file.c_str()) != 0;
        SCOPED_TRACE(std::string(c.section) + " / " + c.key);
        EXPECT_AS_INTENDED(REFUSES_STRUCTURE_CHARACTERS, written, false, true);
        EXPECT_AS_INTENDED(REFUSES_STRUCTURE_CHARACTERS, file_bytes(file), std::string("[s]\r\nk=v\r\n"),
                           std::string(c.platform_file));
        remove(host_path(file).c_str());
    }
}

TEST_F(Conformance, NullTextDeletesTheKey)
{
    put_file(ini, "[a]\r\nk1=1\r\nk2=2\r\nk3=3\r\n[b]\r\nx=1\r\n");
    ASSERT_TRUE(write("a", "K2", nullptr));
    EXPECT_EQ(file_bytes(ini), "[a]\r\nk1=1\r\nk3=3\r\n[b]\r\nx=1\r\n");
    EXPECT_EQ(read("a", "k2", "gone"), "gone");
}

TEST_F(Conformance, NullKeyDeletesTheSection)
{
    put_file(ini, "[a]\r\nk1=1\r\n[b]\r\nx=1\r\ny=2\r\n[c]\r\nz=3\r\n");
    ASSERT_TRUE(write("B", nullptr, nullptr));
    EXPECT_EQ(file_bytes(ini), "[a]\r\nk1=1\r\n[c]\r\nz=3\r\n");
    // A NULL key alone decides that this is a deletion; the text beside it is not used. Section c
    // is the last one, so here the deletion runs to the end of the file, where the one before
    // ended at a header.
    ASSERT_TRUE(write("c", nullptr, "ignored"));
    EXPECT_EQ(file_bytes(ini), "[a]\r\nk1=1\r\n");
}

TEST_F(Conformance, DeletingWhatIsMissingSucceeds)
{
    // Success means here that the entry is not there afterwards, not that anything was removed.
    // The same holds below for the file that exists, whose bytes must not change.
    EXPECT_TRUE(write("a", "k", nullptr));
    EXPECT_TRUE(write("a", nullptr, nullptr));
    EXPECT_FALSE(exists(ini)) << "deleting from a missing file made one";
    put_file(ini, "[a]\r\nk=1\r\n");
    EXPECT_TRUE(write("a", "other", nullptr));
    EXPECT_TRUE(write("other", nullptr, nullptr));
    EXPECT_EQ(file_bytes(ini), "[a]\r\nk=1\r\n");
}

TEST_F(Conformance, NullSectionIsRefused)
{
    put_file(ini, "[a]\r\nk=1\r\n");
    EXPECT_FALSE(write(nullptr, "k", "v"));
    EXPECT_EQ(file_bytes(ini), "[a]\r\nk=1\r\n");
}

TEST_F(Conformance, NullFileNameIsWinIni)
{
    // A section of the case's own in c:\windows\win.ini, which Wine's prefix
    // holds already: removed at the end.
    const std::string win_ini = "c:\\windows\\win.ini";
    const char *section = "inireg-conformance-NullFileNameIsWinIni";
    ASSERT_NE(WritePrivateProfileStringA(section, "k", "v", nullptr), 0);
    // Searched for rather than compared with the whole file, since win.ini may hold sections that
    // are not this case's. The name in the section tells the case's lines from those.
    EXPECT_NE(file_bytes(win_ini).find(std::string("[") + section + "]\r\nk=v\r\n"), std::string::npos);
    char buffer[4096];
    EXPECT_EQ(GetPrivateProfileStringA(section, "k", "D", buffer, sizeof buffer, nullptr), 1u);
    EXPECT_STREQ(buffer, "v");
    ASSERT_NE(WritePrivateProfileStringA(section, "j", "2", nullptr), 0);
    DWORD keys = GetPrivateProfileStringA(section, nullptr, "D", buffer, sizeof buffer, nullptr);
    EXPECT_EQ(std::string(buffer, keys + 1), std::string("k\0j\0\0", 5));
    DWORD sections = GetPrivateProfileStringA(nullptr, nullptr, "D", buffer, sizeof buffer, nullptr);
    // A list that was cut short returns size - 2. A smaller count proves that the list is whole,
    // without which a name not found below would say nothing.
    ASSERT_LT(sections, sizeof buffer - 2) << "win.ini lists more sections than the buffer holds";
    // The NUL is part of what is searched for, so a longer name that merely starts like this one
    // does not count.
    EXPECT_NE(std::string(buffer, sections + 1).find(std::string(section) + '\0'), std::string::npos);
    EXPECT_EQ(GetPrivateProfileStringA(section, "k", "D", buffer, sizeof buffer, win_ini.c_str()), 1u)
        << "the same file by its name";
    // Has to be the last write, as win.ini is shared with other programs of the prefix and SetUp
    // clears only the case's own file.
    ASSERT_NE(WritePrivateProfileStringA(section, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(file_bytes(win_ini).find(section), std::string::npos);
}

// ---- The last-error code of the profile calls ----

const DWORD UNTOUCHED_CODE = 12345;

// The call a row of LastErrorOfCallsWithoutAFile makes.
enum class Call { read, key_list, section_list, write, delete_key, delete_section };

TEST_F(Conformance, LastErrorOfCallsWithoutAFile)
{
    const std::string missing_folder = "c:\\windows\\conformance-no-folder\\f.ini";
    // Fills the last column of the rows in which both sides give the same code, so that the few
    // with true stand out.
    const bool both = false;  // not an intended difference
    struct Row {
        Call call;
        std::string file;
        BOOL written;  // for the writes: what the call returns
        DWORD code;
        bool drive_alone;  // MISSING_DRIVE_IS_NO_FILE: Wine's code differs
    };
    const Row rows[] = {
        // A missing file: reads give the default, deletions succeed; both say so.
        {Call::read, ini, 0, ERROR_FILE_NOT_FOUND, both},
        {Call::key_list, ini, 0, ERROR_FILE_NOT_FOUND, both},
        {Call::section_list, ini, 0, ERROR_FILE_NOT_FOUND, both},
        {Call::delete_key, ini, TRUE, ERROR_FILE_NOT_FOUND, both},
        {Call::delete_section, ini, TRUE, ERROR_FILE_NOT_FOUND, both},
        // A missing folder.
        {Call::read, missing_folder, 0, ERROR_PATH_NOT_FOUND, both},
        {Call::key_list, missing_folder, 0, ERROR_PATH_NOT_FOUND, both},
        {Call::section_list, missing_folder, 0, ERROR_PATH_NOT_FOUND, both},
        {Call::write, missing_folder, FALSE, ERROR_PATH_NOT_FOUND, both},
        {Call::delete_key, missing_folder, FALSE, ERROR_PATH_NOT_FOUND, both},
        // A missing drive.
        {Call::read, "d:\\f.ini", 0, ERROR_FILE_NOT_FOUND, both},
        {Call::section_list, "d:\\f.ini", 0, ERROR_FILE_NOT_FOUND, both},
        {Call::write, "d:\\f.ini", FALSE, ERROR_FILE_NOT_FOUND, both},
        {Call::read, "d:", 0, ERROR_FILE_NOT_FOUND, true},
        {Call::write, "d:", FALSE, ERROR_FILE_NOT_FOUND, true},
        // A folder, and the empty name (the Windows folder itself).
        {Call::read, "c:\\windows", 0, ERROR_ACCESS_DENIED, both},
        {Call::section_list, "c:\\windows", 0, ERROR_ACCESS_DENIED, both},
        {Call::write, "c:\\windows", FALSE, ERROR_ACCESS_DENIED, both},
        {Call::delete_section, "c:\\windows", FALSE, ERROR_ACCESS_DENIED, both},
        {Call::read, "", 0, ERROR_ACCESS_DENIED, both},
        {Call::key_list, "", 0, ERROR_ACCESS_DENIED, both},
        {Call::write, "", FALSE, ERROR_ACCESS_DENIED, both},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << "call " << static_cast<int>(row.call) << " on \"" << row.file << "\"");
        const char *file = row.file.c_str();
        char buffer[16];
        memset(buffer, 'x', sizeof buffer);
        // Set anew for every row: a call that leaves the code alone then shows 12345, not the code
        // of the row before, which is often the same one.
        SetLastError(UNTOUCHED_CODE);
        switch (row.call) {
        case Call::read:
            EXPECT_EQ(GetPrivateProfileStringA("s", "k", "dflt", buffer, sizeof buffer, file), 4u);
            EXPECT_STREQ(buffer, "dflt");
            break;
        case Call::key_list:
            EXPECT_EQ(GetPrivateProfileStringA("s", nullptr, "dflt", buffer, sizeof buffer, file), 4u);
            EXPECT_STREQ(buffer, "dflt");
            break;
        case Call::section_list:
            EXPECT_EQ(GetPrivateProfileStringA(nullptr, nullptr, "dflt", buffer, sizeof buffer, file), 0u);
            EXPECT_EQ(std::string(buffer, 2), std::string("\0x", 2)) << "an empty list is one NUL";
            break;
        case Call::write:
            EXPECT_EQ(WritePrivateProfileStringA("s", "k", "v", file), row.written);
            break;
        case Call::delete_key:
            EXPECT_EQ(WritePrivateProfileStringA("s", "k", nullptr, file), row.written);
            break;
        case Call::delete_section:
            EXPECT_EQ(WritePrivateProfileStringA("s", nullptr, nullptr, file), row.written);
            break;
        }
        DWORD code = GetLastError();
        // Only the rows on the name "d:" have an expectation for each side. All others are held to
        // one code on both, so a new difference there fails rather than passing as intended.
        if (row.drive_alone)
            EXPECT_AS_INTENDED(MISSING_DRIVE_IS_NO_FILE, code, row.code, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        else
            EXPECT_EQ(code, row.code);
    }
    // Rows that delete from the missing file report success, and one row writes below the missing
    // folder: neither may have made anything on the way.
    EXPECT_FALSE(exists(ini));
    EXPECT_FALSE(exists("c:\\windows\\conformance-no-folder"));
}

TEST_F(Conformance, LastErrorOfCallsThatSucceed)
{
    char buffer[16];
    struct Step {
        const char *what;
        DWORD standin, platform;  // the code after it (CLEARS_THE_LAST_ERROR)
    };
    // Takes the last-error code when called, so it has to come straight after the call it judges,
    // with nothing in between that might set the code.
    auto check = [](const Step &step) {
        SCOPED_TRACE(step.what);
        EXPECT_AS_INTENDED(CLEARS_THE_LAST_ERROR, GetLastError(), step.standin, step.platform);
    };
    const DWORD changed = ERROR_INVALID_PARAMETER;  // Wine's, after a write that changes the file

    SetLastError(UNTOUCHED_CODE);
    ASSERT_TRUE(write("s", "k", "v"));
    check({"a new file", 0, 0});
    SetLastError(UNTOUCHED_CODE);
    ASSERT_TRUE(write("s", "k", "v"));
    check({"the same text", 0, 0});
    SetLastError(UNTOUCHED_CODE);
    ASSERT_TRUE(write("s", "k", "w"));
    check({"another text", 0, changed});
    SetLastError(UNTOUCHED_CODE);
    ASSERT_TRUE(write("s", "missing", nullptr));
    check({"a deletion of a missing key", 0, 0});

    SetLastError(UNTOUCHED_CODE);
    EXPECT_EQ(GetPrivateProfileStringA("s", "k", "D", buffer, sizeof buffer, ini.c_str()), 1u);
    check({"a read", 0, 0});
    SetLastError(UNTOUCHED_CODE);
    // The count 1 is the length of the default "D". A missing key in a file that exists sets code
    // 0, and that is how a caller can tell it from a missing file, which gives the same default
    // with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetPrivateProfileStringA("s", "missing", "D", buffer, sizeof buffer, ini.c_str()), 1u);
    check({"a missing key of a file that is there", 0, 0});
    SetLastError(UNTOUCHED_CODE);
    EXPECT_EQ(GetPrivateProfileStringA("missing", nullptr, "D", buffer, sizeof buffer, ini.c_str()), 1u);
    check({"the keys of a missing section", 0, 0});
    SetLastError(UNTOUCHED_CODE);
    // The list holds "s" and its NUL, which count 2; the final NUL is not counted.
    EXPECT_EQ(GetPrivateProfileStringA(nullptr, nullptr, "D", buffer, sizeof buffer, ini.c_str()), 2u);
    check({"the sections", 0, 0});

    // No buffer to fill: nothing is looked at, and the code stays.
    SetLastError(UNTOUCHED_CODE);
    EXPECT_EQ(GetPrivateProfileStringA("s", "k", "D", buffer, 0, ini.c_str()), 0u);
    EXPECT_EQ(GetLastError(), UNTOUCHED_CODE);
}

TEST_F(Conformance, LastErrorIsEachThreadsOwn)
{
    // Between its own code being set and read, this thread makes no call
    // that may set it (starting or joining a thread does, on the platform):
    // it waits on flags.
    std::atomic<bool> go(false), done(false);
    // Needs to be no atomic: the thread writes it before it ends, and this thread reads it only
    // after join, which puts the two in order.
    DWORD in_thread = UNTOUCHED_CODE;
    std::thread other([&] {
        // Keeps the thread from making its call until this thread has set its own code. A wait on
        // a lock could touch the code, a read of the flag cannot.
        while (!go)
            ;
        char buffer[8];
        GetPrivateProfileStringA("s", "k", "", buffer, sizeof buffer, "c:\\windows\\conformance-no-folder\\f.ini");
        in_thread = GetLastError();
        done = true;
    });
    SetLastError(UNTOUCHED_CODE);
    go = true;
    while (!done)
        ;
    // Taken before join, which may set this thread's code on the platform. The other thread's
    // failed read lies between the setting and this line, so a code shared by both would show
    // ERROR_PATH_NOT_FOUND here.
    DWORD here = GetLastError();
    other.join();
    EXPECT_EQ(in_thread, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(here, UNTOUCHED_CODE);
}

TEST_F(Conformance, EmptyListsAreOneNul)
{
    const std::string mark_utf8 = "\xEF\xBB\xBF";
    struct Row {
        const char *what;
        bool missing;
        std::string bytes;
    };
    const Row rows[] = {
        {"a missing file", true, ""},
        {"an empty file", false, ""},
        {"a UTF-8 mark alone", false, mark_utf8},
        {"a UTF-16 mark alone", false, utf16_file(u"")},
        {"no section headers", false, "; comment\r\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Every row starts without a file, so the missing one really has none and no row sees the
        // bytes of the one before.
        remove(host_path(ini).c_str());
        if (!row.missing)
            put_file(ini, row.bytes);
        char buffer[16];
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(GetPrivateProfileStringA(nullptr, nullptr, "D", buffer, sizeof buffer, ini.c_str()), 0u);
        // The byte after the NUL keeps its filling, so an empty list that has room is closed by
        // one NUL, not by the two that end a list with names.
        EXPECT_EQ(std::string(buffer, 3), std::string("\0xx", 3));
    }
    // The keys of a section without any: the stand-in's empty list, one NUL too.
    put_file(ini, "[s]\r\n[t]\r\nk=1\r\n");
    char buffer[16];
    memset(buffer, 'x', sizeof buffer);
    DWORD got = GetPrivateProfileStringA("s", nullptr, "D", buffer, sizeof buffer, ini.c_str());
    // got + 2 takes in the byte behind the NUL: got is 0 for the empty list and 1 for the default
    // "D", which gives the 2 and 3 bytes compared here.
    EXPECT_AS_INTENDED(LISTS_AN_EMPTY_SECTION, std::string(buffer, got + 2), std::string("\0x", 2),
                       std::string("D\0x", 3));
}

TEST_F(Conformance, ListsOfNames)
{
    put_file(ini, "[a]\r\nk1=1\r\nk2=2\r\nk3=3\r\n[b]\r\nx=1\r\n[c]\r\ny=2\r\n");
    struct Case {
        const char *section;  // nullptr: list the sections
        DWORD size;
        DWORD expected_count;
        std::string expected;  // the buffer's first bytes
    };
    // The three keys take 3 bytes each with their NULs, 9 in all, and the list needs a tenth for
    // its final NUL. The two rows that are cut compare one byte less than their size, because the
    // two sides differ in the buffer's last byte; ListsCutShort checks that one.
    const Case cases[] = {
        {"a", 64, 9, std::string("k1\0k2\0k3\0\0", 10)},
        {nullptr, 64, 6, std::string("a\0b\0c\0\0", 7)},
        {"a", 8, 6, std::string("k1\0k2\0\0", 7)},   // cut short: size - 2
        {nullptr, 5, 3, std::string("a\0b\0", 4)},
    };
    for (const Case &c : cases) {
        char buffer[80];
        memset(buffer, 'x', sizeof buffer);
        DWORD got = GetPrivateProfileStringA(c.section, nullptr, "", buffer, c.size, ini.c_str());
        SCOPED_TRACE(std::string(c.section ? c.section : "sections") + " in " + std::to_string(c.size));
        EXPECT_EQ(got, c.expected_count);
        EXPECT_EQ(std::string(buffer, c.expected.size()), c.expected);
        // The buffer has 80 bytes and the largest size is 64, so this byte lies just past what was
        // offered in each row.
        EXPECT_EQ(buffer[c.size], 'x') << "wrote past the buffer";
    }
}

// ---- Profile files: encodings, line ends, the top section, names ----

TEST_F(Conformance, Utf16FilesAreReadAndWrittenInTheirOwnEncoding)
{
    for (bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
        put_file(ini, utf16_file(u"[s]\r\nk=v\r\n", big_endian));
        EXPECT_EQ(read("s", "k", "D"), "v");
        char buffer[16];
        DWORD got = GetPrivateProfileStringA(nullptr, nullptr, "", buffer, sizeof buffer, ini.c_str());
        EXPECT_EQ(std::string(buffer, got + 1), std::string("s\0\0", 3));
        ASSERT_TRUE(write("s", "j", "2"));
        // The new line has to go in as UTF-16 in the file's own byte order, with the mark kept at
        // the front. ANSI bytes put between the others would shift every character behind them by
        // a byte.
        EXPECT_EQ(file_bytes(ini), utf16_file(u"[s]\r\nk=v\r\nj=2\r\n", big_endian));
        ASSERT_TRUE(write("s", "k", "longer"));
        ASSERT_TRUE(write("t", "x", "1"));
        EXPECT_EQ(file_bytes(ini), utf16_file(u"[s]\r\nk=longer\r\nj=2\r\n[t]\r\nx=1\r\n", big_endian));
        // s is the first section, so what is cut out starts right behind the byte-order mark. The
        // mark has to stay, or the rest of the file would no longer be read as UTF-16.
        ASSERT_TRUE(write("s", nullptr, nullptr));
        EXPECT_EQ(file_bytes(ini), utf16_file(u"[t]\r\nx=1\r\n", big_endian));
    }
    // A file of the mark alone, or without line end, takes new lines as any other.
    put_file(ini, utf16_file(u""));
    ASSERT_TRUE(write("s", "k", "v"));
    EXPECT_EQ(file_bytes(ini), utf16_file(u"[s]\r\nk=v\r\n"));
    put_file(ini, utf16_file(u"[s]\r\nk=v"));
    // The last line has no line end, so one must be written before the new key, in two-byte units
    // as well. Without it the file would hold a single entry k with the text "vj=2".
    ASSERT_TRUE(write("s", "j", "2"));
    EXPECT_EQ(file_bytes(ini), utf16_file(u"[s]\r\nk=v\r\nj=2\r\n"));
    // Without a byte-order mark, UTF-16 is bytes like any other.
    std::string unmarked = utf16_file(u"[s]\r\nk=v\r\n").substr(2);
    put_file(ini, unmarked);
    // With the mark cut off, a NUL follows each character when the file is taken byte by byte. A
    // name ends at a NUL, so no section called "s" is found.
    EXPECT_EQ(read("s", "k", "D"), "D");
}

TEST_F(Conformance, Utf16CharactersAsTheCallsAnsiText)
{
    // Windows-1252: e-acute E9, the euro sign 80, U+0081 (a byte the code
    // page leaves undefined) 81; CJK, an emoji (two units) and a lone
    // surrogate have no form there.
    std::u16string lone(1, static_cast<char16_t>(0xD800));
    put_file(ini, utf16_file(u"[s]\r\na=\u00E9\u20AC\u0081x\r\nb=\u4E2D\U0001F600x\r\nc=" + lone +
                             u"y\r\nd=\u0100\u03A9\r\n"));
    EXPECT_EQ(read("s", "a"), "\xE9\x80\x81x");
    // The CJK character gives one '?' and the emoji two, one for each of its UTF-16 units; the x
    // behind them shows that reading goes on in step.
    EXPECT_EQ(read("s", "b"), "???x");
    EXPECT_EQ(read("s", "c"), "?y");
    EXPECT_AS_INTENDED(NO_LOOKALIKE_CHARACTERS, read("s", "d"), std::string("??"), std::string("AO"));

    // ANSI bytes written go into the file as their characters, and every
    // other character of the file stays as it was.
    ASSERT_TRUE(write("s", "n", "\x81\x80\xE9\xFF\x9D"));
    // The bytes 81 80 E9 FF 9D have become U+0081, U+20AC, U+00E9, U+00FF and U+009D. The bytes 81
    // and 9D, undefined in the code page, take the character of the same number, so the read below
    // gives back exactly what was written.
    EXPECT_EQ(file_bytes(ini), utf16_file(u"[s]\r\na=\u00E9\u20AC\u0081x\r\nb=\u4E2D\U0001F600x\r\nc=" + lone +
                                          u"y\r\nd=\u0100\u03A9\r\nn=\u0081\u20AC\u00E9\u00FF\u009D\r\n"));
    EXPECT_EQ(read("s", "n"), "\x81\x80\xE9\xFF\x9D");
    // Replaces a text in front of the characters that ANSI cannot hold. Reads show those as '?',
    // and the file compared below shows that they were not written back that way.
    ASSERT_TRUE(write("s", "a", "\xE9"));
    EXPECT_EQ(read("s", "b"), "???x");
    EXPECT_EQ(file_bytes(ini), utf16_file(u"[s]\r\na=\u00E9\r\nb=\u4E2D\U0001F600x\r\nc=" + lone +
                                          u"y\r\nd=\u0100\u03A9\r\nn=\u0081\u20AC\u00E9\u00FF\u009D\r\n"));
}

TEST_F(Conformance, Utf8FilesWithAMarkUseTheSameCodePage)
{
    const std::string mark = "\xEF\xBB\xBF";
    put_file(ini, mark + "[s]\r\nk=\xC3\xA9\xE2\x82\xAC\r\nm=\xC4\x80\r\nx=\xE2\x82x\xC0\x80\xF0\x9F\x98\x80\r\n");
    EXPECT_EQ(read("s", "k"), "\xE9\x80");
    EXPECT_AS_INTENDED(NO_LOOKALIKE_CHARACTERS, read("s", "m"), std::string("?"), std::string("A"));
    // A cut character, two bytes that are none, an emoji (two UTF-16 units).
    EXPECT_EQ(read("s", "x"), "?x????");
    ASSERT_TRUE(write("s", "n", "\xE9\x80\x81"));
    // The new line's characters take two, three and two bytes in UTF-8: E9 becomes C3 A9, 80
    // becomes E2 82 AC and 81 becomes C2 81. Both sides write that line alike and differ in the
    // broken bytes of x alone.
    EXPECT_AS_INTENDED(KEEPS_FOREIGN_CONTENT, file_bytes(ini),
                       mark + "[s]\r\nk=\xC3\xA9\xE2\x82\xAC\r\nm=\xC4\x80\r\nx=\xE2\x82x\xC0\x80\xF0\x9F\x98\x80\r\n"
                              "n=\xC3\xA9\xE2\x82\xAC\xC2\x81\r\n",
                       mark + "[s]\r\nk=\xC3\xA9\xE2\x82\xAC\r\nm=\xC4\x80\r\n"
                              "x=\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80\r\n"
                              "n=\xC3\xA9\xE2\x82\xAC\xC2\x81\r\n");
    EXPECT_EQ(read("s", "n"), "\xE9\x80\x81");
    // An encoded surrogate, and a character past U+10FFFF.
    put_file(ini, mark + "[s]\r\ny=\xED\xA0\x80|\xF4\x90\x80\x80\r\n");
    // The '|' between the two broken characters keeps their marks apart, so that the count for
    // each of them shows and not just their sum.
    EXPECT_AS_INTENDED(ONE_MARK_PER_BROKEN_START, read("s", "y"), std::string("???|????"), std::string("??|???"));
    // Without a mark, the bytes are the ANSI text itself.
    put_file(ini, "[s]\r\nk=\xE9\x80\r\n");
    EXPECT_EQ(read("s", "k"), "\xE9\x80");
}

TEST_F(Conformance, ABareCrEndsALine)
{
    put_file(ini, "[s]\rk=v\rj=w\r");
    EXPECT_EQ(read("s", "k", "D"), "v");
    EXPECT_EQ(read("s", "j", "D"), "w");
    put_file(ini, "[s]\r\nk=a\rb=c\r\n[t]\r\n");
    // The CR in this line is followed by no LF and still ends it, although the other lines end in
    // CRLF: the text is "a", and "b=c" is an entry of its own.
    EXPECT_EQ(read("s", "k", "D"), "a");
    EXPECT_EQ(read("s", "b", "D"), "c");
    char buffer[16];
    DWORD got = GetPrivateProfileStringA(nullptr, nullptr, "", buffer, sizeof buffer, ini.c_str());
    EXPECT_EQ(std::string(buffer, got + 1), std::string("s\0t\0\0", 5));
    put_file(ini, "[s]\r\r\nk=a\r\r\n");
    // CR CR LF is a CR and then a CRLF. Whatever empty line that makes, no CR may be left in the
    // section's name or at the end of the text.
    EXPECT_EQ(read("s", "k", "D"), "a");

    // A line written takes the line end the file uses.
    put_file(ini, "[a]\rk=1\r");
    ASSERT_TRUE(write("a", "k", "22"));
    ASSERT_TRUE(write("a", "n", "3"));
    EXPECT_AS_INTENDED(KEEPS_FOREIGN_CONTENT, file_bytes(ini), std::string("[a]\rk=22\rn=3\r"),
                       std::string("[a]\r\nk=22\r\nn=3\r\n"));
    EXPECT_EQ(read("a", "k", "D"), "22");
    EXPECT_EQ(read("a", "n", "D"), "3");
}

TEST_F(Conformance, KeysAboveTheFirstHeaderAreSectionEmpty)
{
    put_file(ini, "k0=v0\r\n[a]\r\nk=1\r\n");
    EXPECT_EQ(read("", "k0", "D"), "v0");
    // The section's name is trimmed before it is looked up, so a blank asks for section "" as
    // well.
    EXPECT_EQ(read(" ", "k0", "D"), "v0");
    char buffer[16];
    DWORD got = GetPrivateProfileStringA("", nullptr, "D", buffer, sizeof buffer, ini.c_str());
    EXPECT_EQ(std::string(buffer, got + 1), std::string("k0\0\0", 4));
    got = GetPrivateProfileStringA(nullptr, nullptr, "D", buffer, sizeof buffer, ini.c_str());
    EXPECT_EQ(std::string(buffer, got + 1), std::string("a\0\0", 3)) << "section \"\" is not listed";
    ASSERT_TRUE(write("", "k0", "new"));
    EXPECT_EQ(file_bytes(ini), "k0=new\r\n[a]\r\nk=1\r\n");
    // The new key goes behind k0, the last entry above the first header. At the end of the file it
    // would belong to section a.
    ASSERT_TRUE(write("", "k9", "nine"));
    EXPECT_EQ(file_bytes(ini), "k0=new\r\nk9=nine\r\n[a]\r\nk=1\r\n");
    ASSERT_TRUE(write("", "k9", nullptr));
    EXPECT_EQ(file_bytes(ini), "k0=new\r\n[a]\r\nk=1\r\n");

    // A new file, and a file without keys above its first header.
    remove(host_path(ini).c_str());
    ASSERT_TRUE(write(" ", "k", "v"));
    // Section "" has no header line, so the new file starts with the key itself, not with "[]".
    EXPECT_EQ(file_bytes(ini), "k=v\r\n");
    ASSERT_TRUE(write("a", "x", "1"));
    ASSERT_TRUE(write("", "k2", "v2"));
    EXPECT_EQ(file_bytes(ini), "k=v\r\nk2=v2\r\n[a]\r\nx=1\r\n");
    put_file(ini, "[a]\r\nk=1\r\n");
    // Nothing stands above the header here, so the key becomes the first line of the file.
    ASSERT_TRUE(write("", "k0", "v0"));
    EXPECT_EQ(file_bytes(ini), "k0=v0\r\n[a]\r\nk=1\r\n");
    put_file(ini, "; top\r\n\r\n[a]\r\nk=1\r\n");
    ASSERT_TRUE(write("", "k0", "v0"));
    EXPECT_AS_INTENDED(KEEPS_FOREIGN_CONTENT, file_bytes(ini), std::string("; top\r\n\r\nk0=v0\r\n[a]\r\nk=1\r\n"),
                       std::string("; top\r\nk0=v0\r\n[a]\r\nk=1\r\n"));

    // A header "[]" comes after the top section, which is read first.
    put_file(ini, "k0=v0\r\n[]\r\nk1=v1\r\n");
    // Section "" is the part above the first header even when a header with an empty name follows.
    // The same goes for the next file, where that part holds nothing and the header stands on the
    // first line: its key cannot be read either.
    EXPECT_EQ(read("", "k1", "D"), "D");
    put_file(ini, "[]\r\nk=1\r\n");
    EXPECT_EQ(read("", "k", "D"), "D");

    // Deleting section "" deletes every line above the first header.
    put_file(ini, "; top\r\nk0=v0\r\n; mid\r\n[a]\r\nk=1\r\n");
    // Deleting the only key leaves the comments on both sides of it in place. It is the deletion
    // of the whole section, next, that takes them along.
    ASSERT_TRUE(write("", "k0", nullptr));
    EXPECT_EQ(file_bytes(ini), "; top\r\n; mid\r\n[a]\r\nk=1\r\n");
    ASSERT_TRUE(write("", nullptr, nullptr));
    EXPECT_EQ(file_bytes(ini), "[a]\r\nk=1\r\n");
}

TEST_F(Conformance, ListsHoldNoEmptyName)
{
    // The headers [] and [ ] both have an empty name, the second after trimming, and the line "=v"
    // in b is a key with an empty name. Each of them would put an empty string into a list, where
    // a caller takes it for the list's end.
    put_file(ini, "[a]\r\nx=1\r\n[]\r\ny=2\r\n[ ]\r\n[b]\r\nz=3\r\n=v\r\nw=4\r\n[c]\r\n");
    char buffer[32];
    memset(buffer, 'x', sizeof buffer);
    DWORD got = GetPrivateProfileStringA(nullptr, nullptr, "D", buffer, sizeof buffer, ini.c_str());
    EXPECT_EQ(std::string(buffer, got + 1), std::string("a\0b\0c\0\0", 7));
    memset(buffer, 'x', sizeof buffer);
    got = GetPrivateProfileStringA("b", nullptr, "D", buffer, sizeof buffer, ini.c_str());
    EXPECT_AS_INTENDED(LISTS_NO_EMPTY_NAME, std::string(buffer, got + 1), std::string("z\0w\0\0", 5),
                       std::string("z\0\0w\0\0", 6));
    EXPECT_EQ(read("b", "", "D"), "v");
    memset(buffer, 'x', sizeof buffer);
    got = GetPrivateProfileStringA("c", nullptr, "D", buffer, sizeof buffer, ini.c_str());
    EXPECT_AS_INTENDED(LISTS_AN_EMPTY_SECTION, std::string(buffer, got + 1), std::string("\0", 1),
                       std::string("D\0", 2));
    got = GetPrivateProfileStringA("", nullptr, "D", buffer, sizeof buffer, ini.c_str());
    EXPECT_AS_INTENDED(LISTS_AN_EMPTY_SECTION, std::string(buffer, got + 1), std::string("\0", 1),
                       std::string("D\0", 2));
}

TEST_F(Conformance, ASectionNameRunsToTheLastBracket)
{
    struct Case {
        const char *header;
        const char *name;
    };
    // The name runs to the last ']' of the line and what follows that is dropped: "[a]b]c" gives
    // "a]b". Blanks inside the brackets are trimmed, so "[a] x ] " gives "a] x", and "[]]" gives
    // "]".
    for (const Case &c : {Case{"[a]b]", "a]b"}, Case{"[a]b]c", "a]b"}, Case{"[a] x ] ", "a] x"}, Case{"[]]", "]"}}) {
        put_file(ini, std::string(c.header) + "\r\nk=1\r\n");
        SCOPED_TRACE(c.header);
        EXPECT_EQ(read(c.name, "k", "D"), "1");
        // "a" is what the first two names would be if the first ']' ended them, so finding the key
        // here would mean that the header was cut there.
        EXPECT_EQ(read("a", "k", "D"), "D");
        char buffer[16];
        DWORD got = GetPrivateProfileStringA(nullptr, nullptr, "", buffer, sizeof buffer, ini.c_str());
        // Compares got bytes, not one more: the name and its NUL are counted, the list's final NUL
        // is not.
        EXPECT_EQ(std::string(buffer, got), std::string(c.name) + '\0');
    }
    put_file(ini, "[a]\r\nk=1\r\n");
    // A name with ']' in it is written as it is, which makes the header "[a]b]". It has to become
    // a second section and not a new text for k in [a], as the reads below show.
    ASSERT_TRUE(write("a]b", "k", "2"));
    EXPECT_EQ(file_bytes(ini), "[a]\r\nk=1\r\n[a]b]\r\nk=2\r\n");
    EXPECT_EQ(read("a]b", "k", "D"), "2");
    EXPECT_EQ(read("a", "k", "D"), "1");
}

TEST_F(Conformance, DeletingWhatTheFileHoldsTwice)
{
    put_file(ini, "[a]\r\nk=1\r\nk=2\r\n[b]\r\nx=1\r\n[a]\r\nk=3\r\n");
    ASSERT_TRUE(write("a", "k", nullptr));
    // The k=3 in the later [a] plays no part, since only the first section of a name is read. So
    // the text tells which of the two lines in the first section are left.
    EXPECT_AS_INTENDED(DELETES_EVERY_COPY, read("a", "k", "D"), std::string("D"), std::string("2"));
    put_file(ini, "[a]\r\nk=1\r\n[b]\r\nx=1\r\n[a]\r\nk=3\r\n");
    ASSERT_TRUE(write("a", nullptr, nullptr));
    EXPECT_AS_INTENDED(DELETES_EVERY_COPY, file_bytes(ini), std::string("[b]\r\nx=1\r\n"),
                       std::string("[b]\r\nx=1\r\n[a]\r\nk=3\r\n"));
    // On the platform the second [a] is the first of its name once the other is gone, which brings
    // its k=3 into view.
    EXPECT_AS_INTENDED(DELETES_EVERY_COPY, read("a", "k", "D"), std::string("D"), std::string("3"));
}

TEST_F(Conformance, NewKeyBeforeTheCommentsAndForeignLinesThatEndItsSection)
{
    struct Row {
        const char *after_entry;  // the lines between the section's last entry and the next header
    };
    // The third row has both kinds of line. A header without ']' has no '=' either, so it is a
    // foreign line like the words of the second row, and a comment follows it.
    const Row rows[] = {{"; about b\r\n"}, {"words without equals\r\n"}, {"[unterminated\r\n; about b\r\n"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.after_entry);
        put_file(ini, std::string("[a]\r\nk=1\r\n") + row.after_entry + "[b]\r\nx=1\r\n");
        ASSERT_TRUE(write("a", "n", "2"));
        EXPECT_AS_INTENDED(NEW_KEY_AFTER_LAST_ENTRY, file_bytes(ini),
                           std::string("[a]\r\nk=1\r\nn=2\r\n") + row.after_entry + "[b]\r\nx=1\r\n",
                           std::string("[a]\r\nk=1\r\n") + row.after_entry + "n=2\r\n[b]\r\nx=1\r\n");
        // Wherever the line went, it must still be inside section a, above the header [b].
        EXPECT_EQ(read("a", "n", "D"), "2");
    }
}

TEST_F(Conformance, LongTextsInTheFileAreReadWhole)
{
    // 70,000 characters are more than 16 bits can count, so a length kept in so few would cut the
    // text to 4,464.
    const std::string text(70000, 'x');
    put_file(ini, "[s]\r\nk=" + text + "\r\nj=after\r\n");
    std::vector<char> buffer(100000, 'X');
    EXPECT_EQ(GetPrivateProfileStringA("s", "k", "D", buffer.data(), static_cast<DWORD>(buffer.size()), ini.c_str()),
              text.size());
    EXPECT_EQ(read("s", "j", "D"), "after");
    // Adding a key means getting past the long text to the section's end. The read below checks
    // that the text is still whole after the file has been changed.
    ASSERT_TRUE(write("s", "n", "1"));
    EXPECT_EQ(GetPrivateProfileStringA("s", "k", "D", buffer.data(), static_cast<DWORD>(buffer.size()), ini.c_str()),
              text.size());
}

TEST_F(Conformance, LongTextsAreWrittenWhole)
{
    struct Row {
        size_t length;
        size_t platform_kept;  // the characters of the text that the platform writes
    };
    const Row rows[] = {
        {32766, 32766},  // the longest that both write whole
        {65546, 10},
        {70000, 4464},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.length);
        const std::string text(row.length, 'x');
        ASSERT_TRUE(write("s", "k", text.c_str()));
        size_t kept = intended(WRITES_LONG_TEXTS, row.length, row.platform_kept);
        std::string bytes = file_bytes(ini);
        // The 9 bytes beside the text are "[s]" with its line end, 5, then "k=", 2, and the last
        // line end, 2.
        EXPECT_AS_INTENDED(WRITES_LONG_TEXTS, bytes.size(), row.length + 9, row.platform_kept + 9);
        // Compared with == inside EXPECT_TRUE, so that a failure does not print two texts of tens
        // of thousands of characters.
        EXPECT_TRUE(bytes == "[s]\r\nk=" + text.substr(0, kept) + "\r\n") << "the text's first characters";
        std::vector<char> buffer(100000, 'X');
        EXPECT_EQ(GetPrivateProfileStringA("s", "k", "D", buffer.data(), static_cast<DWORD>(buffer.size()),
                                           ini.c_str()),
                  kept);
    }
}

TEST_F(Conformance, LongTextsOfAnyLengthAreWrittenWhole)
{
    RUN_ON_STANDIN_ONLY(WRITES_LONG_TEXTS);
    // Modulo 65,536 these are 32,767, 65,535 and 32,768, all at or above the limit from which the
    // platform writes no part of the text. LongTextsAreWrittenWhole takes the lengths whose
    // remainder lies below it.
    for (size_t length : {32767, 65535, 98304}) {
        SCOPED_TRACE(length);
        const std::string text(length, 'x');
        ASSERT_TRUE(write("s", "k", text.c_str()));
        EXPECT_TRUE(file_bytes(ini) == "[s]\r\nk=" + text + "\r\n");
        std::vector<char> buffer(100000, 'X');
        EXPECT_EQ(GetPrivateProfileStringA("s", "k", "D", buffer.data(), static_cast<DWORD>(buffer.size()),
                                           ini.c_str()),
                  length);
    }
}

TEST_F(Conformance, ListsCutShort)
{
    put_file(ini, "[a]\r\nk1=1\r\nk2=2\r\nk3=3\r\n[b]\r\n[cd]\r\n");
    struct Case {
        const char *section;  // nullptr: list the sections
        DWORD size;
        DWORD standin_count, platform_count;
        std::string standin, platform;  // the buffer's first size bytes; unused ones hold 'x'
    };
    // With its final NUL the list of keys needs 10 bytes and the list of sections 8, so the rows
    // of these sizes are filled exactly and still return size - 2. The cut goes by bytes, not by
    // names: size 9 leaves "k" of k3.
    const Case cases[] = {
        // A list that fills the buffer exactly counts as cut short: size - 2.
        {"a", 10, 8, 8, std::string("k1\0k2\0k3\0\0", 10), std::string("k1\0k2\0k3\0x", 10)},
        {"a", 9, 7, 7, std::string("k1\0k2\0k\0\0", 9), std::string("k1\0k2\0k\0x", 9)},
        {"a", 2, 0, 1, std::string("\0\0", 2), std::string("D\0", 2)},
        {nullptr, 8, 6, 6, std::string("a\0b\0cd\0\0", 8), std::string("a\0b\0cd\0x", 8)},
        {nullptr, 2, 0, 0, std::string("\0\0", 2), std::string("\0x", 2)},
    };
    for (const Case &c : cases) {
        char buffer[16];
        memset(buffer, 'x', sizeof buffer);
        DWORD got = GetPrivateProfileStringA(c.section, nullptr, "D", buffer, c.size, ini.c_str());
        SCOPED_TRACE(std::string(c.section ? c.section : "sections") + " in " + std::to_string(c.size));
        EXPECT_AS_INTENDED(LISTS_END_IN_TWO_NULS, got, c.standin_count, c.platform_count);
        EXPECT_AS_INTENDED(LISTS_END_IN_TWO_NULS, std::string(buffer, c.size), c.standin, c.platform);
    }
}

#ifndef _WIN32
// While it exists, the folder of the case's files may not be written to by
// the calls: its mode is 0555, and, when this process is root (whom modes do
// not bind), the calls act as the unprivileged user, the prefix given to it.
class FolderClosedToWrites {
public:
    explicit FolderClosedToWrites(const std::string &folder) : folder_(folder)
    {
        if (geteuid() == 0) {
            // Static so that the function given to nftw can use it: nftw takes a plain function
            // pointer, and a lambda turns into one only if it captures nothing.
            static User user;
            if (!unprivileged_user(user)) {
                ADD_FAILURE() << "no unprivileged user";
                return;
            }
            // Hands the prefix to the user while the process is still root, as it could not do so
            // later. FTW_PHYS and lchown both take a symbolic link itself, not what it points to,
            // so nothing outside the prefix changes its owner. A result of 1 ends the walk at the
            // first failure.
            nftw(getenv("INIREG_PREFIX"), [](const char *path, const struct stat *, int, struct FTW *) {
                return lchown(path, user.uid, user.gid) == 0 ? 0 : 1;
            }, 16, FTW_PHYS);
            // The group goes first: once the process has given up user id 0, it may no longer
            // change its group. Only the effective ids change, which is what lets the destructor
            // go back.
            acting_ = setegid(user.gid) == 0 && seteuid(user.uid) == 0;
            EXPECT_TRUE(acting_);
        }
        // Comes after the change of user. The folder belongs to that user by now, who may
        // therefore change its mode, and 0555 still lets the files in it be found and opened.
        EXPECT_EQ(chmod(folder_.c_str(), 0555), 0);
    }
    // Undoes the constructor's steps in reverse: first the mode, as the folder's owner, then the
    // ids. The user id has to come back before the group id, since only root may set the latter.
    ~FolderClosedToWrites()
    {
        EXPECT_EQ(chmod(folder_.c_str(), 0755), 0);
        if (acting_) {
            EXPECT_TRUE(seteuid(0) == 0 && setegid(0) == 0);
        }
    }

private:
    std::string folder_;
    // Stays false when the process is not root or no user was found, and then the destructor
    // leaves the ids alone.
    bool acting_ = false;
};
#else
// On the platform the case's folder stays as it is: the calls write there in any case.
class FolderClosedToWrites {
public:
    explicit FolderClosedToWrites(const std::string &) {}
};
#endif

TEST_F(Conformance, AWritableFileInAFolderClosedToWritesTakesEveryWrite)
{
    put_file(ini, "[a]\r\nk=1\r\n[b]\r\nx=1\r\n[c]\r\ny=1\r\n");
    // Looks for either separator, as host_path gives '/' natively and '\' on Windows.
    std::string folder = host_path(ini).substr(0, host_path(ini).find_last_of("/\\"));
    FolderClosedToWrites closed(folder);
    // The folder takes no new file, so a write that makes a copy beside the file and renames it
    // over the old one cannot work here. The writes below make the file longer and shorter, and
    // each must be done in the file itself.
    EXPECT_TRUE(write("a", "n", "2")) << "a new key inside the file";
    EXPECT_TRUE(write("a", "k", "a longer text"));
    EXPECT_TRUE(write("b", "x", nullptr));
    EXPECT_TRUE(write("c", nullptr, nullptr));
    // The text is much shorter than the one before, so the file has to shrink: bytes left from the
    // old end would show in the comparison below.
    EXPECT_TRUE(write("a", "k", "s"));
    EXPECT_EQ(file_bytes(ini), "[a]\r\nk=s\r\nn=2\r\n[b]\r\n");
    EXPECT_EQ(read("a", "n", "D"), "2");
}

// ---- The registry ----

TEST_F(Conformance, CreateKeyMakesEveryKeyOnThePath)
{
    HKEY deep = open_key("a\\b\\c");
    ASSERT_EQ(set(deep, "v", REG_SZ, "deep"), ERROR_SUCCESS);
    HKEY middle = open_key("a");
    HKEY below = nullptr;
    // The path counts from the key that middle stands for. The value set through the full path
    // proves that this is the same key, as RegCreateKeyA would have made a new, empty one without
    // complaint.
    ASSERT_EQ(RegCreateKeyA(middle, "b\\c", &below), ERROR_SUCCESS);
    Query got = query(below, "v", 16);
    EXPECT_EQ(got.result, ERROR_SUCCESS);
    EXPECT_EQ(got.data.substr(0, 4), "deep");
    // Closed by hand, since the handle came from a direct call and is not on the list that
    // TearDown closes.
    EXPECT_EQ(RegCloseKey(below), ERROR_SUCCESS);
}

TEST_F(Conformance, CreateKeyOpensAnExistingKey)
{
    HKEY first = open_key("k");
    ASSERT_EQ(set(first, "v", REG_SZ, "one"), ERROR_SUCCESS);
    HKEY second = open_key("k");
    // Each open gives a handle of its own, though to one key. The rest of the case depends on
    // that: closing the first must not end the second.
    EXPECT_NE(first, second);
    EXPECT_EQ(query(second, "v", 16).result, ERROR_SUCCESS);
    EXPECT_EQ(close_key(first), ERROR_SUCCESS);
    EXPECT_EQ(query(second, "v", 16).result, ERROR_SUCCESS) << "a handle outlives another one to its key";
    EXPECT_EQ(close_key(second), ERROR_SUCCESS);
}

TEST_F(Conformance, EmptyPathOpensTheKeyAgain)
{
    HKEY key = open_key();
    ASSERT_EQ(set(key, "v", REG_SZ, "x"), ERROR_SUCCESS);
    // The cast gives both entries the type const char *, without which the list has no single type
    // to loop over.
    for (const char *path : {"", static_cast<const char *>(nullptr)}) {
        HKEY again = nullptr;
        ASSERT_EQ(RegCreateKeyA(key, path, &again), ERROR_SUCCESS);
        EXPECT_EQ(query(again, "v", 16).result, ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(again), ERROR_SUCCESS);
        EXPECT_EQ(query(key, "v", 16).result, ERROR_SUCCESS) << "closing the new handle closed the old one";
    }
}

TEST_F(Conformance, TrailingSeparatorNamesTheSameKey)
{
    HKEY plain = open_key("a\\b");
    ASSERT_EQ(set(plain, "v", REG_SZ, "x"), ERROR_SUCCESS);
    HKEY trailing = open_key("a\\b\\");
    // The empty name behind the last separator is no level of its own; a key made for it would not
    // hold the value v.
    EXPECT_EQ(query(trailing, "v", 16).result, ERROR_SUCCESS);
}

TEST_F(Conformance, KeyAndValueNamesMatchWithoutRegardToCase)
{
    HKEY key = open_key("MixedCase\\Key");
    ASSERT_EQ(set(key, "Value Name", REG_SZ, "x"), ERROR_SUCCESS);
    HKEY other = nullptr;
    // The levels above the case's own key are in capitals too, so the match without case is tried
    // all the way down from the root. Only the case's name keeps its spelling.
    std::string upper = "SOFTWARE\\INIREG-CONFORMANCE\\" +
                        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                        "\\mixedcase\\KEY";
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, upper.c_str(), &other), ERROR_SUCCESS);
    EXPECT_EQ(query(other, "VALUE NAME", 16).result, ERROR_SUCCESS);
    ASSERT_EQ(set(other, "value name", REG_SZ, "y"), ERROR_SUCCESS);
    // Had the second set made a value beside the first, the old text "x" would still be read under
    // the old spelling.
    EXPECT_EQ(query(key, "Value Name", 16).data.substr(0, 1), "y") << "one value, not two";
    EXPECT_EQ(RegCloseKey(other), ERROR_SUCCESS);
}

// Every letter of the ANSI code page (Windows-1252) matches its other case,
// key names and value names alike; signs that look like letters do not.
TEST_F(Conformance, NamesMatchInAnyCaseOfEveryLetterOfTheCodePage)
{
    struct Pair {
        const char *set_as, *asked_as;
        bool same;
    };
    const Pair PAIRS[] = {
        {"\xC4\xC9", "\xE4\xC9", true},   // ÄÉ, äÉ
        {"\xC0\xDE", "\xE0\xFE", true},   // ÀÞ, àþ
        {"\xD0\xD8", "\xF0\xF8", true},   // ÐØ, ðø
        {"\x8A\x8C", "\x9A\x9C", true},   // ŠŒ, šœ
        {"\x8E\x9F", "\x9E\xFF", true},   // ŽŸ, žÿ
        {"\xD7", "\xF7", false},          // × and ÷ are signs
        {"\xDF", "ss", false},            // ß has no capital of its own
    };
    HKEY key = open_key();
    for (const Pair &pair : PAIRS) {
        SCOPED_TRACE(pair.set_as);
        std::string name = std::string("v ") + pair.set_as;
        std::string other = std::string("v ") + pair.asked_as;
        ASSERT_EQ(set(key, name.c_str(), REG_SZ, "x"), ERROR_SUCCESS);
        EXPECT_EQ(query(key, other.c_str(), 16).result, pair.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);

        HKEY made = open_key(std::string("k ") + pair.set_as);
        ASSERT_EQ(set(made, "here", REG_SZ, "x"), ERROR_SUCCESS);
        // RegCreateKeyA makes a key that it does not find, so its success says nothing about the
        // names. The value "here" does: the second handle sees it only if both names led to one
        // key.
        HKEY asked = open_key(std::string("k ") + pair.asked_as);
        EXPECT_EQ(query(asked, "here", 16).result, pair.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
    }
}

// Keys made one level at a time down to 512 levels below the root, where
// the platform's documentation ends the tree.
TEST_F(Conformance, TheTreeIsFiveHundredAndTwelveLevelsDeep)
{
    HKEY key = open_key();
    int depth = 3;  // Software\inireg-conformance\<case>
    for (; depth < 512; ++depth) {
        HKEY below = nullptr;
        ASSERT_EQ(RegCreateKeyA(key, "a", &below), ERROR_SUCCESS) << depth + 1;
        // Closed at each level, so that no more than two handles are open at a time. In the first
        // round this also takes the case's own key off the fixture's list.
        close_key(key);
        key = below;
    }
    ASSERT_EQ(set(key, "v", REG_SZ, "deep"), ERROR_SUCCESS);
    EXPECT_EQ(query(key, "v", 16).result, ERROR_SUCCESS);
    HKEY below = nullptr;
    // The loop has ended with key at level 512, after making 509 keys below the three it started
    // from. This call asks for level 513.
    LONG made = RegCreateKeyA(key, "a", &below);
    EXPECT_AS_INTENDED(BOUNDS_KEY_DEPTH, made, ERROR_INVALID_PARAMETER, ERROR_SUCCESS);
    if (made == ERROR_SUCCESS)
        RegCloseKey(below);
    // The last key came from a direct call and is on no list, hence the plain close.
    RegCloseKey(key);
}

TEST_F(Conformance, PathStartingWithSeparatorIsRefused)
{
    HKEY key = nullptr;
    // Apart from the '\' in front, the path is the one that open_key uses, so that character is
    // the one cause of the refusal.
    std::string path = "\\" + key_path;
    EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key), ERROR_BAD_PATHNAME);
}

TEST_F(Conformance, StringStoredWithoutNul)
{
    HKEY key = open_key();
    ASSERT_EQ(set(key, "v", REG_SZ, "hello"), ERROR_SUCCESS);

    Query size_only = query(key, "v", 0, true);
    EXPECT_EQ(size_only.result, ERROR_SUCCESS);
    EXPECT_EQ(size_only.type, REG_SZ);
    EXPECT_EQ(size_only.size, 6u) << "the size counts the NUL that a read adds";

    Query exact = query(key, "v", 5);
    EXPECT_EQ(exact.result, ERROR_MORE_DATA) << "a buffer of the stored size has no room for the NUL";
    EXPECT_EQ(exact.size, 6u);

    // 6 is the least that holds the text and its NUL. With 16, the ten bytes behind must keep
    // their 'x': no more than the size told may be written.
    for (DWORD room : {6u, 16u}) {
        Query larger = query(key, "v", room);
        SCOPED_TRACE(room);
        EXPECT_EQ(larger.result, ERROR_SUCCESS);
        EXPECT_EQ(larger.type, REG_SZ);
        EXPECT_EQ(larger.size, 6u);
        EXPECT_EQ(larger.data.substr(0, 6), std::string("hello\0", 6));
        EXPECT_EQ(larger.data.substr(6), std::string(room - 6, 'x'));
    }
}

TEST_F(Conformance, StringStoredWithNul)
{
    HKEY key = open_key();
    ASSERT_EQ(set(key, "v", REG_SZ, std::string("hello\0", 6)), ERROR_SUCCESS);
    // The data brings its own NUL, so a read adds no second one: the size is 6, not 7.
    EXPECT_EQ(query(key, "v", 0, true).size, 6u);
    EXPECT_EQ(query(key, "v", 5).result, ERROR_MORE_DATA);
    Query exact = query(key, "v", 6);
    EXPECT_EQ(exact.result, ERROR_SUCCESS);
    EXPECT_EQ(exact.size, 6u);
    EXPECT_EQ(exact.data, std::string("hello\0", 6));
}

// The data of a text type, given with the byte that lies after it, and the
// bytes that a read of it gives.
struct GivenText {
    const char *what;
    DWORD type;
    std::string buffer;  // the data and, after size bytes, what follows it
    // The size told to RegSetValueExA, which may be less than the length of buffer. The byte at
    // this index is the one that decides whether a read counts a NUL.
    DWORD size;
    std::string read;
};

TEST_F(Conformance, TextCutFromALongerBufferReadsAsGiven)
{
    HKEY key = open_key();
    // In each row the byte just behind the data is an X, so no NUL was found there. The NUL inside
    // the multi-string does not matter, as only the last byte of the data and the one behind it
    // do.
    const GivenText cuts[] = {
        {"REG_SZ", REG_SZ, "abcX", 3, "abc"},
        {"REG_EXPAND_SZ", REG_EXPAND_SZ, "%a%X", 3, "%a%"},
        {"REG_MULTI_SZ", REG_MULTI_SZ, std::string("a\0bcX", 5), 4, std::string("a\0bc", 4)},
    };
    for (const GivenText &cut : cuts) {
        SCOPED_TRACE(cut.what);
        ASSERT_EQ(RegSetValueExA(key, cut.what, 0, cut.type, reinterpret_cast<const BYTE *>(cut.buffer.data()),
                                 cut.size),
                  ERROR_SUCCESS);
        Query size_only = query(key, cut.what, 0, true);
        EXPECT_EQ(size_only.result, ERROR_SUCCESS);
        EXPECT_EQ(size_only.type, cut.type);
        EXPECT_EQ(size_only.size, cut.size) << "no NUL lay after the data: none is counted";

        Query exact = query(key, cut.what, cut.size);
        EXPECT_EQ(exact.result, ERROR_SUCCESS) << "a buffer of the stored size takes it whole";
        EXPECT_EQ(exact.size, cut.size);
        EXPECT_EQ(exact.data, cut.read);

        // The first room is the smallest with a byte to spare for the NUL, the second a good deal
        // larger. The cast makes both entries DWORD.
        for (DWORD room : {cut.size + 1, static_cast<DWORD>(16)}) {
            SCOPED_TRACE(room);
            Query larger = query(key, cut.what, room);
            EXPECT_EQ(larger.result, ERROR_SUCCESS);
            EXPECT_EQ(larger.size, cut.size) << "the NUL written after the data is not counted";
            // For "abc" in 16 bytes this is the text, one NUL and 12 bytes still 'x'. So a caller
            // with room to spare gets a C string, though the size leaves the NUL out.
            EXPECT_EQ(larger.data, cut.read + std::string(1, '\0') + std::string(room - cut.size - 1, 'x'));
        }

        Query small = query(key, cut.what, cut.size - 1);
        EXPECT_EQ(small.result, ERROR_MORE_DATA);
        EXPECT_EQ(small.size, cut.size);
        // One byte too few and nothing is copied at all: the buffer is not filled as far as it
        // goes.
        EXPECT_EQ(small.data, std::string(cut.size - 1, 'x'));
    }
}

TEST_F(Conformance, TextCountsTheNulJustAfterIt)
{
    HKEY key = open_key();
    // A read is one byte longer than the size given only where a text that is not empty lacks its
    // NUL and one lies just behind it: the first three rows. Data that ends in a NUL, data of size
    // 0 and binary data read as they were given, whatever follows them.
    const GivenText texts[] = {
        {"a C string", REG_SZ, std::string("hello\0", 6), 5, std::string("hello\0", 6)},
        {"an expandable C string", REG_EXPAND_SZ, std::string("%a%\0", 4), 3, std::string("%a%\0", 4)},
        {"a multi-string without its last NUL", REG_MULTI_SZ, std::string("a\0bc\0", 5), 4,
         std::string("a\0bc\0", 5)},
        {"a multi-string with it", REG_MULTI_SZ, std::string("a\0bc\0X", 6), 5, std::string("a\0bc\0", 5)},
        {"a text ending in a NUL", REG_SZ, std::string("ab\0X", 4), 3, std::string("ab\0", 3)},
        {"size 0 with a NUL after", REG_SZ, std::string("\0", 1), 0, ""},
        {"size 0 of an expandable text", REG_EXPAND_SZ, std::string("\0", 1), 0, ""},
        {"size 0 of a multi-string", REG_MULTI_SZ, std::string("\0", 1), 0, ""},
        {"size 0 with text after", REG_MULTI_SZ, "abc", 0, ""},
        {"binary data with a NUL after", REG_BINARY, std::string("abc\0", 4), 3, "abc"},
    };
    for (const GivenText &text : texts) {
        SCOPED_TRACE(text.what);
        ASSERT_EQ(RegSetValueExA(key, text.what, 0, text.type, reinterpret_cast<const BYTE *>(text.buffer.data()),
                                 text.size),
                  ERROR_SUCCESS);
        Query size_only = query(key, text.what, 0, true);
        EXPECT_EQ(size_only.result, ERROR_SUCCESS);
        EXPECT_EQ(size_only.size, text.read.size());
        Query got = query(key, text.what, 16);
        EXPECT_EQ(got.result, ERROR_SUCCESS);
        EXPECT_EQ(got.type, text.type);
        EXPECT_EQ(got.size, text.read.size());
        EXPECT_EQ(got.data, text.read + std::string(16 - text.read.size(), 'x')) << "nothing written after it";
    }
}

TEST_F(Conformance, ATextCutAndTheSameTextCountedReplaceEachOther)
{
    HKEY key = open_key();
    const char *cut = "abcX";
    const char *counted = "abc";
    // The second round puts the cut text over the counted one, so the replacement is tried in both
    // directions. The bytes stored are "abc" each time, and only the byte behind them differs, so
    // an implementation that skips a set of equal data would fail.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>(cut), 3), ERROR_SUCCESS);
        EXPECT_EQ(query(key, "v", 0, true).size, 3u);
        ASSERT_EQ(RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>(counted), 3), ERROR_SUCCESS);
        Query got = query(key, "v", 16);
        EXPECT_EQ(got.size, 4u);
        EXPECT_EQ(got.data.substr(0, 5), std::string("abc\0x", 5));
    }
}

TEST_F(Conformance, BinaryValueGainsNoNul)
{
    HKEY key = open_key();
    // The NUL in the middle does not end binary data, and the NUL that std::string keeps behind it
    // is not counted, as the type is no text.
    ASSERT_EQ(set(key, "v", REG_BINARY, std::string("a\0c", 3)), ERROR_SUCCESS);
    for (DWORD room : {3u, 16u}) {
        Query got = query(key, "v", room);
        SCOPED_TRACE(room);
        EXPECT_EQ(got.result, ERROR_SUCCESS);
        EXPECT_EQ(got.type, REG_BINARY);
        EXPECT_EQ(got.size, 3u);
        EXPECT_EQ(got.data, std::string("a\0c", 3) + std::string(room - 3, 'x'));
    }
}

TEST_F(Conformance, EmptyStringValue)
{
    HKEY key = open_key();
    ASSERT_EQ(set(key, "v", REG_SZ, ""), ERROR_SUCCESS);
    Query got = query(key, "v", 16);
    EXPECT_EQ(got.result, ERROR_SUCCESS);
    EXPECT_EQ(got.type, REG_SZ);
    // 0 and not 1, though a NUL lies behind the empty data: the NUL is added to texts that have at
    // least one byte.
    EXPECT_EQ(got.size, 0u);
}

TEST_F(Conformance, ReplacingAValueReplacesTypeAndBytes)
{
    HKEY key = open_key();
    ASSERT_EQ(set(key, "v", REG_SZ, "a longer text"), ERROR_SUCCESS);
    // The new data is shorter than the 13 bytes it replaces and of another type, so a type or size
    // kept from before would show.
    ASSERT_EQ(set(key, "v", REG_BINARY, "ab"), ERROR_SUCCESS);
    Query got = query(key, "v", 16);
    EXPECT_EQ(got.result, ERROR_SUCCESS);
    EXPECT_EQ(got.type, REG_BINARY);
    EXPECT_EQ(got.size, 2u);
    EXPECT_EQ(got.data.substr(0, 2), "ab");
}

TEST_F(Conformance, DefaultValueHasTwoNames)
{
    HKEY key = open_key();
    ASSERT_EQ(set(key, nullptr, REG_SZ, "dflt"), ERROR_SUCCESS);
    EXPECT_EQ(query(key, "", 16).data.substr(0, 5), std::string("dflt\0", 5));
    // The default value is set under NULL and read under "", then the other way round, so both
    // names must lead to one value and not to two that happen to exist.
    ASSERT_EQ(set(key, "", REG_SZ, "other"), ERROR_SUCCESS);
    EXPECT_EQ(query(key, nullptr, 16).data.substr(0, 6), std::string("other\0", 6));
}

TEST_F(Conformance, MissingValue)
{
    HKEY key = open_key();
    EXPECT_EQ(query(key, "missing", 16).result, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(query(key, "missing", 0, true).result, ERROR_FILE_NOT_FOUND);
}

TEST_F(Conformance, BufferTooSmallGivesTheNeededSize)
{
    HKEY key = open_key();
    ASSERT_EQ(set(key, "v", REG_SZ, "hello world"), ERROR_SUCCESS);
    Query small = query(key, "v", 4);
    EXPECT_EQ(small.result, ERROR_MORE_DATA);
    // The 11 bytes of the text and the NUL that a read adds. A caller can therefore take this size
    // for the next buffer as it is, which the last query does.
    EXPECT_EQ(small.size, 12u);
    EXPECT_EQ(small.size, query(key, "v", 0, true).size) << "the needed size is the size a NULL buffer gets";
    Query enough = query(key, "v", small.size);
    EXPECT_EQ(enough.result, ERROR_SUCCESS);
    EXPECT_EQ(enough.data, std::string("hello world\0", 12));
}

TEST_F(Conformance, ClosedHandleIsRefused)
{
    HKEY key = open_key();
    // close_key takes the handle off the fixture's list, so TearDown does not close it again. No
    // key is opened from here to the end of the case, so the number cannot come to stand for
    // another key in the meantime.
    ASSERT_EQ(close_key(key), ERROR_SUCCESS);
    EXPECT_EQ(set(key, "v", REG_SZ, "x"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(query(key, "v", 16).result, ERROR_INVALID_HANDLE);
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyA(key, "sub", &sub), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(Conformance, NullHandleIsRefused)
{
    // A marker that is neither NULL nor a handle of the case, so that a call which writes anything
    // to the result can be told from one that leaves it.
    HKEY key = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234));
    EXPECT_EQ(RegCreateKeyA(nullptr, key_path.c_str(), &key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(key, reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234))) << "the result is left as it was";
    EXPECT_EQ(set(nullptr, "v", REG_SZ, "x"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(query(nullptr, "v", 16).result, ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
}

TEST_F(Conformance, ClosingARootIsHarmless)
{
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    // The close above reports success but must not end the root: a key can still be opened under
    // it.
    HKEY key = open_key();
    EXPECT_NE(key, nullptr);
}

TEST_F(Conformance, QueryArgumentsAreChecked)
{
    HKEY key = open_key();
    ASSERT_EQ(set(key, "v", REG_SZ, "x"), ERROR_SUCCESS);
    BYTE data[16];
    DWORD size = sizeof data;
    DWORD reserved = 0;
    // The reserved argument has to be NULL itself. A pointer to a DWORD of 0 is refused like any
    // other.
    EXPECT_EQ(RegQueryValueExA(key, "v", &reserved, nullptr, data, &size), ERROR_INVALID_PARAMETER);
    // A buffer without a size is refused, as the call could not know how much it may write.
    EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, data, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Conformance, NonzeroReservedOnSet)
{
    HKEY key = open_key();
    ASSERT_EQ(set(key, "v", REG_SZ, "old"), ERROR_SUCCESS);
    LONG result = RegSetValueExA(key, "v", 1, REG_SZ, reinterpret_cast<const BYTE *>("new"), 3);
    EXPECT_AS_INTENDED(CHECKS_RESERVED, result, ERROR_INVALID_PARAMETER, ERROR_SUCCESS);
    EXPECT_AS_INTENDED(CHECKS_RESERVED, query(key, "v", 16).data.substr(0, 3), std::string("old"),
                       std::string("new"));
}

TEST_F(Conformance, LongValueName)
{
    HKEY key = open_key();
    // 255 bytes is MAX_NAME_SIZE, the longest name that the store takes, and the next name is one
    // byte longer. Only that one differs between the two sides.
    std::string longest(255, 'n');
    EXPECT_EQ(set(key, longest.c_str(), REG_SZ, "x"), ERROR_SUCCESS);
    EXPECT_EQ(query(key, longest.c_str(), 16).result, ERROR_SUCCESS);
    std::string too_long(256, 'n');
    EXPECT_AS_INTENDED(LIMITS_VALUE_NAMES, set(key, too_long.c_str(), REG_SZ, "x"), ERROR_INVALID_PARAMETER,
                       ERROR_SUCCESS);
}

TEST_F(Conformance, NullResultPointer)
{
    RUN_ON_STANDIN_ONLY(CHECKS_RESULT_POINTER);
    EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, key_path.c_str(), nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Conformance, NullDataWithASize)
{
    HKEY key = open_key();
    for (DWORD type : {REG_NONE, REG_BINARY, REG_DWORD, REG_QWORD, REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ}) {
        SCOPED_TRACE(type);
        bool text = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
        if (ON_PLATFORM && text)
            continue;  // the platform crashes: why(CHECKS_DATA_POINTER)
        EXPECT_EQ(RegSetValueExA(key, "v", 0, type, nullptr, 4), ERROR_NOACCESS);
        // A refused set may leave no value behind. All types share the name v, so a value stored
        // for one of them would also show in the rounds after it.
        EXPECT_EQ(query(key, "v", 16).result, ERROR_FILE_NOT_FOUND);
    }
}

// ---- Out-parameters of failed calls ----

// Handles of each kind that a failing call may get.
enum class Handle { open, closed, bad, null };

// A handle of kind: the case's key (open), one closed, a number no call
// returned, or NULL.
HKEY handle_of(Handle kind, HKEY open, HKEY closed)
{
    switch (kind) {
    case Handle::open:
        return open;
    case Handle::closed:
        return closed;
    case Handle::bad:
        // Has to be a number that no call gave out; it differs from UNTOUCHED_KEY, so a call that
        // copied its handle into the result would be noticed.
        return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x1234));
    case Handle::null:
        break;
    }
    return nullptr;
}

// No call in these cases gives this type, so a type variable that still holds it was not written
// to.
const DWORD UNTOUCHED_TYPE = 12345;
// The value of a result that the call has not written. It is not NULL, since several failures set
// the result to NULL.
const HKEY UNTOUCHED_KEY = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x5678));

TEST_F(Conformance, FailedCreateKeySetsTheResult)
{
    HKEY key = open_key();
    HKEY closed = open_key("closed");
    // Closed at once, to have a number that was a handle and is one no longer. No key is opened
    // afterwards that could be given the same number.
    ASSERT_EQ(close_key(closed), ERROR_SUCCESS);
    struct Row {
        Handle handle;
        bool under_root;  // the path is under HKEY_LOCAL_MACHINE, not the handle
        const char *path;
        LONG result;
        // Only a NULL handle leaves the result as it was. A closed or bad handle and a path that
        // starts with '\' set it to NULL, so a caller may not count on an old handle surviving a
        // failed call.
        HKEY after;
    } rows[] = {
        {Handle::null, false, "sub", ERROR_INVALID_HANDLE, UNTOUCHED_KEY},
        {Handle::null, false, "", ERROR_INVALID_HANDLE, UNTOUCHED_KEY},
        {Handle::closed, false, "sub", ERROR_INVALID_HANDLE, nullptr},
        {Handle::closed, false, nullptr, ERROR_INVALID_HANDLE, nullptr},
        {Handle::bad, false, "sub", ERROR_INVALID_HANDLE, nullptr},
        {Handle::open, false, "\\sub", ERROR_BAD_PATHNAME, nullptr},
        {Handle::open, true, "\\Software", ERROR_BAD_PATHNAME, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << "handle " << static_cast<int>(row.handle) << ", path "
                                          << (row.path ? row.path : "(null)"));
        HKEY handle = row.under_root ? HKEY_LOCAL_MACHINE : handle_of(row.handle, key, closed);
        HKEY result = UNTOUCHED_KEY;
        EXPECT_EQ(RegCreateKeyA(handle, row.path, &result), row.result);
        EXPECT_EQ(result, row.after);
    }
}

TEST_F(Conformance, FailedQuerySetsTypeAndSize)
{
    HKEY key = open_key();
    ASSERT_EQ(set(key, "v", REG_SZ, std::string("hello\0", 6)), ERROR_SUCCESS);
    HKEY closed = open_key("closed");
    ASSERT_EQ(close_key(closed), ERROR_SUCCESS);
    // Passed by address in the rows with a reserved pointer: the pointer's being there is the
    // error, not the number behind it.
    DWORD zero = 0;
    struct Row {
        Handle handle;
        const char *name;
        bool reserved;   // pass a reserved pointer
        bool with_type;  // pass a type pointer
        bool with_data;  // pass a 16-byte buffer
        bool with_size;  // pass a size, of 16
        LONG result;
        DWORD type_after;
        DWORD size_after;
    } rows[] = {
        // No such value: type 0; a size query gets 0, a buffer's size stays.
        {Handle::open, "missing", false, true, true, true, ERROR_FILE_NOT_FOUND, 0, 16},
        {Handle::open, "missing", false, true, false, true, ERROR_FILE_NOT_FOUND, 0, 0},
        {Handle::open, "missing", false, true, false, false, ERROR_FILE_NOT_FOUND, 0, 16},
        {Handle::open, "missing", false, false, false, true, ERROR_FILE_NOT_FOUND, UNTOUCHED_TYPE, 0},
        // A closed or bad handle, whether the value exists or not: the same.
        {Handle::closed, "v", false, true, true, true, ERROR_INVALID_HANDLE, 0, 16},
        {Handle::closed, "v", false, true, false, true, ERROR_INVALID_HANDLE, 0, 0},
        {Handle::closed, "missing", false, true, true, true, ERROR_INVALID_HANDLE, 0, 16},
        {Handle::closed, "missing", false, true, false, true, ERROR_INVALID_HANDLE, 0, 0},
        {Handle::closed, "v", false, false, false, true, ERROR_INVALID_HANDLE, UNTOUCHED_TYPE, 0},
        {Handle::bad, "v", false, true, true, true, ERROR_INVALID_HANDLE, 0, 16},
        {Handle::bad, "v", false, true, false, true, ERROR_INVALID_HANDLE, 0, 0},
        {Handle::bad, "missing", false, true, false, true, ERROR_INVALID_HANDLE, 0, 0},
        // A NULL handle and the argument errors change nothing.
        {Handle::null, "v", false, true, true, true, ERROR_INVALID_HANDLE, UNTOUCHED_TYPE, 16},
        {Handle::null, "v", false, true, false, true, ERROR_INVALID_HANDLE, UNTOUCHED_TYPE, 16},
        {Handle::null, "missing", false, true, false, true, ERROR_INVALID_HANDLE, UNTOUCHED_TYPE, 16},
        {Handle::open, "v", true, true, true, true, ERROR_INVALID_PARAMETER, UNTOUCHED_TYPE, 16},
        {Handle::open, "v", true, true, false, true, ERROR_INVALID_PARAMETER, UNTOUCHED_TYPE, 16},
        {Handle::open, "missing", true, true, false, true, ERROR_INVALID_PARAMETER, UNTOUCHED_TYPE, 16},
        {Handle::open, "v", false, true, true, false, ERROR_INVALID_PARAMETER, UNTOUCHED_TYPE, 16},
        {Handle::open, "missing", false, true, true, false, ERROR_INVALID_PARAMETER, UNTOUCHED_TYPE, 16},
        // Too small a buffer: the type and the size needed, the buffer untouched.
        {Handle::open, "v", false, true, true, true, ERROR_MORE_DATA, REG_SZ, 6},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << "handle " << static_cast<int>(row.handle) << ", " << row.name
                                          << (row.reserved ? ", reserved" : "") << (row.with_type ? ", type" : "")
                                          << (row.with_data ? ", data" : "") << (row.with_size ? ", size" : ""));
        std::string buffer(16, 'x');
        DWORD type = UNTOUCHED_TYPE;
        // The too-small row gets a buffer of 3 bytes.
        DWORD size = row.result == ERROR_MORE_DATA ? 3 : 16;
        LONG result = RegQueryValueExA(handle_of(row.handle, key, closed), row.name, row.reserved ? &zero : nullptr,
                                       row.with_type ? &type : nullptr,
                                       row.with_data ? reinterpret_cast<BYTE *>(&buffer[0]) : nullptr,
                                       row.with_size ? &size : nullptr);
        EXPECT_EQ(result, row.result);
        // A row without a type pointer must leave the variable at its start value, since the call
        // was never told of it. The size below is treated in the same way.
        EXPECT_EQ(type, row.with_type ? row.type_after : UNTOUCHED_TYPE);
        EXPECT_EQ(size, row.with_size ? row.size_after : 16u);
        // Holds for the row with ERROR_MORE_DATA too: 3 bytes were offered for 6, and none of them
        // is written.
        EXPECT_EQ(buffer, std::string(16, 'x')) << "the buffer is left as it was";
    }
}

// ---- The other predefined roots ----

// The key of HKEY_CURRENT_CONFIG, below HKEY_LOCAL_MACHINE.
const char CURRENT_CONFIG[] = "System\\CurrentControlSet\\Hardware Profiles\\Current";

// The keys and values that a case makes outside its own key, each named
// inireg-conformance-<case>: below the user's and the machine's classes,
// the current hardware profile and HKEY_DYN_DATA, and values of that name
// of the first three. On the platform they are removed when this is made
// and when the case ends; natively each case has a prefix of its own.
class OwnKeys {
public:
    // name is set before the body runs, as remove() builds its paths from it. Removing at the
    // start clears what a run that was cut off may have left.
    OwnKeys() : name("inireg-conformance-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
    {
        remove();
    }
    // Runs when the case's scope ends, after the case has closed its handles to these keys.
    ~OwnKeys() { remove(); }
    // Not copyable, as the end of a copy would remove the keys while the case still uses them.
    OwnKeys(const OwnKeys &) = delete;
    OwnKeys &operator=(const OwnKeys &) = delete;

    const std::string name;

private:
    void remove()
    {
#ifdef _WIN32
        const struct {
            HKEY root;
            const char *parent;
        } places[] = {{HKEY_LOCAL_MACHINE, "Software\\Classes"},
                      {HKEY_CURRENT_USER, "Software\\Classes"},
                      {HKEY_LOCAL_MACHINE, CURRENT_CONFIG},
                      {HKEY_DYN_DATA, ""}};
        for (const auto &place : places) {
            // An empty parent stands for the root itself. The name is then used alone, because a
            // path that starts with '\' is refused.
            std::string path = *place.parent ? std::string(place.parent) + "\\" + name : name;
            LONG deleted = RegDeleteTreeA(place.root, path.c_str());
            EXPECT_TRUE(deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) << path << ": " << deleted;
            HKEY parent = nullptr;
            // Opens the parent rather than creating it, so that cleaning up makes no key that was
            // not there. HKEY_DYN_DATA, with its empty parent, is left out: no case sets a value
            // on that root.
            if (*place.parent && RegOpenKeyA(place.root, place.parent, &parent) == ERROR_SUCCESS) {
                deleted = RegDeleteValueA(parent, name.c_str());
                EXPECT_TRUE(deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) << name << ": " << deleted;
                RegCloseKey(parent);
            }
        }
#endif
    }
};

// Create or open path under root; fails the case on error. The caller closes it.
HKEY make_key(HKEY root, const std::string &path)
{
    HKEY handle = nullptr;
    EXPECT_EQ(RegCreateKeyA(root, path.c_str(), &handle), ERROR_SUCCESS) << path;
    return handle;
}

// The text of value name of handle (with its NUL, as a read gives it), or
// "<error N>".
std::string text_of(HKEY handle, const char *name)
{
    // 64 bytes suffice for the values of these cases. A longer one would come out as "<error
    // 234>", which is ERROR_MORE_DATA.
    Query got = query(handle, name, 64);
    // A failure becomes a text, so that a case can expect "a value" on one side and "no value" on
    // the other in a single comparison: "<error 2>" is ERROR_FILE_NOT_FOUND.
    if (got.result != ERROR_SUCCESS)
        return "<error " + std::to_string(got.result) + ">";
    return got.data.substr(0, got.size);
}

TEST_F(Conformance, ClassesRootIsTheMachinesClasses)
{
    OwnKeys own;
    std::string machine_path = "Software\\Classes\\" + own.name;
    HKEY through = make_key(HKEY_CLASSES_ROOT, own.name + "\\sub");
    ASSERT_EQ(set(through, "v", REG_SZ, std::string("view\0", 5)), ERROR_SUCCESS);
    HKEY machine = make_key(HKEY_LOCAL_MACHINE, machine_path + "\\sub");
    // make_key creates what it does not find, so opening the key from the machine's side proves
    // nothing by itself. The value set through the view does: a key just made would be empty.
    EXPECT_EQ(text_of(machine, "v"), std::string("view\0", 5)) << "a key and value made through the view";
    ASSERT_EQ(set(machine, "w", REG_SZ, std::string("machine\0", 8)), ERROR_SUCCESS);
    EXPECT_EQ(text_of(through, "w"), std::string("machine\0", 8)) << "a value of the machine's, through the view";

    // A key made under the machine's classes, opened through the view and
    // below a handle of it.
    HKEY made = make_key(HKEY_LOCAL_MACHINE, machine_path + "\\made");
    ASSERT_EQ(set(made, nullptr, REG_SZ, std::string("default\0", 8)), ERROR_SUCCESS);
    HKEY top = make_key(HKEY_CLASSES_ROOT, own.name);
    HKEY below = make_key(top, "made");
    EXPECT_EQ(text_of(below, ""), std::string("default\0", 8));
    HKEY deeper = make_key(below, "deeper");
    ASSERT_EQ(set(deeper, "d", REG_BINARY, "db"), ERROR_SUCCESS);
    // The key was made through two handles one below the other, both taken from the view. From the
    // machine's root it is reached by its full path, so handles below the view stay tied to the
    // machine's classes.
    HKEY deeper_machine = make_key(HKEY_LOCAL_MACHINE, machine_path + "\\made\\deeper");
    EXPECT_EQ(text_of(deeper_machine, "d"), "db");

    // The view's root: its values are the machine's classes key's.
    ASSERT_EQ(set(HKEY_CLASSES_ROOT, own.name.c_str(), REG_SZ, std::string("root\0", 5)), ERROR_SUCCESS);
    EXPECT_EQ(text_of(HKEY_CLASSES_ROOT, own.name.c_str()), std::string("root\0", 5));
    HKEY classes = make_key(HKEY_LOCAL_MACHINE, "Software\\Classes");
    EXPECT_EQ(text_of(classes, own.name.c_str()), std::string("root\0", 5));
    // The view's root gives the usual code for a missing value, so the reads above did not succeed
    // just because any name would.
    EXPECT_EQ(text_of(HKEY_CLASSES_ROOT, (own.name + "-missing").c_str()), "<error 2>");
    EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);

    for (HKEY handle : {through, machine, made, top, below, deeper, deeper_machine, classes})
        EXPECT_EQ(RegCloseKey(handle), ERROR_SUCCESS);
}

TEST_F(Conformance, ClassesRootPutsTheUsersKeysFirst)
{
    OwnKeys own;
    HKEY user = make_key(HKEY_CURRENT_USER, "Software\\Classes\\" + own.name);
    HKEY machine = make_key(HKEY_LOCAL_MACHINE, "Software\\Classes\\" + own.name);
    // The four values cover a name in both keys, once in each, and a name in only one of them.
    // They are set without their NUL, which a read then adds: "user" is expected as 5 bytes and
    // "machine" as 8.
    ASSERT_EQ(set(user, "both", REG_SZ, "user"), ERROR_SUCCESS);
    ASSERT_EQ(set(machine, "both", REG_SZ, "machine"), ERROR_SUCCESS);
    ASSERT_EQ(set(user, "u", REG_SZ, "user only"), ERROR_SUCCESS);
    ASSERT_EQ(set(machine, "m", REG_SZ, "machine only"), ERROR_SUCCESS);

    HKEY view = make_key(HKEY_CLASSES_ROOT, own.name);
    EXPECT_AS_INTENDED(MERGES_THE_USERS_CLASSES, text_of(view, "both"), std::string("user\0", 5),
                       std::string("machine\0", 8));
    EXPECT_AS_INTENDED(MERGES_THE_USERS_CLASSES, text_of(view, "u"), std::string("user only\0", 10),
                       std::string("<error 2>"));
    EXPECT_EQ(text_of(view, "m"), std::string("machine only\0", 13)) << "the machine's, which the user's key lacks";

    // A value set through the view goes to the user's key, which is there.
    ASSERT_EQ(set(view, "new", REG_SZ, "set"), ERROR_SUCCESS);
    // The value is looked for in both keys, as its place is what differs: natively it is in the
    // user's and missing from the machine's, on the platform the other way round. Through the view
    // it reads the same on both.
    EXPECT_AS_INTENDED(MERGES_THE_USERS_CLASSES, text_of(user, "new"), std::string("set\0", 4),
                       std::string("<error 2>"));
    EXPECT_AS_INTENDED(MERGES_THE_USERS_CLASSES, text_of(machine, "new"), std::string("<error 2>"),
                       std::string("set\0", 4));
    EXPECT_EQ(text_of(view, "new"), std::string("set\0", 4));

    // A key that only the user's classes have opens through the view, and
    // takes the values set through it.
    HKEY mine = make_key(user, "mine");
    ASSERT_EQ(set(mine, "u", REG_SZ, "mine"), ERROR_SUCCESS);
    // On the platform no machine's key of this name exists yet, so this call makes one, empty, and
    // the value u is then missing. Natively it opens the user's key.
    HKEY mine_view = make_key(HKEY_CLASSES_ROOT, own.name + "\\mine");
    EXPECT_AS_INTENDED(MERGES_THE_USERS_CLASSES, text_of(mine_view, "u"), std::string("mine\0", 5),
                       std::string("<error 2>"));
    ASSERT_EQ(set(mine_view, "w", REG_SZ, "w"), ERROR_SUCCESS);
    EXPECT_AS_INTENDED(MERGES_THE_USERS_CLASSES, text_of(mine, "w"), std::string("w\0", 2), std::string("<error 2>"));

    // The view's root takes values as its keys do: in the user's classes
    // key, which is there now.
    ASSERT_EQ(set(HKEY_CLASSES_ROOT, own.name.c_str(), REG_SZ, "root"), ERROR_SUCCESS);
    // This key is the parent of the one made first in this case, so it was there when the value
    // was set through the view's root.
    HKEY user_classes = make_key(HKEY_CURRENT_USER, "Software\\Classes");
    EXPECT_AS_INTENDED(MERGES_THE_USERS_CLASSES, text_of(user_classes, own.name.c_str()), std::string("root\0", 5),
                       std::string("<error 2>"));
    EXPECT_EQ(text_of(HKEY_CLASSES_ROOT, own.name.c_str()), std::string("root\0", 5));

    for (HKEY handle : {user, machine, view, mine, mine_view, user_classes})
        EXPECT_EQ(RegCloseKey(handle), ERROR_SUCCESS);
}

TEST_F(Conformance, CurrentConfigIsTheCurrentHardwareProfile)
{
    OwnKeys own;
    std::string machine_path = std::string(CURRENT_CONFIG) + "\\" + own.name;
    HKEY config = make_key(HKEY_CURRENT_CONFIG, own.name + "\\sub");
    ASSERT_EQ(set(config, "v", REG_SZ, "config"), ERROR_SUCCESS);
    HKEY machine = make_key(HKEY_LOCAL_MACHINE, machine_path + "\\sub");
    EXPECT_EQ(text_of(machine, "v"), std::string("config\0", 7));
    ASSERT_EQ(set(machine, "w", REG_DWORD, std::string("\x01\0\0\0", 4)), ERROR_SUCCESS);
    // text_of serves for any type, as it gives the bytes up to the size told. A REG_DWORD comes
    // back as its 4 bytes, with no NUL added.
    EXPECT_EQ(text_of(config, "w"), std::string("\x01\0\0\0", 4));

    // Its root's values are the profile key's.
    ASSERT_EQ(set(HKEY_CURRENT_CONFIG, own.name.c_str(), REG_SZ, "root"), ERROR_SUCCESS);
    HKEY profile = make_key(HKEY_LOCAL_MACHINE, CURRENT_CONFIG);
    EXPECT_EQ(text_of(profile, own.name.c_str()), std::string("root\0", 5));
    EXPECT_EQ(text_of(HKEY_CURRENT_CONFIG, own.name.c_str()), std::string("root\0", 5));
    EXPECT_EQ(text_of(HKEY_CURRENT_CONFIG, (own.name + "-missing").c_str()), "<error 2>");

    HKEY result = UNTOUCHED_KEY;
    EXPECT_EQ(RegCreateKeyA(HKEY_CURRENT_CONFIG, "\\sub", &result), ERROR_BAD_PATHNAME);
    // The failed call has put NULL in place of the marker, as it does under the other roots.
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(RegCloseKey(HKEY_CURRENT_CONFIG), ERROR_SUCCESS);
    for (HKEY handle : {config, machine, profile})
        EXPECT_EQ(RegCloseKey(handle), ERROR_SUCCESS);
}

TEST_F(Conformance, DynDataIsATreeOfItsOwn)
{
    OwnKeys own;
    HKEY dyn = make_key(HKEY_DYN_DATA, own.name + "\\sub");
    ASSERT_EQ(set(dyn, "v", REG_SZ, "dyn"), ERROR_SUCCESS);
    HKEY again = make_key(HKEY_DYN_DATA, own.name);
    // The names here are in other case than those set, so this root matches names as the others
    // do.
    HKEY sub = make_key(again, "SUB");
    EXPECT_EQ(text_of(sub, "V"), std::string("dyn\0", 4));
    // Not the key of that name under the machine's classes, say.
    HKEY elsewhere = make_key(HKEY_CLASSES_ROOT, own.name + "\\sub");
    // make_key makes this key if it is not there, so only the missing value tells that
    // HKEY_DYN_DATA has a tree apart from the classes.
    EXPECT_EQ(text_of(elsewhere, "v"), "<error 2>");
    EXPECT_EQ(RegCloseKey(HKEY_DYN_DATA), ERROR_SUCCESS);
    for (HKEY handle : {dyn, again, sub, elsewhere})
        EXPECT_EQ(RegCloseKey(handle), ERROR_SUCCESS);
}

// The performance roots.
const HKEY PERFORMANCE_ROOTS[] = {HKEY_PERFORMANCE_DATA, HKEY_PERFORMANCE_TEXT, HKEY_PERFORMANCE_NLSTEXT};

TEST_F(Conformance, PerformanceRootsHoldNoKeys)
{
    for (HKEY root : PERFORMANCE_ROOTS) {
        SCOPED_TRACE(reinterpret_cast<ULONG_PTR>(root));
        // The root is judged before the path: "\sub" gets ERROR_INVALID_HANDLE here, where the
        // other roots answer ERROR_BAD_PATHNAME, and an empty path, which opens any other key
        // again, is refused too.
        for (const char *path : {"sub", "", static_cast<const char *>(nullptr), "\\sub"}) {
            HKEY result = UNTOUCHED_KEY;
            EXPECT_EQ(RegCreateKeyA(root, path, &result), ERROR_INVALID_HANDLE) << (path ? path : "(null)");
            EXPECT_EQ(result, nullptr);
        }
        EXPECT_EQ(set(root, "v", REG_SZ, "x"), ERROR_INVALID_HANDLE);
        EXPECT_EQ(set(root, nullptr, REG_SZ, "x"), ERROR_INVALID_HANDLE);
        // Closing one of these roots succeeds although it refuses keys and values, so a caller can
        // close whatever root it was given without a special case.
        EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
    }
}

TEST_F(Conformance, PerformanceRootsGiveTheCounterTables)
{
    // The literal is in pieces because a digit right after \0 would be read as part of the escape:
    // "\01847" starts with the character of number 1. The length 24 is 2 + 5 + 5 for the numbers
    // with their NULs and 12 for the end marker with its two.
    const std::string counters("1\0" "1847\0" "1846\0" "End Marker\0\0", 24);
    const std::string help("1847\0" "End Marker\0\0", 17);
    const struct {
        const char *name;
        const std::string &table;
    } rows[] = {{"Counter", counters}, {"counter 009", counters}, {"Help", help}, {"HELP 009", help}};
    for (HKEY root : PERFORMANCE_ROOTS) {
        for (const auto &row : rows) {
            SCOPED_TRACE(::testing::Message() << reinterpret_cast<ULONG_PTR>(root) << " " << row.name);
            DWORD table_size = static_cast<DWORD>(row.table.size());
            Query got = query(root, row.name, 64);
            EXPECT_EQ(got.result, ERROR_SUCCESS);
            EXPECT_EQ(got.type, REG_MULTI_SZ);
            EXPECT_EQ(got.size, table_size);
            EXPECT_EQ(got.data, row.table + std::string(64 - table_size, 'x'));
            Query size_only = query(root, row.name, 0, true);
            EXPECT_EQ(size_only.result, ERROR_SUCCESS);
            EXPECT_EQ(size_only.type, REG_MULTI_SZ);
            EXPECT_EQ(size_only.size, table_size);
            // One byte too few: the size needed is told and nothing is copied, as with a value of
            // an ordinary key. The data block of the next case behaves otherwise.
            Query small = query(root, row.name, table_size - 1);
            EXPECT_EQ(small.result, ERROR_MORE_DATA);
            EXPECT_EQ(small.type, REG_MULTI_SZ);
            EXPECT_EQ(small.size, table_size) << "a table's size is told";
            EXPECT_EQ(small.data, std::string(table_size - 1, 'x'));
        }
    }
}

// The little-endian number of 4 bytes at at in bytes.
DWORD dword_at(const std::string &bytes, size_t at)
{
    DWORD number = 0;
    // Goes from the highest byte down, so the bytes 01 00 00 00 give 1. The cast keeps a byte
    // above 0x7F from being extended with its sign. All 4 bytes must lie within bytes.
    for (size_t i = 4; i > 0; --i)
        number = number << 8 | static_cast<unsigned char>(bytes[at + i - 1]);
    return number;
}

TEST_F(Conformance, PerformanceRootsGiveADataBlockWithoutObjects)
{
    for (HKEY root : PERFORMANCE_ROOTS) {
        for (const char *name : {"Global", "Costly", "230", "", static_cast<const char *>(nullptr)}) {
            SCOPED_TRACE(::testing::Message() << reinterpret_cast<ULONG_PTR>(root) << " " << (name ? name : "(null)"));
            Query got = query(root, name, 512);
            ASSERT_EQ(got.result, ERROR_SUCCESS);
            EXPECT_EQ(got.type, REG_BINARY);
            // 88 bytes stand before the computer's name, and the name takes at least 4, one
            // character and its NUL in UTF-16. Rounded up to a multiple of 8 that is 96. Being
            // fatal, the check also guards the fixed offsets read below.
            ASSERT_GE(got.size, 96u);
            EXPECT_EQ(got.size % 8, 0u);
            const std::string &block = got.data;
            EXPECT_EQ(block.substr(0, 8), std::string("P\0E\0R\0F\0", 8));
            EXPECT_EQ(dword_at(block, 8), 1u) << "little-endian";
            EXPECT_EQ(dword_at(block, 12), 1u) << "version";
            EXPECT_EQ(dword_at(block, 16), 1u) << "revision";
            EXPECT_EQ(dword_at(block, 20), got.size) << "the whole block's length";
            // The header is as long as the whole block, because no object follows it; the count of
            // 0 below says the same.
            EXPECT_EQ(dword_at(block, 24), got.size) << "the header's length";
            EXPECT_EQ(dword_at(block, 28), 0u) << "no object types";
            // 80 96 98 00, lowest byte first, is 0x989680, which is 10,000,000.
            EXPECT_EQ(block.substr(64, 8), std::string("\x80\x96\x98\0\0\0\0\0", 8)) << "a counter of 10 MHz";
            // The computer's name, in capitals, in UTF-16 with its NUL.
            DWORD name_size = dword_at(block, 80);
            EXPECT_EQ(dword_at(block, 84), 88u);
            ASSERT_GE(name_size, 4u);
            // Must hold before the name is cut out, as a size running past the block would take in
            // bytes that the call never wrote.
            ASSERT_LE(88 + name_size, got.size);
            std::string computer = block.substr(88, name_size);
            EXPECT_EQ(computer.substr(name_size - 2), std::string("\0\0", 2));
            // Goes through the name two bytes at a time and stops before its closing NUL. Each
            // character must have a first byte that is neither 0 nor a small letter and a second
            // byte of 0, so a NUL inside the name fails.
            for (size_t i = 0; i + 2 < name_size; i += 2) {
                EXPECT_NE(computer[i], '\0');
                EXPECT_FALSE(computer[i] >= 'a' && computer[i] <= 'z') << computer;
                EXPECT_EQ(computer[i + 1], '\0');
            }

            // Too small a buffer, or none, is told ERROR_MORE_DATA and no
            // size: the data may grow from one read to the next. What the
            // buffer then holds is left undefined (Wine writes part of the
            // block into one that holds its head).
            for (bool null_data : {false, true}) {
                // Tries a buffer that is one byte too small and then none at all, with size 0.
                Query small = query(root, name, null_data ? 0 : got.size - 1, null_data);
                EXPECT_EQ(small.result, ERROR_MORE_DATA);
                EXPECT_EQ(small.type, REG_BINARY);
                // A caller cannot size its next buffer from this result, as it can with the
                // counter tables: it has to try larger ones until the call succeeds.
                EXPECT_EQ(small.size, 0u);
            }
        }
    }
}

TEST_F(Conformance, PerformanceRootsCheckTheQuerysArguments)
{
    for (HKEY root : PERFORMANCE_ROOTS) {
        SCOPED_TRACE(reinterpret_cast<ULONG_PTR>(root));
        BYTE data[16];
        DWORD size = sizeof data, reserved = 0, type = UNTOUCHED_TYPE;
        EXPECT_EQ(RegQueryValueExA(root, "Global", &reserved, &type, data, &size), ERROR_INVALID_PARAMETER);
        // The argument errors come before anything is written, so the type keeps its marker, here
        // for the reserved pointer and below for a buffer without a size.
        EXPECT_EQ(type, UNTOUCHED_TYPE);
        EXPECT_EQ(RegQueryValueExA(root, "Counter", nullptr, &type, data, nullptr), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(type, UNTOUCHED_TYPE);
        // Neither a buffer nor a size: refused, with type 0.
        EXPECT_EQ(RegQueryValueExA(root, "Counter", nullptr, &type, nullptr, nullptr), ERROR_INVALID_PARAMETER);
        // Unlike the two refusals before it, this one sets the type. It has to come last, since
        // the marker is gone afterwards.
        EXPECT_EQ(type, 0u);
    }
}

}  // namespace
