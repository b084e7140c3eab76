#include "capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

StdoutCapture::StdoutCapture()
{
    fflush(stdout);
    char name[] = "/tmp/inireg-stdout-XXXXXX";
    file_fd_ = mkstemp(name);
    if (file_fd_ < 0) {
        ADD_FAILURE() << "mkstemp failed";
        return;
    }
    unlink(name);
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
    std::string out = so_far();
    dup2(saved_fd_, 1);
    close(saved_fd_);
    saved_fd_ = -1;
    close(file_fd_);
    file_fd_ = -1;
    return out;
}

