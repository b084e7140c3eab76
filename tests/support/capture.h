// Capturing what code in this process prints on standard output.
#ifndef INIREG_TESTS_CAPTURE_H
#define INIREG_TESTS_CAPTURE_H

#include <string>

// Sends standard output (the C stream and descriptor 1) to a temporary file
// from construction until finish(), which returns what was printed.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // What has been printed so far, capture going on.
    std::string so_far();
    // Stop capturing; return everything printed meanwhile.
    std::string finish();

private:
    int saved_fd_ = -1;
    int file_fd_ = -1;
};

#endif
