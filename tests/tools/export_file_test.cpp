// Where inireg-reg export may put its FILE (the cases with another user's
// files, folders and links run by root, whom they would hurt, with nobody
// as the other user): never through a symbolic link at FILE, nor through
// one on the way that another user may have put there; never into a folder
// that another user may write, but for a file of the caller's in a sticky
// folder; never over anything but a regular file of the caller's. What it
// writes is a new file of the caller's, or the old file replaced whole with
// its mode kept; an export that cannot be written whole leaves everything
// as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "files.h"
#include "os/io.h"
#include "process.h"
#include "programs.h"
#include "reg_tool.h"
#include "snapshot.h"
#include "text/hash.h"

namespace {

// Record a failure of the current test when a call that arranges a case
// failed.
void check(int rc, const std::string &what)
{
    if (rc != 0)
        ADD_FAILURE() << what << ": " << strerror(errno);
}

void make_folder(const std::string &path, mode_t mode)
{
    check(mkdir(path.c_str(), 0700), "mkdir " + path);
    check(chmod(path.c_str(), mode), "chmod " + path);  // past the umask
}

void make_file(const std::string &path, const std::string &bytes, mode_t mode)
{
    write_file(path, bytes);
    check(chmod(path.c_str(), mode), "chmod " + path);
}

void make_link(const std::string &target, const std::string &path)
{
    check(symlink(target.c_str(), path.c_str()), "symlink " + path);
}

// Give path (a link itself, not what it leads to) to user.
void give(const std::string &path, const User &user)
{
    check(lchown(path.c_str(), user.uid, user.gid), "lchown " + path);
}

// The mode that a new file of this process gets: 0666 less the umask.
mode_t new_file_mode()
{
    mode_t mask = umask(022);
    umask(mask);
    return 0666 & ~mask;
}

// The snapshot entry of a regular file holding bytes with mode, owned by
// uid:gid (as snapshot() writes it).
std::string file_entry(const std::string &bytes, mode_t mode, uid_t uid, gid_t gid)
{
    char owner[64];
    snprintf(owner, sizeof owner, " mode %04o owner %u:%u", static_cast<unsigned>(mode), static_cast<unsigned>(uid),
             static_cast<unsigned>(gid));
    return "file " + std::to_string(bytes.size()) + " bytes " + compat::fnv1a_64_hex(bytes) + owner;
}

// What a row arranged in the case folder.
struct Layout {
    std::string file;     // FILE, below the case folder
    std::string refusal;  // the message after "cannot write FILE: "; "" when the export is allowed
    std::string lands;    // where an allowed export lands, below the case folder
    mode_t mode = 0;      // the mode it has there
    gid_t gid = 0;        // and its group
    int reader = -1;      // a descriptor that the row holds open while the export runs
};

struct Place {
    const char *name;
    bool needs_another_user;  // a folder, file or link of "nobody", which only root can make
    // Arrange the case in the folder dir, with other as the other user.
    void (*arrange)(const std::string &dir, const User &other, Layout &layout);
};

void PrintTo(const Place &place, std::ostream *out)
{
    *out << place.name;
}

// A root-owned 0600 file that another user must neither change nor read.
const char SECRET[] = "root's own secret\n";

const Place PLACES[] = {
    {"ALinkToAFileOfTheCallers", false,
     [](const std::string &dir, const User &, Layout &layout) {
         make_file(dir + "/secret", SECRET, 0600);
         make_link("secret", dir + "/out.reg");
         layout.file = "out.reg";
         layout.refusal = "it is a symbolic link: export writes through none";
     }},
    {"ALinkPlantedInAStickyFolder", true,
     [](const std::string &dir, const User &other, Layout &layout) {
         make_file(dir + "/secret", SECRET, 0600);
         make_folder(dir + "/tmp", 01777);
         make_link(dir + "/secret", dir + "/tmp/out.reg");
         give(dir + "/tmp/out.reg", other);
         layout.file = "tmp/out.reg";
         layout.refusal = "it is a symbolic link: export writes through none";
     }},
    {"AFolderOfAnotherUser", true,
     [](const std::string &dir, const User &other, Layout &layout) {
         make_folder(dir + "/theirs", 0755);
         give(dir + "/theirs", other);
         layout.file = "theirs/out.reg";
         layout.refusal = "its folder " + dir + "/theirs is another user's";
     }},
    {"AFolderTheGroupMayWrite", false,
     [](const std::string &dir, const User &, Layout &layout) {
         make_folder(dir + "/shared", 0770);
         layout.file = "shared/out.reg";
         layout.refusal = "its folder " + dir + "/shared may be written by other users";
     }},
    {"ANewFileInAStickyFolder", false,
     [](const std::string &dir, const User &, Layout &layout) {
         make_folder(dir + "/tmp", 01777);
         layout.file = layout.lands = "tmp/out.reg";
         layout.mode = new_file_mode();
         layout.gid = getegid();
     }},
    {"AnotherUsersFileInAStickyFolder", true,
     [](const std::string &dir, const User &other, Layout &layout) {
         make_folder(dir + "/tmp", 01777);
         make_file(dir + "/tmp/out.reg", "theirs\n", 0644);
         give(dir + "/tmp/out.reg", other);
         layout.file = "tmp/out.reg";
         layout.refusal = "it is another user's file";
     }},
    {"AnotherUsersFileInTheCallersFolder", true,
     [](const std::string &dir, const User &other, Layout &layout) {
         make_file(dir + "/out.reg", "theirs\n", 0644);
         give(dir + "/out.reg", other);
         layout.file = "out.reg";
         layout.refusal = "it is another user's file";
     }},
    {"AFileOfTheCallersWithMode0600", false,
     [](const std::string &dir, const User &, Layout &layout) {
         make_file(dir + "/out.reg", "old bytes\n", 0600);
         layout.file = layout.lands = "out.reg";
         layout.mode = 0600;
         layout.gid = getegid();
     }},
    {"AFileOfTheCallersInAStickyFolder", false,
     [](const std::string &dir, const User &, Layout &layout) {
         make_folder(dir + "/tmp", 01777);
         make_file(dir + "/tmp/out.reg", "old bytes\n", 0640);
         layout.file = layout.lands = "tmp/out.reg";
         layout.mode = 0640;
         layout.gid = getegid();
     }},
    {"APipe", false,
     [](const std::string &dir, const User &, Layout &layout) {
         check(mkfifo((dir + "/out.reg").c_str(), 0600), "mkfifo");
         // Held open for reading, so that an export that opens it does not
         // wait for a reader.
         layout.reader = open((dir + "/out.reg").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         check(layout.reader < 0 ? -1 : 0, "open the pipe");
         layout.file = "out.reg";
         layout.refusal = "it is not a regular file";
     }},
    {"ALinkOnTheWayPlantedInAStickyFolder", true,
     [](const std::string &dir, const User &other, Layout &layout) {
         make_folder(dir + "/private", 0700);
         make_file(dir + "/private/out.reg", SECRET, 0600);
         make_folder(dir + "/tmp", 01777);
         make_link(dir + "/private", dir + "/tmp/work");
         give(dir + "/tmp/work", other);
         layout.file = "tmp/work/out.reg";
         layout.refusal = "the symbolic link " + dir + "/tmp/work on the way may have been put there by another user";
     }},
    {"ALinkOnTheWayOfTheCallersInItsOwnFolder", false,
     [](const std::string &dir, const User &, Layout &layout) {
         make_folder(dir + "/real", 0700);
         make_link("real", dir + "/alias");
         layout.file = "alias/out.reg";
         layout.lands = "real/out.reg";
         layout.mode = new_file_mode();
         layout.gid = getegid();
     }},
};

class ExportPlace : public IniregRegTool, public ::testing::WithParamInterface<Place> {};

TEST_P(ExportPlace, WritesOnlyWhereNoOtherUserCouldHaveArrangedWhatItFinds)
{
    User other;
    if (GetParam().needs_another_user && (geteuid() != 0 || !unprivileged_user(other)))
        GTEST_SKIP() << "a file, folder or link of another user needs root and the user nobody to make";
    TempDir dir;
    Layout layout;
    GetParam().arrange(dir.path(), other, layout);
    compat::os::Fd reader(layout.reader);
    if (HasFailure())
        return;
    Snapshot expected = snapshot(dir.path());
    std::string file = dir / layout.file;

    ProcessResult run = run_inireg_reg(prefix_.path(), {"export", KEY, file, "/y"});
    if (layout.refusal.empty()) {
        expect_silent_success(run);
        expected[layout.lands] = file_entry(EXPORTED, layout.mode, geteuid(), layout.gid);
    } else {
        expect_error(run, "cannot write " + file + ": " + layout.refusal + where(prefix_.path()));
    }
    // Nothing else written, made or left behind; a refusal changes nothing.
    EXPECT_EQ(snapshot(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Places, ExportPlace, ::testing::ValuesIn(PLACES),
                         [](const ::testing::TestParamInfo<Place> &info) { return std::string(info.param.name); });

// A file that cannot be written whole: the file size limit stops the write
// of the export partway.
struct Unfinished {
    const char *name;
    bool old_file;  // FILE exists before, with other bytes
};

void PrintTo(const Unfinished &unfinished, std::ostream *out)
{
    *out << unfinished.name;
}

class UnfinishedExport : public IniregRegTool, public ::testing::WithParamInterface<Unfinished> {};

TEST_P(UnfinishedExport, LeavesTheFolderAsItWas)
{
    TempDir dir;
    std::string file = dir / "out.reg";
    if (GetParam().old_file)
        make_file(file, "old bytes\n", 0640);
    Snapshot before = snapshot(dir.path());
    ChildOptions options;
    options.file_size = 100;
    ASSERT_GT(strlen(EXPORTED), 2u * static_cast<size_t>(options.file_size));

    ProcessResult run = run_inireg_reg(prefix_.path(), {"export", KEY, file, "/y"}, options);
    EXPECT_EQ(run.signal, 0) << "the file size limit ended inireg-reg";
    expect_error(run, "cannot write " + file + ": " + strerror(EFBIG) + where(prefix_.path()));
    EXPECT_EQ(snapshot(dir.path()), before) << "no part of the export may be left, and the old file stays whole";
}

INSTANTIATE_TEST_SUITE_P(Files, UnfinishedExport,
                         ::testing::Values(Unfinished{"ANewFile", false}, Unfinished{"AnExistingFile", true}),
                         [](const ::testing::TestParamInfo<Unfinished> &info) { return std::string(info.param.name); });

}  // namespace
