// inherit-probe: the six calls that inireg makes, each followed by a program
// run the way a program starts another (fork, then exec), to show what of
// the stand-in's it would be handed.
//
//   inherit-probe calls
//       RegCreateKeyA of the benchmark's key, RegSetValueExA of Named Value
//       0, RegQueryValueExA of it, RegCloseKey, WritePrivateProfileStringA
//       of Key0 into the benchmark's profile file and GetPrivateProfileStringA
//       of it, with the benchmark's texts. After each it prints "CALL RESULT"
//       (the call's name and what it returned) and runs "inherit-probe list"
//       as a child that inherits every descriptor it has open then, waiting
//       for its end.
//   inherit-probe list
//       Prints "fds N..." (its open descriptors, as it was started with
//       them), then "fd N TARGET" for each one above 2: where it leads.
// The exit status is 0; 1 when a child cannot be run; 2 for a bad command
// line.
#include <windows.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inireg.h"

namespace {

// Print this process's open descriptors but the listing's own.
int list()
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) {
        printf("opendir: %s\n", strerror(errno));
        return 1;
    }
    std::vector<long> fds;
    while (struct dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long fd = strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd != dirfd(dir))
            fds.push_back(fd);
    }
    closedir(dir);
    std::string line = "fds";
    for (long fd : fds)
        line += " " + std::to_string(fd);
    printf("%s\n", line.c_str());
    for (long fd : fds) {
        if (fd <= 2)
            continue;
        char target[PATH_MAX];
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
        target[size > 0 ? size : 0] = '\0';
        printf("fd %ld %s\n", fd, target);
    }
    return 0;
}

// Print what call returned, then run self's list as a child that inherits
// what this process has open. Returns false when it could not be run.
bool after(const char *self, const char *call, long result)
{
    printf("%s %ld\n", call, result);
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        char *const argv[] = {const_cast<char *>(self), const_cast<char *>("list"), nullptr};
        execv(self, argv);
        _exit(127);
    }
    if (child < 0) {
        printf("fork: %s\n", strerror(errno));
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        printf("list did not run: status %d\n", status);
        return false;
    }
    return true;
}

int calls(const char *self)
{
    char name[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE], key_name[TEXT_BUFFER_SIZE];
    snprintf(name, sizeof name, VALUE_NAME_FORMAT, 0L);
    snprintf(text, sizeof text, VALUE_TEXT_FORMAT, 0L);
    snprintf(key_name, sizeof key_name, KEY_NAME_FORMAT, 0L);
    HKEY key = nullptr;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, REGISTRY_KEY_PATH, &key);
    if (!after(self, "RegCreateKeyA", status))
        return 1;
    status = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text),
                            static_cast<DWORD>(strlen(text)));
    if (!after(self, "RegSetValueExA", status))
        return 1;
    char got[TEXT_BUFFER_SIZE];
    DWORD size = sizeof got;
    status = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE *>(got), &size);
    if (!after(self, "RegQueryValueExA", status))
        return 1;
    if (!after(self, "RegCloseKey", RegCloseKey(key)))
        return 1;
    BOOL written = WritePrivateProfileStringA(PROFILE_SECTION, key_name, text, PROFILE_FILE);
    if (!after(self, "WritePrivateProfileStringA", written))
        return 1;
    DWORD read = GetPrivateProfileStringA(PROFILE_SECTION, key_name, "", got, sizeof got, PROFILE_FILE);
    if (!after(self, "GetPrivateProfileStringA", static_cast<long>(read)))
        return 1;
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "list") == 0)
        return list();
    if (argc == 2 && strcmp(argv[1], "calls") == 0)
        return calls(argv[0]);
    fprintf(stderr, "usage: inherit-probe calls | list\n");
    return 2;
}
