// A scripted fake of the six Win32 calls the program makes, linked in place
// of the platform's calls. It keeps what is written in memory, so a read
// finds what an earlier successful write stored, and it logs every call.
#ifndef INIREG_TESTS_FAKE_WIN32_H
#define INIREG_TESTS_FAKE_WIN32_H

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake {

// One call as the fake saw it: the function's name and its arguments as text.
// Strings appear as given; pointers that are only places to write appear as
// "null" or "buffer"; sizes and codes in decimal; HKEY_LOCAL_MACHINE as
// "HKLM" and the handle the fake hands out as "key".
struct Call {
    std::string function;
    std::vector<std::string> args;
    const void *buffer = nullptr;  // the data buffer of a read, to check it is reused
};

// Which calls fail. Each predicate gets the key or value name of the call.
struct Script {
    std::function<bool(const std::string &)> write_fails;  // WritePrivateProfileStringA returns FALSE
    std::function<bool(const std::string &)> read_fails;   // GetPrivateProfileStringA gives the default
    bool create_fails = false;                             // RegCreateKeyA returns ERROR_ACCESS_DENIED
    std::function<bool(const std::string &)> set_fails;    // RegSetValueExA returns ERROR_ACCESS_DENIED
    std::function<bool(const std::string &)> query_fails;  // RegQueryValueExA returns ERROR_FILE_NOT_FOUND
};

// A predicate true for every name.
bool every(const std::string &);

// Start over: no calls logged, nothing stored, the given script in force.
void reset(const Script &script = Script());

// The calls made since the last reset, in order.
const std::vector<Call> &calls();

// What the profile calls stored, by "section/key", and the registry calls by value name.
const std::map<std::string, std::string> &profile_entries();
const std::map<std::string, std::string> &registry_values();

// The handle RegCreateKeyA hands out.
HKEY issued_key();

}  // namespace fake

#endif
