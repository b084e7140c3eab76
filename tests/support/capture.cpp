/*
 * Swaps descriptor 1 for an unnamed file, keeping a duplicate of the old one to restore, and reads
 * the output back from that file.
 */
#include "capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

StdoutCapture::StdoutCapture()
{
    // Text buffered earlier belongs to the old output, not the capture.
    fflush(stdout);
    // An unnamed file in the temporary folder: nothing is left behind, even
    // when the test process is interrupted.
    const char *base = getenv("TMPDIR");
    std::string folder = base && *base ? base : "/tmp";
    file_fd_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file_fd_ < 0) {
        ADD_FAILURE() << "cannot make a temporary file in " << folder;
        return;
    }
    saved_fd_ = dup(1);
    dup2(file_fd_, 1);
}

StdoutCapture::~StdoutCapture()
{
    finish();
}

std::string StdoutCapture::so_far()
{
    std::string out;
    if (file_fd_ < 0)
        return out;
    fflush(stdout);
    char chunk[65536];
    ssize_t got;
    off_t at = 0;
    // pread leaves the offset shared with descriptor 1 alone, so later prints still append.
    while ((got = pread(file_fd_, chunk, sizeof chunk, at)) > 0) {
        out.append(chunk, static_cast<size_t>(got));
        at += got;
    }
    return out;
}

std::string StdoutCapture::finish()
{
    if (saved_fd_ < 0)
        return "";
    // Its flush must come before descriptor 1 is restored, or buffered text would escape the
    // capture.
    std::string out = so_far();
    dup2(saved_fd_, 1);
    close(saved_fd_);
    saved_fd_ = -1;
    close(file_fd_);
    file_fd_ = -1;
    return out;
}

