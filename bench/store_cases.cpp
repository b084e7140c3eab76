// The timed calls on filled stores; see store_cases.h.
#include "store_cases.h"

#include <cstdio>
#include <cstring>

namespace bench {

const char BENCH_PROFILE_FILE[] = "c:\\windows\\bench.ini";
const char BENCH_SECTION[] = PROFILE_SECTION;
const char BENCH_KEY_PATH[] = "Software\\Quendaris\\Bench";

namespace {

// Step between the items of successive calls: a prime that divides none of
// the store sizes used, so every item comes in turn.
const long ITEM_STEP = 7919;

}  // namespace

// Every call kind, profile-file calls first, growing kinds last per store.
const std::vector<CallInfo> &all_calls()
{
    static const std::vector<CallInfo> calls = {
        {Call::profile_write_same, Store::profile, "profile/write_same", false},
        {Call::profile_change_same_length, Store::profile, "profile/change_same_length", false},
        {Call::profile_change_other_length, Store::profile, "profile/change_other_length", false},
        {Call::profile_read, Store::profile, "profile/read", false},
        // Last, as its keys stay: the calls above see the store as filled.
        {Call::profile_add_key, Store::profile, "profile/add_key", true},
        {Call::registry_open_key, Store::registry, "registry/open_key", false},
        {Call::registry_close_key, Store::registry, "registry/close_key", false},
        {Call::registry_replace_value, Store::registry, "registry/replace_value", false},
        {Call::registry_query_value, Store::registry, "registry/query_value", false},
        // Last, as its values stay: the calls above see the store as filled.
        {Call::registry_add_value, Store::registry, "registry/add_value", true},
    };
    return calls;
}

// "profile" or "registry".
const char *store_name(Store store)
{
    return store == Store::profile ? "profile" : "registry";
}

bool holds_text(const char *data, DWORD size, const char *text)
{
    size_t length = strlen(text);
    if (size == length + 1 && data[length] != '\0')
        return false;
    return (size == length || size == length + 1) && memcmp(data, text, length) == 0;
}

FilledStore::~FilledStore()
{
    close_handles();
    if (key_)
        RegCloseKey(key_);
}

// Record what failed; returns false for the caller to return.
bool FilledStore::fail(const std::string &what)
{
    if (error_.empty())
        error_ = what;
    return false;
}

// The item for the next call, in the scattered order.
long FilledStore::next_item()
{
    long item = serial_;
    serial_ = (serial_ + ITEM_STEP) % items_;
    return item;
}

// The text of item in one of its four variants, in text_.
const char *FilledStore::item_text(long item, int variant)
{
    snprintf(text_, sizeof text_, "%s number %ld%s", (variant & 1) ? "Other" : "Value", item,
             (variant & 2) ? ", changed" : "");
    return text_;
}

bool FilledStore::fill(Store store, long items, const std::string &path)
{
    store_ = store;
    items_ = items;
    serial_ = 0;
    variant_.assign(static_cast<size_t>(items), 0);
    if (items < 1)
        return fail("a store needs at least one item");
    if (store == Store::profile ? !fill_profile(path) : !fill_registry())
        return false;
    return check_item(0) && check_item(items - 1);
}

// Write the whole profile file at path; false on any write error.
bool FilledStore::fill_profile(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (!file)
        return fail("cannot create " + path);
    bool written = fprintf(file, "[%s]\r\n", BENCH_SECTION) > 0;
    for (long item = 0; written && item < items_; ++item)
        written = fprintf(file, "Key%ld=%s\r\n", item, item_text(item, 0)) > 0;
    if (fclose(file) != 0 || !written)
        return fail("cannot write " + path);
    return true;
}

// Create the key, set every value, close the key and open it again.
bool FilledStore::fill_registry()
{
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, BENCH_KEY_PATH, &key_) != ERROR_SUCCESS)
        return fail("RegCreateKeyA failed on a new store");
    for (long item = 0; item < items_; ++item) {
        if (!set_value(key_, item, 0))
            return false;
    }
    // Closing flushes the store, so the timed calls start from a store at rest.
    LONG status = RegCloseKey(key_);
    key_ = nullptr;
    if (status != ERROR_SUCCESS)
        return fail("RegCloseKey failed after the fill");
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, BENCH_KEY_PATH, &key_) != ERROR_SUCCESS)
        return fail("RegCreateKeyA failed on the filled store");
    return true;
}

