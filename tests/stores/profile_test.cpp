// The profile-file calls on real files in temporary prefixes.
#include <windows.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "expected_output.h"
#include "files.h"
#include "os/file_identity.h"
#include "played_clock.h"
#include "process.h"
#include "profile/profile_cache.h"
#include "text/ini_text.h"

namespace {

const char TEST_INI[] = PROFILE_FILE;

// What a read call gave: its result and the buffer up to its first NUL.
struct Read {
    DWORD count;
    std::string text;
};

// GetPrivateProfileStringA into a buffer of size bytes.
Read read_profile(const char *section, const char *key, const char *default_text, DWORD size = 256,
                  const char *file = TEST_INI)
{
    std::vector<char> buffer(size + 1, 'X');
    DWORD count = GetPrivateProfileStringA(section, key, default_text, buffer.data(), size, file);
    return {count, std::string(buffer.data())};
}

// The whole buffer of size bytes (filled with 'X' first) after a list read.
std::string read_list(const char *section, DWORD size, DWORD &count)
{
    std::vector<char> buffer(size, 'X');
    count = GetPrivateProfileStringA(section, nullptr, "default", buffer.data(), size, TEST_INI);
    return std::string(buffer.data(), size);
}

// The identity of the file at path; exists false when there is none.
compat::os::FileIdentity identity(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? compat::os::identity_of(st) : compat::os::FileIdentity();
}

// Every path under folder, relative to it, sorted.
std::vector<std::string> tree(const std::string &folder)
{
    static std::vector<std::string> *found;
    static size_t skip;
    std::vector<std::string> paths;
    found = &paths;
    skip = folder.size();
    nftw(folder.c_str(), [](const char *path, const struct stat *, int, struct FTW *) {
        found->push_back(path + skip);
        return 0;
    }, 16, FTW_PHYS);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A temporary prefix, set up, for each test.
class Profile : public ::testing::Test {
protected:
    TempPrefix prefix;

    void SetUp() override
    {
        // A first call sets the prefix up.
        read_profile("s", "k", "");
        ASSERT_TRUE(path_exists(host("windows")));
    }

    // The host path of path inside drive_c.
    std::string host(const std::string &path) const { return prefix / ("drive_c/" + path); }
    std::string test_ini() const { return host("windows/test.ini"); }

    // Run profile-writer with args; its standard output.
    std::string writer(const std::vector<std::string> &args, ChildOptions options = {})
    {
        std::vector<std::string> argv = {PROFILE_WRITER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult result = run_child(argv, options);
        EXPECT_EQ(result.exit_status, 0) << "signal " << result.signal << ": " << result.err;
        return result.out;
    }
};

// One call of a semantics table: a write (expect is its result) or a read
// (expect its text, count its result).
struct Step {
    bool write;
    const char *section, *key, *text;  // for a read, text is the default
    const char *expect;
    DWORD count;
    DWORD size;
};

TEST_F(Profile, CallsFollowTheDocumentedRules)
{
    const Step steps[] = {
        {true, "test", "Key0", "Value number 0", "1", 0, 0},
        {false, "test", "Key0", "d", "Value number 0", 14, 256},
        {false, "TEST", "kEY0", "d", "Value number 0", 14, 256},
        {true, "Test", "KEY0", "changed", "1", 0, 0},
        {false, "test", "key0", "d", "changed", 7, 256},
        // Defaults: trailing spaces dropped (not tabs or line ends), NULL as "".
        {false, "test", "Missing", "dflt  ", "dflt", 4, 256},
        {false, "test", "Missing", "dflt  \t", "dflt  \t", 7, 256},
        {false, "test", "Missing", "x\r\n ", "x\r\n", 3, 256},
        {false, "test", "Missing", "  lead", "  lead", 6, 256},
        {false, "test", "Missing", nullptr, "", 0, 256},
        {false, "other", "Key0", "d", "d", 1, 256},
        {false, "test", "Missing", "long default", "lon", 3, 4},
        // Cut to size - 1 characters.
        {false, "test", "Key0", "d", "cha", 3, 4},
        {false, "test", "Key0", "d", "", 0, 1},
        // Empty, quoted and padded texts.
        {true, "test", "Empty", "", "1", 0, 0},
        {false, "test", "Empty", "d", "", 0, 256},
        {true, "test", "Quoted", "\"  q  \"", "1", 0, 0},
        {false, "test", "Quoted", "d", "  q  ", 5, 256},
        {true, "test", "Padded", "  padded  ", "1", 0, 0},
        {false, "test", "Padded", "d", "padded", 6, 256},
        // Refused, the file untouched.
        {true, "test", "a=b", "v", "0", 0, 0},
        {true, "test", "k", "a\nb", "0", 0, 0},
        {true, "test", "k", "a\rb", "0", 0, 0},
        {true, "te\nst", "k", "v", "0", 0, 0},
        {true, "test", "k\r", "v", "0", 0, 0},
        {true, "test", ";k", "v", "0", 0, 0},
        {true, "test", "[k]", "v", "0", 0, 0},
        {true, nullptr, "k", "v", "0", 0, 0},
        // A section holding ']' is written and read back.
        {true, "te]st", "k", "v", "1", 0, 0},
        {false, "te]st", "k", "d", "v", 1, 256},
        {true, "te]st", nullptr, nullptr, "1", 0, 0},
        // Deleting a key, then a section.
        {true, "test", "KEY0", nullptr, "1", 0, 0},
        {false, "test", "Key0", "gone", "gone", 4, 256},
        {true, "test", "Key0", nullptr, "1", 0, 0},
        {true, "second", "k", "v", "1", 0, 0},
        {true, "TEST", nullptr, nullptr, "1", 0, 0},
        {false, "test", "Quoted", "gone", "gone", 4, 256},
        {false, "second", "k", "d", "v", 1, 256},
    };
    for (const Step &step : steps) {
        std::string what = std::string(step.write ? "write " : "read ") + (step.section ? step.section : "(null)") +
                           "/" + (step.key ? step.key : "(null)");
        if (step.write) {
            BOOL done = WritePrivateProfileStringA(step.section, step.key, step.text, TEST_INI);
            EXPECT_EQ(done != 0, step.expect[0] == '1') << what;
        } else {
            Read got = read_profile(step.section, step.key, step.text, step.size);
            EXPECT_EQ(got.text, step.expect) << what;
            EXPECT_EQ(got.count, step.count) << what;
        }
    }
    EXPECT_EQ(read_file(test_ini()), "[second]\r\nk=v\r\n");
}

TEST_F(Profile, ListsSectionsAndKeys)
{
    ASSERT_TRUE(WritePrivateProfileStringA("a", "x", "1", TEST_INI));
    ASSERT_TRUE(WritePrivateProfileStringA("a", "yy", "2", TEST_INI));
    ASSERT_TRUE(WritePrivateProfileStringA("b", "z", "3", TEST_INI));
    DWORD count;
    EXPECT_EQ(read_list(nullptr, 8, count), std::string("a\0b\0\0XXX", 8));
    EXPECT_EQ(count, 4u);
    // Filling the buffer exactly counts as cut short, as on the platform.
    EXPECT_EQ(read_list("A", 6, count), std::string("x\0yy\0\0", 6));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(read_list("A", 7, count), std::string("x\0yy\0\0X", 7));
    EXPECT_EQ(count, 5u);
    // Cut short: two NULs at the end, size - 2 returned.
    EXPECT_EQ(read_list("a", 5, count), std::string("x\0y\0\0", 5));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(read_list("a", 2, count), std::string("\0\0", 2));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(read_list("a", 1, count), std::string("\0", 1));
    EXPECT_EQ(count, 0u);
    // A missing section gives the default; a missing file no sections.
    EXPECT_EQ(read_list("c", 10, count), std::string("default\0XX", 10));
    EXPECT_EQ(count, 7u);
    ASSERT_EQ(unlink(test_ini().c_str()), 0);
    EXPECT_EQ(read_list(nullptr, 4, count), std::string("\0XXX", 4)) << "an empty list is one NUL";
    EXPECT_EQ(count, 0u);
}

TEST_F(Profile, NullBufferAndZeroSizeDoNothing)
{
    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "v", TEST_INI));
    EXPECT_EQ(GetPrivateProfileStringA("s", "k", "d", nullptr, 10, TEST_INI), 0u);
    char buffer[4] = {'X', 'X', 'X', 'X'};
    EXPECT_EQ(GetPrivateProfileStringA("s", "k", "d", buffer, 0, TEST_INI), 0u);
    EXPECT_EQ(buffer[0], 'X');
}

TEST_F(Profile, NullFileIsWinIni)
{
    EXPECT_EQ(read_profile("s", "k", "d", 256, nullptr).text, "d");
    EXPECT_TRUE(WritePrivateProfileStringA("s", "k", "v", nullptr));
    EXPECT_EQ(read_file(host("windows/win.ini")), "[s]\r\nk=v\r\n");
    EXPECT_EQ(read_profile("s", "k", "d", 256, nullptr).text, "v");
}

TEST_F(Profile, PathsResolveInsideDriveCOnly)
{
    EXPECT_TRUE(WritePrivateProfileStringA("s", "k", "bare", "bare.ini"));
    EXPECT_EQ(read_file(host("windows/bare.ini")), "[s]\r\nk=bare\r\n");
    EXPECT_TRUE(WritePrivateProfileStringA("s", "k", "root", "C:/windows/../root.ini"));
    EXPECT_EQ(read_file(host("root.ini")), "[s]\r\nk=root\r\n");
    EXPECT_EQ(read_profile("S", "K", "", 256, "c:\\ROOT.ini").text, "root");  // names match without case
    EXPECT_EQ(read_profile("S", "K", "", 256, "\\root.ini").text, "root");

    // ".." at the drive's root stays there, as on the platform.
    EXPECT_TRUE(WritePrivateProfileStringA("s", "k", "up", "c:\\..\\..\\outside.ini"));
    EXPECT_EQ(read_file(host("outside.ini")), "[s]\r\nk=up\r\n");

    std::vector<std::string> before = tree(prefix.path());
    const char *refused[] = {"d:\\x.ini", "\\\\server\\share\\x.ini", "\\\\?\\c:\\x.ini",
                             "c:\\windows\\", "c:\\windows\\a:b.ini"};
    for (const char *path : refused) {
        EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", path)) << path;
        EXPECT_EQ(read_profile("s", "k", "d", 256, path).text, "d") << path;
    }
    EXPECT_EQ(tree(prefix.path()), before);
    EXPECT_FALSE(path_exists(prefix / "outside.ini"));
}

// Changes the process's current folder, and puts the one from before back
// when it goes.
class CurrentFolder {
public:
    CurrentFolder()
    {
        char *before = getcwd(nullptr, 0);
        EXPECT_NE(before, nullptr);
        if (before)
            before_ = before;
        free(before);
    }
    ~CurrentFolder() { EXPECT_EQ(chdir(before_.c_str()), 0) << before_; }
    CurrentFolder(const CurrentFolder &) = delete;
    CurrentFolder &operator=(const CurrentFolder &) = delete;

