// profile-writer: makes profile-file calls from a process of its own, for the
// tests of several processes on one file and of the file size limit.
//
//   profile-writer [--fsize BYTES] set FILE SECTION KEY TEXT
//       one write; prints 1 or 0, the call's result
//   profile-writer fill FILE SECTION PREFIX COUNT
//       writes PREFIX0=text 0 ... one call each; prints the failed calls' count
//   profile-writer get FILE SECTION KEY
//       prints the text read, default "(default)"
//   profile-writer workload FILE
//       the benchmark's profile pass: Key0=Value number 0 ... Key1249 written
//       to section test, then each read back; prints the failed calls' count
//
// --fsize sets RLIMIT_FSIZE first. Exit status 0, or 2 on bad arguments.
#include <windows.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    int at = 1;
    if (argc > at + 1 && strcmp(argv[at], "--fsize") == 0) {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = strtoull(argv[at + 1], nullptr, 10);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            perror("setrlimit");
            return 2;
        }
        at += 2;
    }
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
        char key[256], text[256];
        for (long i = 0; i < 1250; ++i) {
            snprintf(key, sizeof key, "Key%ld", i);
            snprintf(text, sizeof text, "Value number %ld", i);
            if (!WritePrivateProfileStringA("test", key, text, argv[at + 1]))
                ++failed;
        }
        for (long i = 0; i < 1250; ++i) {
            snprintf(key, sizeof key, "Key%ld", i);
            if (GetPrivateProfileStringA("test", key, "", text, sizeof text, argv[at + 1]) == 0)
                ++failed;
        }
        printf("%ld\n", failed);
        return 0;
    }
    fprintf(stderr, "usage: profile-writer [--fsize BYTES] set|fill|get|workload FILE SECTION ...\n");
    return 2;
}