// Read item back; false unless it holds its current text.
bool FilledStore::check_item(long item)
{
    const char *expected = item_text(item, variant_[static_cast<size_t>(item)]);
    if (store_ == Store::profile) {
        snprintf(name_, sizeof name_, "Key%ld", item);
        DWORD length = GetPrivateProfileStringA(BENCH_SECTION, name_, "", read_, sizeof read_, BENCH_PROFILE_FILE);
        if (length != strlen(expected) || strcmp(read_, expected) != 0)
            return fail(std::string("GetPrivateProfileStringA gave back \"") + read_ + "\" for " + name_);
        return true;
    }
    snprintf(name_, sizeof name_, "Named Value %ld", item);
    DWORD size = sizeof read_;
    if (RegQueryValueExA(key_, name_, nullptr, nullptr, reinterpret_cast<BYTE *>(read_), &size) != ERROR_SUCCESS)
        return fail(std::string("RegQueryValueExA failed on ") + name_);
    if (!holds_text(read_, size, expected))
        return fail(std::string("RegQueryValueExA gave back another text for ") + name_);
    return true;
}

// Write item's text in variant under its key; false when the call fails.
bool FilledStore::write_profile(long item, int variant)
{
    snprintf(name_, sizeof name_, "Key%ld", item);
    if (!WritePrivateProfileStringA(BENCH_SECTION, name_, item_text(item, variant), BENCH_PROFILE_FILE))
        return fail(std::string("WritePrivateProfileStringA failed on ") + name_);
    variant_[static_cast<size_t>(item)] = static_cast<unsigned char>(variant);
    return true;
}

// Set item's value of key to its text in variant, without a NUL, as the
// program writes its values; false when the call fails.
bool FilledStore::set_value(HKEY key, long item, int variant)
{
    snprintf(name_, sizeof name_, "Named Value %ld", item);
    const char *text = item_text(item, variant);
    LONG status = RegSetValueExA(key, name_, 0, REG_SZ, reinterpret_cast<const BYTE *>(text),
                                 static_cast<DWORD>(strlen(text)));
    if (status != ERROR_SUCCESS)
        return fail(std::string("RegSetValueExA failed on ") + name_);
    variant_[static_cast<size_t>(item)] = static_cast<unsigned char>(variant);
    return true;
}

// Close every handle in handles_; false when a close fails.
bool FilledStore::close_handles()
{
    bool closed = true;
    for (HKEY handle : handles_) {
        if (RegCloseKey(handle) != ERROR_SUCCESS)
            closed = fail("RegCloseKey failed");
    }
    handles_.clear();
    return closed;
}

bool FilledStore::prepare(Call call, long count)
{
    if (call != Call::registry_close_key)
        return true;
    for (long n = 0; n < count; ++n) {
        HKEY handle = nullptr;
        if (RegCreateKeyA(HKEY_LOCAL_MACHINE, BENCH_KEY_PATH, &handle) != ERROR_SUCCESS)
            return fail("RegCreateKeyA failed on the filled store");
        handles_.push_back(handle);
    }
    return true;
}

bool FilledStore::call(Call call)
{
    switch (call) {
    case Call::profile_add_key: {
        snprintf(name_, sizeof name_, "Added%ld", added_);
        if (!WritePrivateProfileStringA(BENCH_SECTION, name_, item_text(added_, 0), BENCH_PROFILE_FILE))
            return fail(std::string("WritePrivateProfileStringA failed on ") + name_);
        ++added_;
        return true;
    }
    case Call::profile_write_same: {
        long item = next_item();
        return write_profile(item, variant_[static_cast<size_t>(item)]);
    }
    case Call::profile_change_same_length: {
        long item = next_item();
        return write_profile(item, variant_[static_cast<size_t>(item)] ^ 1);
    }
    case Call::profile_change_other_length: {
        long item = next_item();
        return write_profile(item, variant_[static_cast<size_t>(item)] ^ 2);
    }
    case Call::profile_read:
    case Call::registry_query_value:
        return check_item(next_item());
    case Call::registry_open_key: {
        HKEY handle = nullptr;
        if (RegCreateKeyA(HKEY_LOCAL_MACHINE, BENCH_KEY_PATH, &handle) != ERROR_SUCCESS)
            return fail("RegCreateKeyA failed on the filled store");
        handles_.push_back(handle);
        return true;
    }
    case Call::registry_close_key: {
        if (handles_.empty())
            return fail("more closes than handles prepared");
        HKEY handle = handles_.back();
        handles_.pop_back();
        if (RegCloseKey(handle) != ERROR_SUCCESS)
            return fail("RegCloseKey failed");
        return true;
    }
    case Call::registry_add_value: {
        snprintf(name_, sizeof name_, "Added Value %ld", added_);
        const char *text = item_text(added_, 0);
        LONG status = RegSetValueExA(key_, name_, 0, REG_SZ, reinterpret_cast<const BYTE *>(text),
                                     static_cast<DWORD>(strlen(text)));
        if (status != ERROR_SUCCESS)
            return fail(std::string("RegSetValueExA failed on ") + name_);
        ++added_;
        return true;
    }
    case Call::registry_replace_value: {
        long item = next_item();
        return set_value(key_, item, variant_[static_cast<size_t>(item)] ^ 1);
    }
    }
    return fail("unknown call kind");
}

bool FilledStore::tidy(Call)
{
    return close_handles();
}

}  // namespace bench