    // Make path the current folder; false (the case failed) when it cannot be.
    bool go(const std::string &path)
    {
        bool gone = chdir(path.c_str()) == 0;
        EXPECT_TRUE(gone) << path;
        return gone;
    }

private:
    std::string before_;
};

// What a call left as the last-error code, with what it returned.
struct Outcome {
    DWORD result;
    DWORD code;
};

// WritePrivateProfileStringA of s/k=text (text NULL: a deletion) in file.
Outcome write_outcome(const char *file, const char *text)
{
    SetLastError(12345);
    DWORD result = WritePrivateProfileStringA("s", "k", text, file);
    return {result, GetLastError()};
}

// GetPrivateProfileStringA of s/k, default "d", from file; result is 1
// when the default came back.
Outcome read_outcome(const char *file)
{
    SetLastError(12345);
    Read got = read_profile("s", "k", "d", 256, file);
    return {got.text == "d" && got.count == 1, GetLastError()};
}

TEST_F(Profile, NamesWithAFolderPartFollowTheCurrentFolderFromCallToCall)
{
    make_folders(host("app/a"));
    make_folders(host("app/b"));
    CurrentFolder current;
    ASSERT_TRUE(current.go(host("app/a")));
    EXPECT_TRUE(WritePrivateProfileStringA("s", "k", "a", ".\\x.ini"));
    EXPECT_EQ(read_file(host("app/a/x.ini")), "[s]\r\nk=a\r\n");
    EXPECT_EQ(read_profile("s", "k", "d", 256, ".\\x.ini").text, "a");

    // Another folder: the same name is another file, missing until written.
    ASSERT_TRUE(current.go(host("app/b")));
    EXPECT_EQ(read_profile("s", "k", "d", 256, ".\\x.ini").text, "d");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(WritePrivateProfileStringA("s", "k", "b", ".\\x.ini"));
    EXPECT_EQ(read_file(host("app/b/x.ini")), "[s]\r\nk=b\r\n");
    EXPECT_EQ(read_file(host("app/a/x.ini")), "[s]\r\nk=a\r\n");
    EXPECT_EQ(read_profile("s", "k", "d", 256, "..\\a\\x.ini").text, "a");

    // Back, and from the drive's root.
    ASSERT_TRUE(current.go(host("app/a")));
    EXPECT_EQ(read_profile("s", "k", "d", 256, ".\\x.ini").text, "a");
    EXPECT_EQ(read_profile("s", "k", "d", 256, "c:x.ini").text, "a");
    ASSERT_TRUE(current.go(host("")));
    EXPECT_EQ(read_profile("s", "k", "d", 256, "app/b/x.ini").text, "b");
    EXPECT_EQ(read_profile("s", "k", "d", 256, "c:app\\a\\x.ini").text, "a");
    EXPECT_EQ(read_profile("s", "k", "d", 256, "..\\x.ini").text, "d") << "c:\\x.ini: .. stays at the drive's root";
    // A bare name stays in c:\windows wherever the current folder is.
    EXPECT_EQ(read_profile("s", "k", "d", 256, "x.ini").text, "d");
    EXPECT_FALSE(path_exists(host("windows/x.ini")));
}

TEST_F(Profile, NamesFromACurrentFolderOutsideDriveCLeadToNoFolder)
{
    TempDir elsewhere;
    make_folders(prefix / "drive_c-not");
    make_folders(elsewhere / "removed");
    struct Place {
        std::string folder;
        const char *what;
        bool remove;  // removed once it is the current folder
    };
    const Place places[] = {
        {prefix.path(), "the prefix", false},
        {prefix / "drive_c-not", "a folder whose name starts as drive_c's", false},
        {elsewhere.path(), "a folder outside the prefix", false},
        {elsewhere / "removed", "a current folder since removed", true},
    };
    write_file(host("abs.ini"), "[s]\r\nk=abs\r\n");
    write_file(host("windows/bare.ini"), "[s]\r\nk=bare\r\n");
    for (const Place &place : places) {
        SCOPED_TRACE(place.what);
        CurrentFolder current;
        ASSERT_TRUE(current.go(place.folder));
        if (place.remove) {
            ASSERT_EQ(rmdir(place.folder.c_str()), 0);
        }
        std::vector<std::string> before = tree(prefix.path());
        for (const char *name : {".\\x.ini", "./x.ini", "sub\\x.ini", "c:x.ini", "..\\x.ini"}) {
            SCOPED_TRACE(name);
            Outcome written = write_outcome(name, "v");
            EXPECT_EQ(written.result, 0u);
            EXPECT_EQ(written.code, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
            Outcome deleted = write_outcome(name, nullptr);
            EXPECT_EQ(deleted.result, 0u);
            EXPECT_EQ(deleted.code, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
            Outcome read = read_outcome(name);
            EXPECT_EQ(read.result, 1u) << "the default";
            EXPECT_EQ(read.code, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        }
        EXPECT_EQ(tree(prefix.path()), before) << "nothing written";
        if (place.folder == elsewhere.path()) {
            EXPECT_EQ(folder_entries(place.folder), "removed") << "nothing written there";
        }
        // Bare names and paths from the root need no current folder.
        EXPECT_EQ(read_profile("s", "k", "d", 256, "bare.ini").text, "bare");
        EXPECT_EQ(read_profile("s", "k", "d", 256, "c:\\abs.ini").text, "abs");
        EXPECT_EQ(read_profile("s", "k", "d", 256, "\\abs.ini").text, "abs");
    }
}

TEST_F(Profile, ACurrentFolderOnDriveCIsFoundThroughALinkToThePrefix)
{
    // The prefix named through a symbolic link: the current folder, whose
    // path the system gives with every link resolved, is on drive C all the same.
    TempDir holder;
    const std::string link = holder / "linked-prefix";
    ASSERT_EQ(symlink(prefix.path().c_str(), link.c_str()), 0);
    PrefixSetting through_link(link);
    make_folders(host("app"));
    CurrentFolder current;
    for (const std::string &folder : {host("app"), link + "/drive_c/app"}) {
        SCOPED_TRACE(folder);
        ASSERT_TRUE(current.go(folder));
        EXPECT_TRUE(WritePrivateProfileStringA("s", "k", folder.c_str(), ".\\x.ini"));
        EXPECT_EQ(read_file(host("app/x.ini")), "[s]\r\nk=" + folder + "\r\n");
    }
}

// The prefix moved (renamed) while this process has the file open and
// cached, and a copy put in its place, as a restore puts one: the calls go
// to the file that the path names, as the platform's calls, which open the
// file by its name each time, never into the file moved away.
TEST_F(Profile, AfterThePrefixMovedTheCallsUseTheFileAtThePath)
{
    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "before", TEST_INI));
    ASSERT_EQ(read_profile("s", "k", "").text, "before");
    const std::string moved = prefix.path() + ".moved";
    ASSERT_EQ(rename(prefix.path().c_str(), moved.c_str()), 0);
    copy_tree(moved, prefix.path());
    write_file(test_ini(), "[s]\r\nk=restored\r\n");
    const std::string moved_bytes = read_file(moved + "/drive_c/windows/test.ini");

    EXPECT_EQ(read_profile("s", "k", "").text, "restored");
    EXPECT_TRUE(WritePrivateProfileStringA("s", "k", "after", TEST_INI));
    EXPECT_EQ(read_file(test_ini()), "[s]\r\nk=after\r\n");
    EXPECT_EQ(read_file(moved + "/drive_c/windows/test.ini"), moved_bytes);
    EXPECT_EQ(system(("rm -rf '" + moved + "'").c_str()), 0);
}

TEST_F(Profile, NewFileHasThePlatformsBytes)
{
    ASSERT_TRUE(WritePrivateProfileStringA("test", "Key0", "Value number 0", TEST_INI));
    EXPECT_EQ(read_file(test_ini()), "[test]\r\nKey0=Value number 0\r\n");
    ASSERT_TRUE(WritePrivateProfileStringA("test", "Key1", "Value number 1", TEST_INI));
    ASSERT_TRUE(WritePrivateProfileStringA("other", "a", "b", TEST_INI));
    ASSERT_TRUE(WritePrivateProfileStringA("test", "Key2", "Value number 2", TEST_INI));
    EXPECT_EQ(read_file(test_ini()),
              "[test]\r\nKey0=Value number 0\r\nKey1=Value number 1\r\nKey2=Value number 2\r\n[other]\r\na=b\r\n");
}

TEST_F(Profile, WorkloadWritesTheFileAndASecondRunWritesNothing)
{
    EXPECT_EQ(writer({"workload", TEST_INI}), "0\n");
    EXPECT_EQ(read_file(test_ini()), expected_ini(ITEMS));
    compat::os::FileIdentity first = identity(test_ini());

    // Again in another process, then in this one.
    EXPECT_EQ(writer({"workload", TEST_INI}), "0\n");
    for (long i = 0; i < ITEMS; ++i) {
        std::string key = "Key" + std::to_string(i), text = "Value number " + std::to_string(i);
        ASSERT_TRUE(WritePrivateProfileStringA("test", key.c_str(), text.c_str(), TEST_INI)) << key;
        ASSERT_EQ(read_profile("test", key.c_str(), "").text, text);
    }
    EXPECT_TRUE(compat::profile::copy_is_current(first, 0, identity(test_ini()), 0)) << "the file was written again";
    EXPECT_EQ(read_file(test_ini()), expected_ini(ITEMS));
}

// text with each CR LF made a CR.
std::string cr_only(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text.compare(i, 2, "\r\n") == 0)
            ++i;
    }
    return out;
}

