// profile-writer: makes profile-file calls from a process of its own, for the
// tests of several processes on one file and of the file size limit.
//
//   profile-writer set FILE SECTION KEY TEXT
//       one write; prints 1 or 0, the call's result
//   profile-writer fill FILE SECTION PREFIX COUNT
//       writes PREFIX0=text 0 ... one call each; prints the failed calls' count
//   profile-writer get FILE SECTION KEY
//       prints the text read, default "(default)"
//   profile-writer workload FILE
//       the benchmark's profile pass: its keys and texts written to its
//       section of FILE, then each read back; prints the failed calls' count
//
// Exit status 0, or 2 on bad arguments. The tests run it under a file size
// limit or as another user through their process runner.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "inireg.h"

int main(int argc, char **argv)
{
    const int at = 1;
    if (argc == at + 5 && strcmp(argv[at], "set") == 0) {
        printf("%d\n", WritePrivateProfileStringA(argv[at + 2], argv[at + 3], argv[at + 4], argv[at + 1]) ? 1 : 0);
        return 0;
    }
    if (argc == at + 5 && strcmp(argv[at], "fill") == 0) {
        long count = strtol(argv[at + 4], nullptr, 10);
        long failed = 0;
        for (long i = 0; i < count; ++i) {
            std::string key = argv[at + 3] + std::to_string(i);
            std::string text = "text " + std::to_string(i);
            if (!WritePrivateProfileStringA(argv[at + 2], key.c_str(), text.c_str(), argv[at + 1]))
                ++failed;
        }
        printf("%ld\n", failed);
        return 0;
    }
    if (argc == at + 4 && strcmp(argv[at], "get") == 0) {
        char text[4096];
        GetPrivateProfileStringA(argv[at + 2], argv[at + 3], "(default)", text, sizeof text, argv[at + 1]);
        printf("%s\n", text);
        return 0;
    }
    if (argc == at + 2 && strcmp(argv[at], "workload") == 0) {
        long failed = 0;
        char key[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE];
        for (long i = 0; i < ITEM_COUNT; ++i) {
            snprintf(key, sizeof key, KEY_NAME_FORMAT, i);
            snprintf(text, sizeof text, VALUE_TEXT_FORMAT, i);
            if (!WritePrivateProfileStringA(PROFILE_SECTION, key, text, argv[at + 1]))
                ++failed;
        }
        for (long i = 0; i < ITEM_COUNT; ++i) {
            snprintf(key, sizeof key, KEY_NAME_FORMAT, i);
            if (GetPrivateProfileStringA(PROFILE_SECTION, key, "", text, sizeof text, argv[at + 1]) == 0)
                ++failed;
        }
        printf("%ld\n", failed);
        return 0;
    }
    fprintf(stderr, "usage: profile-writer set|fill|get|workload FILE SECTION ...\n");
    return 2;
}
