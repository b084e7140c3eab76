// The INI text fuzz target's seed corpus and every input that once failed it,
// replayed through the same property checks in the normal suite.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files.h"
#include "ini_text_property.h"

namespace {

// The files in folder, hidden ones left out, sorted.
std::vector<std::string> files_in(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (struct dirent *entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                names.push_back(folder + "/" + entry->d_name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Replay every file of folder; returns how many there were.
size_t replay(const std::string &folder)
{
    std::vector<std::string> files = files_in(folder);
    for (const auto &file : files) {
        std::string bytes = read_file(file);
        EXPECT_EQ(ini_text_violation(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), "") << file;
    }
    return files.size();
}

TEST(FuzzReplay, SeedCorpusHoldsItsProperties)
{
    // The strange files the fuzzer starts from: binary bytes, NULs, a
    // byte-order mark, megabyte lines, unterminated headers, mixed line ends.
    EXPECT_GE(replay(INIREG_FUZZ_DIR "/corpus"), 20u);
}

TEST(FuzzReplay, EveryInputThatOnceFailedHoldsItsProperties)
{
    replay(INIREG_FUZZ_DIR "/regressions");
}

}  // namespace