TEST_F(Profile, WorkloadOnAUtf16FileAndOnACrOnlyFile)
{
    // A UTF-16 file holding its mark and the header: written in UTF-16 (the
    // platform's bytes; wine_test compares them with the Windows build's).
    write_file(test_ini(), utf16_file("[test]"));
    EXPECT_EQ(writer({"workload", TEST_INI}), "0\n");
    EXPECT_EQ(first_difference(read_file(test_ini()), utf16_file(expected_ini(ITEMS))), "");
    // A file of CR line ends: every line written ends in a CR.
    write_file(test_ini(), "[test]\r");
    EXPECT_EQ(writer({"workload", TEST_INI}), "0\n");
    EXPECT_EQ(first_difference(read_file(test_ini()), cr_only(expected_ini(ITEMS))), "");
}

TEST(CopyIsCurrent, OnlyWhenCounterAndEveryPartOfTheIdentityMatch)
{
    compat::os::FileIdentity base;
    base.exists = true;
    base.dev = 1;
    base.ino = 2;
    base.size = 3;
    base.mtime = {4, 5};
    base.ctime = {6, 7};
    EXPECT_TRUE(compat::profile::copy_is_current(base, 9, base, 9));
    EXPECT_FALSE(compat::profile::copy_is_current(base, 9, base, 10)) << "a write of this stand-in within one time tick";
    std::vector<std::function<void(compat::os::FileIdentity &)>> changes = {
        [](compat::os::FileIdentity &id) { id.exists = false; }, [](compat::os::FileIdentity &id) { id.dev = 0; },
        [](compat::os::FileIdentity &id) { id.ino = 0; },       [](compat::os::FileIdentity &id) { id.size = 0; },
        [](compat::os::FileIdentity &id) { id.mtime.tv_sec = 0; }, [](compat::os::FileIdentity &id) { id.mtime.tv_nsec = 0; },
        [](compat::os::FileIdentity &id) { id.ctime.tv_sec = 0; }, [](compat::os::FileIdentity &id) { id.ctime.tv_nsec = 0; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        compat::os::FileIdentity now = base;
        changes[i](now);
        EXPECT_FALSE(compat::profile::copy_is_current(base, 9, now, 9)) << "change " << i;
        EXPECT_FALSE(compat::profile::copy_is_current(now, 9, base, 9)) << "change " << i;
    }
    compat::os::FileIdentity untimed = base;
    untimed.times = false;
    EXPECT_FALSE(compat::profile::copy_is_current(base, 9, untimed, 9)) << "a look that read no times";
    EXPECT_FALSE(compat::profile::copy_is_current(untimed, 9, untimed, 9)) << "a look that read no times";
    compat::os::FileIdentity none;
    EXPECT_TRUE(compat::profile::copy_is_current(none, 9, none, 9));
}

TEST_F(Profile, ChangesBehindTheCopyAreSeenByTheNextCall)
{
    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "aaaa", TEST_INI));
    ASSERT_EQ(read_profile("s", "k", "").text, "aaaa");
    struct stat st;
    ASSERT_EQ(stat(test_ini().c_str(), &st), 0);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};

    // Another process of the stand-in writes a text of the same length; the
    // modification time is set back, so that size and time are as before.
    EXPECT_EQ(writer({"set", TEST_INI, "s", "k", "bbbb"}), "1\n");
    ASSERT_EQ(utimensat(AT_FDCWD, test_ini().c_str(), times, 0), 0);
    EXPECT_EQ(read_profile("s", "k", "").text, "bbbb");

    // An editor writes the file in place, same size, time set back.
    write_file(test_ini(), "[s]\r\nk=cccc\r\n");
    ASSERT_EQ(utimensat(AT_FDCWD, test_ini().c_str(), times, 0), 0);
    EXPECT_EQ(read_profile("s", "k", "").text, "cccc");

    // An editor replaces the file with a new one of another size.
    write_file(host("windows/new.ini"), "[s]\nk=from the editor\nj=1\n");
    ASSERT_EQ(rename(host("windows/new.ini").c_str(), test_ini().c_str()), 0);
    EXPECT_EQ(read_profile("s", "k", "").text, "from the editor");

    // A write works on the file as it is now, keeping the editor's lines.
    ASSERT_TRUE(WritePrivateProfileStringA("s", "n", "2", TEST_INI));
    EXPECT_EQ(read_file(test_ini()), "[s]\nk=from the editor\nj=1\nn=2\n");
    EXPECT_EQ(writer({"get", TEST_INI, "s", "n"}), "2\n");

    // The file removed: defaults; written again: a new file.
    ASSERT_EQ(unlink(test_ini().c_str()), 0);
    EXPECT_EQ(read_profile("s", "k", "gone").text, "gone");
    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "back", TEST_INI));
    EXPECT_EQ(read_file(test_ini()), "[s]\r\nk=back\r\n");
}

