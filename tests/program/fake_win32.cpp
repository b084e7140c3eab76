/*
 * Each Win32 entry point appends its arguments to one log, so even a call that then fails can be
 * checked afterwards. Where the script has a say, it then decides whether the call is refused. A
 * successful write stores into a map and the matching read looks there, which is how a refused
 * write makes the later read come up empty. The script, the log and both maps are shared by the
 * whole test program, so a test calls reset before the code it drives.
 */
#include "fake_win32.h"

#include <cstring>

namespace fake {

namespace {

Script script;
std::vector<Call> log;
std::map<std::string, std::string> profile;
std::map<std::string, std::string> registry;

// The address serves as the handle, not the text: it is compared and never dereferenced here.
const char *const KEY_TOKEN = "fake key handle";

// Text of a string argument, or "null".
std::string text(const char *s)
{
    return s ? s : "null";
}

// How a handle argument is shown in the log.
std::string handle_name(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE)
        return "HKLM";
    if (key == issued_key())
        return "key";
    return "other";
}

// True when the predicate is set and holds for name.
bool holds(const std::function<bool(const std::string &)> &predicate, const std::string &name)
{
    // The predicate is tested first because calling an empty std::function throws
    // std::bad_function_call.
    return predicate && predicate(name);
}

}  // namespace

bool every(const std::string &)
{
    return true;
}

void reset(const Script &s)
{
    script = s;
    log.clear();
    profile.clear();
    registry.clear();
}

const std::vector<Call> &calls()
{
    // This is the live log, so a caller comparing two runs must copy it before the next reset
    // clears it.
    return log;
}

const std::map<std::string, std::string> &profile_entries()
{
    return profile;
}

const std::map<std::string, std::string> &registry_values()
{
    return registry;
}

HKEY issued_key()
{
    return reinterpret_cast<HKEY>(const_cast<char *>(KEY_TOKEN));
}

}  // namespace fake

using fake::Call;

extern "C" {

BOOL WINAPI WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR text, LPCSTR file)
{
    fake::log.push_back(Call{"WritePrivateProfileStringA",
                             {fake::text(section), fake::text(key), fake::text(text), fake::text(file)}});
    if (fake::holds(fake::script.write_fails, fake::text(key)))
        return FALSE;
    fake::profile[fake::text(section) + "/" + fake::text(key)] = fake::text(text);
    return TRUE;
}

DWORD WINAPI GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR default_text, LPSTR buffer, DWORD size,
                                      LPCSTR file)
{
    Call call{"GetPrivateProfileStringA",
              {fake::text(section), fake::text(key), fake::text(default_text), buffer ? "buffer" : "null",
               std::to_string(size), fake::text(file)}};
    call.buffer = buffer;
    fake::log.push_back(call);
    std::string found = default_text ? default_text : "";
    auto entry = fake::profile.find(fake::text(section) + "/" + fake::text(key));
    if (entry != fake::profile.end() && !fake::holds(fake::script.read_fails, fake::text(key)))
        found = entry->second;
    // A size of 0 has to leave here, since size - 1 below is unsigned and would wrap to a huge
    // limit.
    if (!buffer || size == 0)
        return 0;
    // One byte is kept for the NUL, which the returned count leaves out: 17 characters into 256
    // bytes give 17, into 5 bytes give 4.
    size_t copied = found.size() < size - 1 ? found.size() : size - 1;
    memcpy(buffer, found.data(), copied);
    buffer[copied] = '\0';
    return static_cast<DWORD>(copied);
}

LONG WINAPI RegCreateKeyA(HKEY root, LPCSTR path, PHKEY result)
{
    fake::log.push_back(Call{"RegCreateKeyA", {fake::handle_name(root), fake::text(path), result ? "buffer" : "null"}});
    if (fake::script.create_fails)
        return ERROR_ACCESS_DENIED;
    *result = fake::issued_key();
    return ERROR_SUCCESS;
}

LONG WINAPI RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE *data, DWORD size)
{
    // The length comes from size alone, so a NUL that the caller counts in would show in the log
    // and in the stored value.
    std::string bytes(reinterpret_cast<const char *>(data), size);
    fake::log.push_back(Call{"RegSetValueExA",
                             {fake::handle_name(key), fake::text(name), std::to_string(reserved), std::to_string(type),
                              bytes, std::to_string(size)}});
    if (fake::holds(fake::script.set_fails, fake::text(name)))
        return ERROR_ACCESS_DENIED;
    fake::registry[fake::text(name)] = bytes;
    return ERROR_SUCCESS;
}

LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    Call call{"RegQueryValueExA",
              {fake::handle_name(key), fake::text(name), reserved ? "buffer" : "null", type ? "buffer" : "null",
               data ? "buffer" : "null", size ? std::to_string(*size) : "null"}};
    call.buffer = data;
    fake::log.push_back(call);
    auto value = fake::registry.find(fake::text(name));
    if (value == fake::registry.end() || fake::holds(fake::script.query_fails, fake::text(name)))
        return ERROR_FILE_NOT_FOUND;
    if (!size)
        return ERROR_INVALID_PARAMETER;
    // Values are stored as the bytes that were set, and a read adds the NUL: a value set with size
    // 14 needs 15. A smaller buffer gets no data, only the needed size.
    DWORD needed = static_cast<DWORD>(value->second.size() + 1);
    if (data && *size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (data)
        memcpy(data, value->second.c_str(), needed);
    // Give back the smaller size, as the platform does, so that a caller
    // that does not reset it offers a shrinking buffer.
    *size = needed;
    return ERROR_SUCCESS;
}

LONG WINAPI RegCloseKey(HKEY key)
{
    fake::log.push_back(Call{"RegCloseKey", {fake::handle_name(key)}});
    return ERROR_SUCCESS;
}

}  // extern "C"
