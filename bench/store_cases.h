// The calls that the benchmarks time, one kind at a time, on a store filled
// with a given number of items. Plain Win32 calls only, so that the same code
// runs against the stand-in natively and against the platform on Windows.
#ifndef INIREG_BENCH_STORE_CASES_H
#define INIREG_BENCH_STORE_CASES_H

#include <windows.h>

#include <string>
#include <vector>

#include "inireg.h"

namespace bench {

enum class Store { profile, registry };

// One kind of call. Items are chosen in a fixed scattered order over the
// whole store (item k = n * 7919 mod items for the n-th call), so no call
// finds its item always at the start or the end of the store.
enum class Call {
    profile_add_key,              // write a key the section does not hold (it stays)
    profile_write_same,           // write a key's text again, unchanged
    profile_change_same_length,   // change a text to another of the same length
    profile_change_other_length,  // change a text to one 9 characters longer or shorter
    profile_read,                 // read a key's text
    registry_open_key,            // RegCreateKeyA on the existing key that holds the values
    registry_close_key,           // RegCloseKey of such a handle, nothing changed through it
    registry_add_value,           // write a value the key does not hold (it stays)
    registry_replace_value,       // replace a value's text by one of the same length
    registry_query_value,         // read a value's text
};

struct CallInfo {
    Call call;
    Store store;
    const char *name;  // e.g. "profile/add_key"
    bool grows;        // each call adds an item that stays until the store goes
};

// Every call kind, profile-file calls first, growing kinds last per store.
const std::vector<CallInfo> &all_calls();

// The name of a store: "profile" or "registry".
const char *store_name(Store store);

// True when the size bytes at data, as RegQueryValueExA gave them back, are
// text: its characters, with or without a NUL after them (the platform's
// RegQueryValueExA adds one to a string stored without).
bool holds_text(const char *data, DWORD size, const char *text);

// The profile file and the registry key that hold the filled items.
extern const char BENCH_PROFILE_FILE[];  // c:\windows\bench.ini
extern const char BENCH_SECTION[];       // test
extern const char BENCH_KEY_PATH[];      // Software\Quendaris\Bench, under HKEY_LOCAL_MACHINE

// A store holding items entries, named and texted as the program's own
// (Key<n> or Named Value <n>, "Value number <n>"), and the calls timed on it.
// Used as: fill once; then, per batch of timed calls, prepare (untimed),
// call once per timed call, tidy (untimed).
class FilledStore {
public:
    ~FilledStore();

    // Fill an empty store. The profile file is written whole by this
    // process's own file calls (fopen), at path (the local path of
    // BENCH_PROFILE_FILE), as the profile-file calls write a new file: a
    // "[test]" line, then "Key<n>=Value number <n>" lines, CRLF line ends.
    // The registry key is filled by RegCreateKeyA and one RegSetValueExA per
    // value, then closed. Both are checked by reading the first and last
    // item back. Returns false, with error() set, on any failure.
    bool fill(Store store, long items, const std::string &path);

    // Get ready for count calls of kind call (for registry_close_key: open
    // count handles). Returns false, with error() set, on failure.
    bool prepare(Call call, long count);

    // Make one call of kind call. Returns false, with error() set, when the
    // call fails or gives back other than what the store holds.
    bool call(Call call);

    // Close the handles that the calls since prepare opened. Added keys and
    // values stay: deleting a profile key costs as much as rewriting the
    // file, and the stand-in has no call that deletes a registry value.
    // Returns false, with error() set, on failure.
    bool tidy(Call call);

    long items() const { return items_; }
    // Items added by calls of the growing kinds, still in the store.
    long added() const { return added_; }
    const std::string &error() const { return error_; }

private:
    bool fail(const std::string &what);
    long next_item();
    const char *item_text(long item, int variant);
    bool fill_profile(const std::string &path);
    bool fill_registry();
    bool check_item(long item);
    bool write_profile(long item, int variant);
    bool set_value(HKEY key, long item, int variant);
    bool close_handles();

    Store store_ = Store::profile;
    long items_ = 0;
    long serial_ = 0;  // calls made so far, for the scattered order
    long added_ = 0;   // keys or values added so far, all still there
    // Per item, which of its four texts it holds now: bit 0 set: "Other"
    // instead of "Value"; bit 1 set: ", changed" after it.
    std::vector<unsigned char> variant_;
    HKEY key_ = nullptr;            // the filled key, open while the store lives
    std::vector<HKEY> handles_;     // opened by registry_open_key or prepare
    std::string error_;
    char name_[TEXT_BUFFER_SIZE];
    char text_[TEXT_BUFFER_SIZE];
    char read_[TEXT_BUFFER_SIZE];
};

}  // namespace bench

#endif