TEST(TimesProve, OnceTheClockIsAGranulePastTheChangeTime)
{
    struct Case {
        const char *why;
        struct timespec ctime;
        struct timespec first_proving_tick;  // and every tick after it; none before
    };
    const Case cases[] = {
        {"nanoseconds", {100, 123456789}, {100, 123456790}},
        {"hundredths of a second", {100, 120000000}, {100, 130000000}},
        {"a carry into the seconds", {100, 999999999}, {101, 0}},
        {"whole seconds, which may be two-second times", {100, 0}, {102, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        compat::os::FileIdentity id;
        id.exists = true;
        id.mtime = {50, 0};  // a program's to set: no part of the proof
        id.ctime = c.ctime;
        struct timespec before = c.first_proving_tick;
        if (before.tv_nsec == 0) {
            --before.tv_sec;
            before.tv_nsec = 999999999;
        } else {
            --before.tv_nsec;
        }
        EXPECT_TRUE(compat::os::times_prove(id, c.first_proving_tick));
        EXPECT_TRUE(compat::os::times_prove(id, {c.first_proving_tick.tv_sec + 1, c.first_proving_tick.tv_nsec}));
        EXPECT_FALSE(compat::os::times_prove(id, before));
        EXPECT_FALSE(compat::os::times_prove(id, c.ctime));
        id.times = false;
        EXPECT_FALSE(compat::os::times_prove(id, c.first_proving_tick)) << "a look that read no times";
    }
}

// A file system's way of stamping changes, and a coarse clock beside it.
struct Stamping {
    std::string name;
    PlayedClock::Setup setup;
};

// Nanosecond times, the same finely stamped after a look (Linux's
// multigrain times), and whole-second times; each with a coarse clock 0, 1,
// 2 and 3 ticks behind the fine one.
std::vector<Stamping> stampings()
{
    std::vector<Stamping> all;
    for (int lag = 0; lag <= 3; ++lag) {
        const std::string behind = ", the coarse clock " + std::to_string(lag) + " ticks behind";
        PlayedClock::Setup setup;
        setup.lag_ticks = lag;
        all.push_back({"nanosecond times" + behind, setup});
        setup.fine_after_look = true;
        all.push_back({"nanosecond times, fine after a look" + behind, setup});
        setup.fine_after_look = false;
        setup.granularity_ns = 1000000000;
        all.push_back({"whole-second times" + behind, setup});
    }
    return all;
}

TEST_F(Profile, AChangeInPlaceByAnotherProgramAfterAnOwnWriteIsSeenByTheNextCall)
{
    // The next call after the change, and the file it leaves.
    struct Next {
        const char *what;
        const char *key, *text;  // a write; key NULL: a read
        const char *file;
    };
    const Next nexts[] = {
        {"a read", nullptr, nullptr, "[s]\r\nk=cccc\r\nj=1\r\n"},
        {"a write of the text the copy holds, no write of nothing", "k", "aaaa", "[s]\r\nk=aaaa\r\nj=1\r\n"},
        {"a write that rewrites the file", "j", "22222", "[s]\r\nk=cccc\r\nj=22222\r\n"},
        {"an append", "n", "1", "[s]\r\nk=cccc\r\nj=1\r\nn=1\r\n"},
    };
    // A read between the own write and the change: none, at once, or
    // halfway through the delay.
    const char *const befores[] = {"no read before", "a read at once", "a read halfway"};
    const long long tick = PlayedClock::Setup().tick_ns;
    int number = 0;
    for (const Stamping &stamping : stampings()) {
        for (int delay = 0; delay <= 3; ++delay) {
            for (int before = 0; before < 3; ++before) {
                for (const Next &next : nexts) {
                    SCOPED_TRACE(stamping.name + "; the change " + std::to_string(delay) + " ticks after; " +
                                 befores[before] + "; then " + next.what);
                    PlayedClock clock(stamping.setup);
                    const std::string file = "case" + std::to_string(++number) + ".ini";
                    const std::string name = "c:\\windows\\" + file, path = host("windows/" + file);
                    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "aaaa", name.c_str()));
                    ASSERT_TRUE(WritePrivateProfileStringA("s", "j", "1", name.c_str()));
                    if (before == 1) {
                        EXPECT_EQ(read_profile("s", "k", "", 256, name.c_str()).text, "aaaa");
                    }
                    clock.advance(delay * tick / 2);
                    if (before == 2) {
                        EXPECT_EQ(read_profile("s", "k", "", 256, name.c_str()).text, "aaaa");
                    }
                    clock.advance(delay * tick - delay * tick / 2);

                    ASSERT_TRUE(clock.other_write(path, 7, "cccc"));
                    const std::string k = next.key && strcmp(next.key, "k") == 0 ? next.text : "cccc";
                    if (next.key) {
                        EXPECT_TRUE(WritePrivateProfileStringA("s", next.key, next.text, name.c_str()));
                    } else {
                        EXPECT_EQ(read_profile("s", "k", "", 256, name.c_str()).text, k);
                    }
                    EXPECT_EQ(read_file(path), next.file);

                    // Once the clock has moved on, the same.
                    clock.advance(20000000);
                    EXPECT_EQ(read_profile("s", "k", "", 256, name.c_str()).text, k);
                    EXPECT_EQ(read_file(path), next.file);
                    if (HasFailure())
                        return;
                }
            }
        }
    }
}

