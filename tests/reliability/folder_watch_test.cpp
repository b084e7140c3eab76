// The watch on a folder's entries (compat/os/folder_watch.h): it tells of an
// entry made, removed or renamed, and of the folder moved, by the time the
// call that did it has returned; a write into a file tells nothing; a SIGIO
// that is not the watch's goes to the handler that was there before.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "files.h"
#include "os/folder_watch.h"

using compat::os::FolderWatch;

namespace {

struct FolderChange {
    const char *name;
    bool tells;  // the watch tells of it
    void (*make)(const std::string &folder);
};

void PrintTo(const FolderChange &change, std::ostream *out)
{
    *out << change.name;
}

const FolderChange CHANGES[] = {
    {"FileMade", true, [](const std::string &folder) { write_file(folder + "/new", "x"); }},
    {"FileRemoved", true, [](const std::string &folder) { EXPECT_EQ(unlink((folder + "/file").c_str()), 0); }},
    {"FileRenamedOverAnother", true,
     [](const std::string &folder) {
         write_file(folder + "/../beside", "y");
         EXPECT_EQ(rename((folder + "/../beside").c_str(), (folder + "/file").c_str()), 0);
     }},
    {"FolderMoved", true,
     [](const std::string &folder) { EXPECT_EQ(rename(folder.c_str(), (folder + ".moved").c_str()), 0); }},
    {"FileWrittenInto", false,
     [](const std::string &folder) {
         FILE *file = fopen((folder + "/file").c_str(), "r+");
         ASSERT_NE(file, nullptr);
         EXPECT_GE(fputs("more", file), 0);
         EXPECT_EQ(fclose(file), 0);
     }},
    {"FileCut", false,
     [](const std::string &folder) { EXPECT_EQ(truncate((folder + "/file").c_str(), 0), 0); }},
};

class Watched : public ::testing::TestWithParam<FolderChange> {};

TEST_P(Watched, TellsOfAChangeOfEntriesOnlyAndOnceTakenNoMore)
{
    TempDir dir;
    std::string folder = dir / "watched";
    make_folders(folder);
    write_file(folder + "/file", "content");
    std::unique_ptr<FolderWatch> watch;
    ASSERT_EQ(FolderWatch::open(folder, watch), 0);
    EXPECT_TRUE(watch->changed()) << "the first use looks";
    watch->take();
    EXPECT_FALSE(watch->changed());
    GetParam().make(folder);
    EXPECT_EQ(watch->changed(), GetParam().tells);
    watch->take();
    EXPECT_FALSE(watch->changed());
}

INSTANTIATE_TEST_SUITE_P(Changes, Watched, ::testing::ValuesIn(CHANGES),
                         [](const ::testing::TestParamInfo<FolderChange> &info) {
                             return std::string(info.param.name);
                         });

std::atomic<int> earlier_handler_calls{0};

void earlier_handler(int)
{
    earlier_handler_calls.fetch_add(1);
}

TEST(FolderWatch, ASigioOfAnotherSourceGoesToTheHandlerFromBefore)
{
    // In a new process (threadsafe: run afresh, not forked), so that the
    // handler from before is there when the watch's is installed over it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signal(SIGIO, earlier_handler);
            TempDir dir;
            std::unique_ptr<FolderWatch> watch;
            if (FolderWatch::open(dir.path(), watch) != 0)
                _exit(2);
            watch->take();
            raise(SIGIO);
            bool counted = watch->changed();
            write_file(dir / "new", "x");
            bool told = watch->changed();
            _exit(earlier_handler_calls.load() == 1 && !counted && told ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