TEST_F(Profile, AnEditInPlaceAtAnyDelayAfterAnOwnWriteIsSeenAndKept)
{
    // On this machine's own clocks, as a user would try it: two writes;
    // another program's edit in place, keeping the size, after a delay; a
    // read at once, one 20 ms later; a write that rewrites the file.
    for (int delay_ms : {0, 1, 3, 5, 10}) {
        int seen_at_once = 0, seen_later = 0, kept = 0;
        for (int round = 0; round < 20; ++round) {
            const std::string file = "delay" + std::to_string(delay_ms) + "-" + std::to_string(round) + ".ini";
            const std::string name = "c:\\windows\\" + file, path = host("windows/" + file);
            ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "aaaa", name.c_str()));
            ASSERT_TRUE(WritePrivateProfileStringA("s", "j", "1", name.c_str()));
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            int fd = open(path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, "cccc", 4, 7), 4);
            ASSERT_EQ(close(fd), 0);
            seen_at_once += read_profile("s", "k", "", 256, name.c_str()).text == "cccc";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen_later += read_profile("s", "k", "", 256, name.c_str()).text == "cccc";
            ASSERT_TRUE(WritePrivateProfileStringA("s", "j", "22222", name.c_str()));
            kept += read_file(path) == "[s]\r\nk=cccc\r\nj=22222\r\n";
        }
        EXPECT_EQ(seen_at_once, 20) << "after " << delay_ms << " ms";
        EXPECT_EQ(seen_later, 20) << "after " << delay_ms << " ms";
        EXPECT_EQ(kept, 20) << "after " << delay_ms << " ms";
    }
}

TEST_F(Profile, ASameLengthChangeIsMadeInPlaceWhenTheRecordHoldsItsOldText)
{
    struct Case {
        const char *why;
        size_t filler;  // bytes of the line before the changed one
        size_t length;  // of the text changed
        bool in_place;
    };
    const size_t most = compat::profile::OLD_BYTES_IN_STATE;
    const Case cases[] = {
        {"within a page", 10, 8, true},
        {"across a page's end", 4080, 8, true},  // bytes 4091 to 4098
        {"as long as the record holds", 10, most, true},
        {"longer than the record holds", 10, most + 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string head = "[s]\r\nf=" + std::string(c.filler, 'f') + "\r\nk=";
        write_file(test_ini(), head + std::string(c.length, 'a') + "\r\nz=1\r\n");
        const std::string text(c.length, 'b');
        struct stat before;
        ASSERT_EQ(stat(test_ini().c_str(), &before), 0);
        ASSERT_TRUE(WritePrivateProfileStringA("s", "k", text.c_str(), TEST_INI));
        EXPECT_TRUE(read_file(test_ini()) == head + text + "\r\nz=1\r\n");
        struct stat after;
        ASSERT_EQ(stat(test_ini().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino == before.st_ino, c.in_place);
        EXPECT_EQ(writer({"get", TEST_INI, "s", "z"}), "1\n") << "another process reads the file whole";
    }
}

TEST_F(Profile, MissingFolderFailsAndIsNotMade)
{
    EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", "c:\\nofolder\\test.ini"));
    EXPECT_FALSE(path_exists(host("nofolder")));
    EXPECT_EQ(read_profile("s", "k", "d", 256, "c:\\nofolder\\test.ini").text, "d");

    // The system folder removed by the user, after the file was used.
    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "v", TEST_INI));
    ASSERT_EQ(unlink(test_ini().c_str()), 0);
    ASSERT_EQ(rmdir(host("windows").c_str()), 0);
    EXPECT_EQ(read_profile("s", "k", "d").text, "d");
    EXPECT_FALSE(WritePrivateProfileStringA("s", "k", nullptr, TEST_INI));
    EXPECT_FALSE(WritePrivateProfileStringA("s", nullptr, nullptr, TEST_INI));
    EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", TEST_INI));
    EXPECT_FALSE(path_exists(host("windows")));
}

TEST_F(Profile, TemporaryFilesOfKilledWritersAreRemovedByTheNextWriter)
{
    write_file(test_ini(), "[a]\nx=1\n");
    // What a writer killed inside a rewrite leaves, and names that are not that.
    for (const char *name : {".test.ini.inireg-Ab3dE9", ".test.ini.inireg-000000", ".other.ini.inireg-Ab3dE9",
                             ".test.ini.inireg-toolong", "test.ini.inireg-Ab3dE9"})
        write_file(host("windows/") + name, "partial");
    EXPECT_EQ(writer({"set", TEST_INI, "a", "x", "1"}), "1\n");
    EXPECT_EQ(tree(host("windows")), (std::vector<std::string>{"", "/.other.ini.inireg-Ab3dE9",
                                                               "/.test.ini.inireg-toolong", "/test.ini",
                                                               "/test.ini.inireg-Ab3dE9"}));
}

TEST_F(Profile, ARewriteKeepsTheModeAndReplacesTheFileWhole)
{
    write_file(test_ini(), "[a]\nx=1\n[b]\ny=2\n");
    ASSERT_EQ(chmod(test_ini().c_str(), 0640), 0);
    compat::os::FileIdentity before = identity(test_ini());
    // A new key in the first section cannot be appended.
    ASSERT_TRUE(WritePrivateProfileStringA("a", "z", "3", TEST_INI));
    EXPECT_EQ(read_file(test_ini()), "[a]\nx=1\nz=3\n[b]\ny=2\n");
    struct stat st;
    ASSERT_EQ(stat(test_ini().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(st.st_ino, before.ino) << "written in place";
    EXPECT_EQ(tree(host("windows")), (std::vector<std::string>{"", "/test.ini"}));
}

// Give everything under folder to the unprivileged user, when this is root
// (the cases below then run as that user).
void give_to_unprivileged(const std::string &folder)
{
    static User user;
    if (geteuid() != 0)
        return;
    ASSERT_TRUE(unprivileged_user(user));
    nftw(folder.c_str(), [](const char *path, const struct stat *, int, struct FTW *) {
        return lchown(path, user.uid, user.gid);
    }, 16, FTW_PHYS);
}

TEST_F(Profile, NoPermissionFailsAndLeavesTheFileAsItWas)
{
    const std::string two_sections = "[a]\r\nx=1\r\n[b]\r\ny=2\r\n";
    write_file(test_ini(), two_sections);
    const char *new_ini = "c:\\windows\\new.ini";
    give_to_unprivileged(prefix.path());
    ChildOptions unprivileged;
    unprivileged.unprivileged = geteuid() == 0;

    // A file that may not be written, in a folder that may.
    ASSERT_EQ(chmod(test_ini().c_str(), 0444), 0);
    EXPECT_EQ(writer({"set", TEST_INI, "b", "z", "3"}, unprivileged), "0\n") << "an append";
    EXPECT_EQ(writer({"set", TEST_INI, "a", "z", "3"}, unprivileged), "0\n") << "a rewrite";
    EXPECT_EQ(writer({"set", TEST_INI, "a", "x", "9"}, unprivileged), "0\n") << "in place";
    EXPECT_EQ(writer({"get", TEST_INI, "a", "x"}, unprivileged), "1\n");
    EXPECT_EQ(read_file(test_ini()), two_sections);

    // A folder that may not be written, with a file that may: no new file.
    ASSERT_EQ(chmod(test_ini().c_str(), 0644), 0);
    ASSERT_EQ(chmod(host("windows").c_str(), 0555), 0);
    EXPECT_EQ(writer({"set", new_ini, "s", "k", "v"}, unprivileged), "0\n");
    EXPECT_EQ(writer({"set", TEST_INI, "b", "z", "3"}, unprivileged), "1\n") << "an append needs no folder";
    EXPECT_EQ(read_file(test_ini()), two_sections + "z=3\r\n");
    EXPECT_EQ(tree(host("windows")), (std::vector<std::string>{"", "/test.ini"}));

    // A file that may not be read gives defaults.
    ASSERT_EQ(chmod(test_ini().c_str(), 0), 0);
    EXPECT_EQ(writer({"get", TEST_INI, "a", "x"}, unprivileged), "(default)\n");
}

TEST_F(Profile, NamesOfNoFileMakeNoLockFileWhetherWrittenOrRead)
{
    write_file(test_ini(), "[s]\r\nk=1\r\n");
    const std::string locks = prefix / "ini-locks";
    struct Case {
        const char *name;
        const char *why;
    };
    const Case cases[] = {
        {"c:\\windows\\sub\\z.ini", "a folder that does not exist"},
        {"c:\\windows", "a folder"},
        {"c:\\windows\\test.ini\\z.ini", "a file where a folder should be"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(WritePrivateProfileStringA("s", "k", "v", c.name)) << c.why;
        EXPECT_FALSE(WritePrivateProfileStringA("s", "k", nullptr, c.name)) << c.why;
        EXPECT_EQ(read_profile("s", "k", "d", 256, c.name).text, "d") << c.why;
        EXPECT_EQ(folder_entries(locks), "") << c.why;
    }
    // A folder that this process may not make files in (as the unprivileged
    // user when this is root, whom no permission stops).
    make_folders(host("shut"));
    give_to_unprivileged(prefix.path());
    ASSERT_EQ(chmod(host("shut").c_str(), 0555), 0);
    ChildOptions unprivileged;
    unprivileged.unprivileged = geteuid() == 0;
    EXPECT_EQ(writer({"set", "c:\\shut\\new.ini", "s", "k", "v"}, unprivileged), "0\n");
    EXPECT_EQ(folder_entries(locks), "") << "a folder that may not be written";
}

TEST_F(Profile, ALockFileCutWhileMappedFailsNoCallWithASignal)
{
    // Another program empties the file's lock file, or cuts it to a few
    // bytes, while this process has it mapped: the calls go on without a
    // SIGBUS, a write either lands whole or fails and changes nothing, and
    // every read gives what the file holds.
    for (off_t size : {off_t(0), off_t(20)}) {
        SCOPED_TRACE("cut to " + std::to_string(size) + " bytes");
        write_file(test_ini(), "[s]\r\nk=1\r\n");
        ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "2", TEST_INI));
        std::vector<std::string> locks = folder_names(prefix / "ini-locks");
        ASSERT_EQ(locks.size(), 1u);
        ASSERT_EQ(truncate((prefix / "ini-locks/" + locks[0]).c_str(), size), 0);

        std::string held = "2";
        for (const char *text : {"3", "a longer text", "2"}) {
            std::string before = read_file(test_ini());
            if (WritePrivateProfileStringA("s", "k", text, TEST_INI))
                held = text;
            else
                EXPECT_EQ(read_file(test_ini()), before) << "a failed write of " << text << " changed the file";
            EXPECT_EQ(read_profile("s", "k", "d", 256, TEST_INI).text, held);
            EXPECT_EQ(read_file(test_ini()), "[s]\r\nk=" + held + "\r\n");
        }
    }
}

// True when call, made in a child process (as the unprivileged user when
// unprivileged is set), returns true.
bool in_child_as(bool unprivileged, bool (*call)())
{
    User user;
    if (unprivileged && !unprivileged_user(user))
        return false;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (unprivileged && (setgid(user.gid) != 0 || setuid(user.uid) != 0))
            _exit(2);
        _exit(call() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Profile, AFileThatCannotBeReplacedIsRewrittenInPlace)
{
    const std::string two_sections = "[a]\r\nx=1\r\n[b]\r\ny=2\r\n";
    give_to_unprivileged(prefix.path());
    ChildOptions unprivileged;
    unprivileged.unprivileged = geteuid() == 0;
    struct Case {
        const char *why;
        bool folder_writable;  // else the file is root's, mode 0666 (needs root to arrange)
    };
    for (const Case &c : {Case{"a folder that may not be written", false}, Case{"a file of another owner", true}}) {
        SCOPED_TRACE(c.why);
        if (c.folder_writable && geteuid() != 0)
            continue;
        ASSERT_EQ(chmod(host("windows").c_str(), 0755), 0);
        write_file(test_ini(), two_sections);
        if (c.folder_writable) {
            ASSERT_EQ(chown(test_ini().c_str(), 0, 0), 0);
            ASSERT_EQ(chmod(test_ini().c_str(), 0666), 0);
        } else {
            give_to_unprivileged(host("windows"));
            ASSERT_EQ(chmod(host("windows").c_str(), 0555), 0);
        }
        struct stat before;
        ASSERT_EQ(stat(test_ini().c_str(), &before), 0);
        // A new key inside the file, a longer text, a deleted key, a shorter text.
        EXPECT_EQ(writer({"set", TEST_INI, "a", "z", "3"}, unprivileged), "1\n");
        EXPECT_EQ(writer({"set", TEST_INI, "a", "x", "a longer text"}, unprivileged), "1\n");
        EXPECT_TRUE(in_child_as(unprivileged.unprivileged, [] {
            return WritePrivateProfileStringA("b", "y", nullptr, TEST_INI) != 0;
        })) << "the deletion";
        EXPECT_EQ(writer({"set", TEST_INI, "a", "x", "s"}, unprivileged), "1\n");
        EXPECT_EQ(read_file(test_ini()), "[a]\r\nx=s\r\nz=3\r\n[b]\r\n");
        EXPECT_EQ(writer({"get", TEST_INI, "a", "z"}, unprivileged), "3\n");
        struct stat after;
        ASSERT_EQ(stat(test_ini().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(tree(host("windows")), (std::vector<std::string>{"", "/test.ini"}));
    }
}

TEST_F(Profile, FileSizeLimitFailsTheWriteAndLeavesTheFileAsItWas)
{
    const std::string two_sections = "[a]\r\nx=1\r\n[b]\r\ny=2\r\n";
    write_file(test_ini(), two_sections);
    ASSERT_EQ(read_profile("a", "x", "").text, "1");  // the lock file is there now
    ChildOptions limited;
    limited.file_size = static_cast<long long>(two_sections.size() + 3);

    // An append past the limit, and a rewrite past it: both fail, the
    // process lives on.
    EXPECT_EQ(writer({"set", TEST_INI, "b", "new", "a text too long"}, limited), "0\n");
    EXPECT_EQ(writer({"set", TEST_INI, "a", "new", "a text too long"}, limited), "0\n");
    EXPECT_EQ(read_file(test_ini()), two_sections);
    EXPECT_EQ(tree(host("windows")), (std::vector<std::string>{"", "/test.ini"}));
    // What stays within the limit is written.
    EXPECT_EQ(writer({"set", TEST_INI, "a", "x", "2"}, limited), "1\n");
    EXPECT_EQ(read_file(test_ini()), "[a]\r\nx=2\r\n[b]\r\ny=2\r\n");
    // A new file past the limit is not left behind.
    limited.file_size = 12;
    EXPECT_EQ(writer({"set", "c:\\windows\\new.ini", "s", "key", "a text too long"}, limited), "0\n");
    EXPECT_FALSE(path_exists(host("windows/new.ini")));
}

// Run profile-writer fill for each of prefixes at once, all on one file
// (sections[i] for prefixes[i]); each must report no failed call.
void fill_at_once(const std::vector<std::string> &sections, const std::vector<std::string> &prefixes, int count)
{
    std::vector<std::string> outputs(prefixes.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < prefixes.size(); ++i) {
        threads.emplace_back([&, i] {
            outputs[i] = run_process({PROFILE_WRITER_PATH, "fill", TEST_INI, sections[i], prefixes[i],
                                      std::to_string(count)})
                             .out;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (size_t i = 0; i < prefixes.size(); ++i)
        EXPECT_EQ(outputs[i], "0\n") << prefixes[i];
}

// Every key each writer wrote is in the file's bytes, with its text.
void expect_all_written(const std::string &bytes, const std::vector<std::string> &sections,
                        const std::vector<std::string> &prefixes, int count)
{
    compat::IniIndex index;
    compat::ini_parse(bytes, index);
    for (size_t p = 0; p < prefixes.size(); ++p) {
        for (int i = 0; i < count; ++i) {
            std::string key = prefixes[p] + std::to_string(i);
            std::string_view text;
            ASSERT_TRUE(compat::ini_get(bytes, index, sections[p], key, text)) << key;
            ASSERT_EQ(text, "text " + std::to_string(i)) << key;
        }
    }
}

TEST_F(Profile, ProcessesWritingOneFileAtOnceLoseNothing)
{
    // All in one section: appends.
    std::vector<std::string> sections(4, "shared"), prefixes = {"a", "b", "c", "d"};
    fill_at_once(sections, prefixes, 250);
    expect_all_written(read_file(test_ini()), sections, prefixes, 250);

    // Each in a section of its own: most writes rewrite the file.
    std::vector<std::string> own = {"w", "x", "y", "z"};
    fill_at_once(own, prefixes, 60);
    std::string bytes = read_file(test_ini());
    expect_all_written(bytes, own, prefixes, 60);
    expect_all_written(bytes, sections, prefixes, 250);
    // And this process, which has a copy from before, sees them.
    for (size_t p = 0; p < prefixes.size(); ++p)
        EXPECT_EQ(read_profile(own[p].c_str(), (prefixes[p] + "59").c_str(), "").text, "text 59");
}

TEST_F(Profile, ForkedChildrenWritingAtOnceLoseNothing)
{
    // This process has the file's lock open; its children must not share it.
    ASSERT_TRUE(WritePrivateProfileStringA("shared", "parent", "1", TEST_INI));
    const int children = 4, count = 150;
    std::vector<pid_t> pids;
    for (int c = 0; c < children; ++c) {
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < count; ++i) {
                std::string key = std::string(1, static_cast<char>('a' + c)) + std::to_string(i);
                std::string text = "text " + std::to_string(i);
                // Every other child writes its own section: rewrites.
                std::string section = c % 2 ? key.substr(0, 1) : "shared";
                if (!WritePrivateProfileStringA(section.c_str(), key.c_str(), text.c_str(), TEST_INI))
                    ++failed;
            }
            _exit(failed ? 1 : 0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    expect_all_written(read_file(test_ini()), {"shared", "b", "shared", "d"}, {"a", "b", "c", "d"}, count);
}

// Bytes with every kind of trouble, from a fixed seed: NULs, CRs, brackets,
// '=', ';', high bytes, and lines from empty to hundreds of bytes long.
std::string damaged_bytes(size_t size)
{
    const char pieces[] = "\0\r\n[]=; abcK\xff\xef\xbb\xbf\t\"'";
    std::string bytes;
    bytes.reserve(size);
    uint64_t state = 0x2545F4914F6CDD1Dull;
    while (bytes.size() < size) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes += pieces[state % (sizeof pieces - 1)];
    }
    return bytes;
}

TEST_F(Profile, DamagedAndHugeFilesAreReadAndKept)
{
    // Ten megabytes of trouble.
    const std::string damaged = damaged_bytes(10 << 20);
    write_file(test_ini(), damaged);
    for (const char *key : {"a", "K", "", "b"})
        read_profile("a", key, "d", 64);
    DWORD count;
    read_list(nullptr, 4096, count);
    ASSERT_TRUE(WritePrivateProfileStringA("fresh section", "NewKey", "new text", TEST_INI));
    std::string written = read_file(test_ini());
    std::string added = inserted(damaged, written);
    EXPECT_NE(added.find("[fresh section]"), std::string::npos) << added;
    EXPECT_NE(added.find("NewKey=new text"), std::string::npos) << added;
    EXPECT_EQ(read_profile("fresh section", "newkey", "d").text, "new text");
    ASSERT_TRUE(WritePrivateProfileStringA("fresh section", "NewKey", nullptr, TEST_INI));
    EXPECT_EQ(read_profile("fresh section", "newkey", "d").text, "d");

    // Lines of megabytes, an unterminated header at the end.
    const std::string huge_text(2 << 20, 'v');
    const std::string lines =
        "[s]\n" + std::string(3 << 20, 'x') + "\nk=" + huge_text + "\n" + std::string(1 << 20, '[') + "\n[s";
    write_file(test_ini(), lines);
    Read got = read_profile("s", "k", "d", 256);
    EXPECT_EQ(got.count, 255u);
    EXPECT_EQ(got.text, std::string(255, 'v'));
    ASSERT_TRUE(WritePrivateProfileStringA("s", "n", "1", TEST_INI));
    EXPECT_EQ(inserted(lines, read_file(test_ini())), "n=1\n");
    ASSERT_TRUE(WritePrivateProfileStringA("s", "k", "short", TEST_INI));
    EXPECT_EQ(read_profile("s", "k", "d").text, "short");
    EXPECT_EQ(writer({"get", TEST_INI, "s", "k"}), "short\n");
}

}  // namespace
