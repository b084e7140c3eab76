// The registry calls: the process's table of open handles, the store of the
// prefix in effect, and the platform's rules for arguments, sizes and results.
//
// An HKEY made here is a number, never a pointer: (generation << 16) | slot,
// with slot below 65,536 and generation from 1 to 0x7FFF, so that it is never
// NULL nor a predefined root (0x80000000 and up). A slot's generation changes
// when its handle is closed, which makes the old number invalid.
//
// A handle of HKEY_CLASSES_ROOT's view holds the keys of the view at its
// path as they were when it was opened (store.h, KeyView): a read looks in
// each in turn until one has the value, in one read transaction; sets go
// to the one that takes them. The handles of the trees read and set
// their one key as before, with nothing more to do.
#include <windows.h>

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "os/call_lock.h"
#include "os/prefix.h"
#include "os/status.h"
#include "registry/performance_data.h"
#include "registry/result_codes.h"
#include "registry/store.h"

using compat::registry::Access;
using compat::registry::KeyId;
using compat::registry::KeyView;
using compat::registry::Store;
using compat::registry::ValueRead;

namespace {

const uint32_t SLOT_COUNT = 0x10000;
const uint32_t LAST_GENERATION = 0x7FFF;

// One entry of the handle table.
struct Slot {
    KeyId key = 0;      // the key that reads look in (first)
    KeyId written = 0;  // the key that sets go to: key, but for a key of the view
    size_t depth = 0;   // the levels the key lies below its root (of the view: the machine's)
    uint32_t generation = 1;
    bool open = false;
    // A key of HKEY_CLASSES_ROOT's view: its keys, and its path below the
    // view's root, for the keys made under it.
    bool classes = false;
    KeyView view;
    std::string path;
};

// Everything the calls keep between them.
struct Registry {
    std::unique_ptr<Store> store;  // the open store, or none
    std::string prefix;            // the prefix whose store is open
    std::vector<Slot> slots;
    std::vector<uint32_t> free_slots;
    std::vector<Store *> inherited;  // stores of parent processes, never used
    bool hooks_set = false;  // the exit and fork handlers are registered
    bool forked = false;     // this is a child process of the one that opened store
    // The prefix whose store failed to write this process's changes to the
    // disk, if any: they may be lost whatever a later write says, so every
    // later RegCloseKey on it reports the failure.
    std::string sync_lost;
};

// The process's registry state. It is never destroyed, so that calls made
// while the process ends still find it.
Registry &registry()
{
    static Registry *state = new Registry;
    return *state;
}

// What a predefined root stands for.
enum class Root {
    none,            // no root: an open handle, or none
    tree,            // a tree of the store's, of the id root_of sets
    classes,         // HKEY_CLASSES_ROOT's view
    current_config,  // CURRENT_CONFIG_PATH of the machine's tree
    performance,     // the performance data: no keys (performance_data.h)
};

// The first number of the predefined roots; no handle made here reaches it.
const uintptr_t FIRST_ROOT = 0x80000000u;

// What key stands for when it is a predefined root, with id set for a tree;
// Root::none when it is no root. A handle made here costs one comparison.
Root root_of(HKEY key, KeyId &id)
{
    if (reinterpret_cast<uintptr_t>(key) < FIRST_ROOT)
        return Root::none;
    if (key == HKEY_LOCAL_MACHINE)
        id = compat::registry::ROOT_LOCAL_MACHINE;
    else if (key == HKEY_CURRENT_USER)
        id = compat::registry::ROOT_CURRENT_USER;
    else if (key == HKEY_USERS)
        id = compat::registry::ROOT_USERS;
    else if (key == HKEY_DYN_DATA)
        id = compat::registry::ROOT_DYN_DATA;
    else if (key == HKEY_CLASSES_ROOT)
        return Root::classes;
    else if (key == HKEY_CURRENT_CONFIG)
        return Root::current_config;
    else if (key == HKEY_PERFORMANCE_DATA || key == HKEY_PERFORMANCE_TEXT || key == HKEY_PERFORMANCE_NLSTEXT)
        return Root::performance;
    else
        return Root::none;
    return Root::tree;
}

// The slot number of key when it is an open handle; else SLOT_COUNT.
uint32_t slot_of(HKEY key)
{
    uintptr_t value = reinterpret_cast<uintptr_t>(key);
    if (value < SLOT_COUNT || value > (uintptr_t(LAST_GENERATION) << 16 | (SLOT_COUNT - 1)))
        return SLOT_COUNT;
    uint32_t slot = static_cast<uint32_t>(value & (SLOT_COUNT - 1));
    uint32_t generation = static_cast<uint32_t>(value >> 16);
    const Registry &r = registry();
    if (slot >= r.slots.size() || !r.slots[slot].open || r.slots[slot].generation != generation)
        return SLOT_COUNT;
    return slot;
}

// Close the handle in slot; its number stops being valid.
void release(uint32_t slot)
{
    Registry &r = registry();
    Slot &entry = r.slots[slot];
    entry.open = false;
    entry.generation = entry.generation == LAST_GENERATION ? 1 : entry.generation + 1;
    // Capacity for every slot is reserved when the slot is made: no throw.
    r.free_slots.push_back(slot);
}

// Take a free slot for a new handle, or make one. Returns ERROR_SUCCESS,
// or ERROR_NOT_ENOUGH_MEMORY when memory or the table's slots run out.
LONG take_slot(uint32_t &taken)
{
    Registry &r = registry();
    uint32_t slot;
    if (!r.free_slots.empty()) {
        slot = r.free_slots.back();
        r.free_slots.pop_back();
    } else {
        if (r.slots.size() >= SLOT_COUNT)
            return ERROR_NOT_ENOUGH_MEMORY;
        // Room for every slot in the free list, so that release() cannot fail.
        if (r.free_slots.capacity() < r.slots.size() + 1)
            r.free_slots.reserve(2 * (r.slots.size() + 1));
        r.slots.emplace_back();
        slot = static_cast<uint32_t>(r.slots.size() - 1);
    }
    taken = slot;
    return ERROR_SUCCESS;
}

// Make a new handle for key id, depth levels below its root, in result.
// Returns ERROR_SUCCESS, or ERROR_NOT_ENOUGH_MEMORY when memory or the
// table's slots run out.
LONG open_handle(KeyId id, size_t depth, HKEY &result)
{
    uint32_t slot = 0;
    LONG status = take_slot(slot);
    if (status != ERROR_SUCCESS)
        return status;
    Slot &entry = registry().slots[slot];
    entry.key = id;
    entry.written = id;
    entry.depth = depth;
    entry.classes = false;
    entry.open = true;
    result = reinterpret_cast<HKEY>(uintptr_t(entry.generation) << 16 | slot);
    return ERROR_SUCCESS;
}

// Make a new handle for the key of HKEY_CLASSES_ROOT's view at path (its
// keys view), depth levels below the machine's root, in result. Returns as
// open_handle.
LONG open_view_handle(const KeyView &view, const std::string &path, size_t depth, HKEY &result)
{
    // Copied before a slot is taken, so that running out of memory takes none.
    std::string kept = path;
    uint32_t slot = 0;
    LONG status = take_slot(slot);
    if (status != ERROR_SUCCESS)
        return status;
    Slot &entry = registry().slots[slot];
    entry.key = view.first();
    entry.written = view.written();
    entry.depth = depth;
    entry.classes = true;
    entry.view = view;
    entry.path.swap(kept);
    entry.open = true;
    result = reinterpret_cast<HKEY>(uintptr_t(entry.generation) << 16 | slot);
    return ERROR_SUCCESS;
}

// Close every open handle.
void release_all()
{
    Registry &r = registry();
    for (uint32_t slot = 0; slot < r.slots.size(); ++slot) {
        if (r.slots[slot].open)
            release(slot);
    }
}

// Flush and close the open store; every handle into it becomes invalid.
void close_store()
{
    Registry &r = registry();
    release_all();
    r.store.reset();
    r.prefix.clear();
}

// In a child made by fork(): the parent's store must not be used or closed
// here (its LMDB environment belongs to the parent), so it is abandoned.
// Only marks the state; the calls drop it on their next use.
void note_fork()
{
    registry().forked = true;
}

// Drop the store and handles inherited from a parent process, if any. The
// store is never closed here: closing it would free the parent's reader slot
// in LMDB's lock file.
void forget_parent_store()
{
    Registry &r = registry();
    if (!r.forked)
        return;
    r.forked = false;
    Store *inherited = r.store.release();
    try {
        if (inherited)
            r.inherited.push_back(inherited);
    } catch (const std::bad_alloc &) {
        // Out of reach then, which is as good: it is never to be used.
    }
    release_all();
    r.prefix.clear();
    r.sync_lost.clear();  // the parent's changes, not this process's
}

// At process end: the store's last changes go to the disk. A child made by
// fork() that ends leaves its parent's store alone.
void close_store_at_exit()
{
    compat::os::CallLock alone;
    forget_parent_store();
    close_store();
}

// Set store to the store of the prefix in effect now, opening it first when
// it is not the open one (closing that one). Returns a Win32 result.
LONG current_store(Store *&store)
{
    Registry &r = registry();
    std::string prefix;
    if (int err = compat::os::ready_prefix(prefix))
        return compat::registry::status_from_lmdb(err);
    if (r.store && r.prefix == prefix && !r.store->broken()) {
        store = r.store.get();
        return ERROR_SUCCESS;
    }
    close_store();
    if (!r.hooks_set) {
        if (atexit(close_store_at_exit) != 0 || pthread_atfork(nullptr, nullptr, note_fork) != 0)
            return ERROR_NOT_ENOUGH_MEMORY;
        r.hooks_set = true;
    }
    std::unique_ptr<Store> opened;
    LONG status = Store::open(prefix + "/registry", Access::read_write, compat::registry::DEFAULT_MAP_SIZE, opened);
    if (status != ERROR_SUCCESS)
        return status;
    r.store = std::move(opened);
    r.prefix = prefix;
    store = r.store.get();
    return ERROR_SUCCESS;
}

// Set store and id to the key that a set through a handle goes to, when it
// is a root (kind and root as root_of gives them) or the open handle in
// slot: a tree's root itself; of HKEY_CLASSES_ROOT, the key that takes the
// values of the view's root (the machine's classes key, made when
// missing); of HKEY_CURRENT_CONFIG, its key, made when missing; of an open
// handle, the key that takes its sets. Returns a Win32 result.
LONG key_to_set(Root kind, KeyId root, uint32_t slot, Store *&store, KeyId &id)
{
    if (kind == Root::none) {
        id = registry().slots[slot].written;
        store = registry().store.get();
        return ERROR_SUCCESS;
    }
    LONG status = current_store(store);
    if (status != ERROR_SUCCESS)
        return status;
    if (kind == Root::tree) {
        id = root;
        return ERROR_SUCCESS;
    }
    if (kind == Root::current_config)
        return store->create_key(compat::registry::ROOT_LOCAL_MACHINE, compat::registry::CURRENT_CONFIG_PATH, id);
    KeyView view;
    status = store->create_view("", view);
    if (status == ERROR_SUCCESS)
        id = view.written();
    return status;
}

// Look up value name in store through root (kind and root as root_of
// gives them; no performance root) into io, as Store::read_value does.
// Returns a Win32 result.
LONG read_through_root(Store &store, Root kind, KeyId root, LPCSTR name, ValueRead &io)
{
    if (kind == Root::tree)
        return store.read_value(root, name, io);
    if (kind == Root::current_config) {
        KeyId id = 0;
        LONG status = store.find_key(compat::registry::ROOT_LOCAL_MACHINE, compat::registry::CURRENT_CONFIG_PATH, id);
        return status == ERROR_SUCCESS ? store.read_value(id, name, io) : status;
    }
    KeyView view;
    LONG status = store.find_view(compat::registry::ROOT_CLASSES_ROOT, "", view);
    return status == ERROR_SUCCESS ? store.read_value(view, name, io) : status;
}

// RegQueryValueExA of value name of a performance root, as the platform
// answers it, once the arguments have been checked as for any key: the
// value's type in *type (when type is not NULL); a buffer too small, or
// none, gets ERROR_MORE_DATA and *size 0 for the data block (whose size
// the platform leaves undefined), and the size needed for a table (which
// a size query without a buffer gets with ERROR_SUCCESS).
LONG query_performance(LPCSTR name, LPDWORD type, LPBYTE data, LPDWORD size)
{
    // Neither a buffer nor a size: the platform refuses it here, with type 0.
    if (!data && !size) {
        if (type)
            *type = 0;
        return ERROR_INVALID_PARAMETER;
    }
    compat::registry::PerformanceValue value = compat::registry::performance_value(name);
    DWORD needed = static_cast<DWORD>(value.data.size());
    if (type)
        *type = value.type;
    if (!data || *size < needed) {
        *size = value.tells_size ? needed : 0;
        return data || !value.tells_size ? ERROR_MORE_DATA : ERROR_SUCCESS;
    }
    memcpy(data, value.data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

}  // namespace

LONG WINAPI RegCreateKeyA(HKEY key, LPCSTR path, PHKEY result)
{
    compat::os::CallLock alone;
    try {
        forget_parent_store();
        if (!result)
            return ERROR_INVALID_PARAMETER;
        // As the platform does: a NULL handle leaves *result as it was; every
        // other failure leaves NULL there, so that a caller that goes on with
        // it holds no stale handle.
        if (!key)
            return ERROR_INVALID_HANDLE;
        *result = nullptr;
        KeyId root = 0;
        Root kind = root_of(key, root);
        // The performance roots hold no keys: the platform refuses them here.
        if ((kind == Root::none && slot_of(key) == SLOT_COUNT) || kind == Root::performance)
            return ERROR_INVALID_HANDLE;
        if (path && path[0] == '\\')
            return ERROR_BAD_PATHNAME;
        // The platform gives a root itself back for an empty path.
        if (kind != Root::none && (!path || !*path)) {
            *result = key;
            return ERROR_SUCCESS;
        }
        Store *store = nullptr;
        LONG status = current_store(store);
        if (status != ERROR_SUCCESS)
            return status;
        size_t depth = compat::registry::path_depth(path);
        const Slot *parent = nullptr;
        if (kind == Root::none) {
            // Opening another prefix's store has closed every handle.
            uint32_t slot = slot_of(key);
            if (slot == SLOT_COUNT)
                return ERROR_INVALID_HANDLE;
            parent = &registry().slots[slot];
            depth += parent->depth;
        }
        HKEY made = nullptr;
        if (kind == Root::classes || (parent && parent->classes)) {
            // A key of the view, named by its path below the view's root; it
            // lies below the machine's classes.
            std::string below = parent ? parent->path + "\\" : std::string();
            below += path ? path : "";
            if (!parent)
                depth += compat::registry::CLASSES_DEPTH;
            if (depth > compat::registry::MAX_KEY_DEPTH)
                return ERROR_INVALID_PARAMETER;
            KeyView view;
            status = store->create_view(below.c_str(), view);
            if (status == ERROR_SUCCESS)
                status = open_view_handle(view, below, depth, made);
        } else {
            KeyId under = parent ? parent->key : root;
            std::string config_path;
            if (kind == Root::current_config) {
                config_path = std::string(compat::registry::CURRENT_CONFIG_PATH) + "\\" + path;
                path = config_path.c_str();
                under = compat::registry::ROOT_LOCAL_MACHINE;
                depth += compat::registry::CURRENT_CONFIG_DEPTH;
            }
            // The tree goes no deeper than the platform's.
            if (depth > compat::registry::MAX_KEY_DEPTH)
                return ERROR_INVALID_PARAMETER;
            KeyId id = 0;
            status = store->create_key(under, path, id);
            if (status == ERROR_SUCCESS)
                status = open_handle(id, depth, made);
        }
        if (status != ERROR_SUCCESS)
            return status;
        *result = made;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG WINAPI RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE *data, DWORD size)
{
    compat::os::CallLock alone;
    try {
        forget_parent_store();
        KeyId root = 0;
        Root kind = root_of(key, root);
        uint32_t slot = kind == Root::none ? slot_of(key) : SLOT_COUNT;
        if ((kind == Root::none && slot == SLOT_COUNT) || kind == Root::performance)
            return ERROR_INVALID_HANDLE;
        if (reserved != 0 || size > compat::registry::MAX_DATA_SIZE)
            return ERROR_INVALID_PARAMETER;
        // The platform's answer for data it cannot read.
        if (!data && size > 0)
            return ERROR_NOACCESS;
        // As the platform's "A" call: a text that does not end in a NUL
        // counts the NUL just after it, when there is one (a C string given
        // its strlen); the store keeps the bytes without it, and a read adds
        // it back. A text cut from a longer buffer gains none: it reads as
        // stored.
        bool as_stored = compat::registry::lacks_final_nul(type, data, size) && data[size] != 0;
        Store *store = nullptr;
        KeyId id = 0;
        LONG status = key_to_set(kind, root, slot, store, id);
        if (status != ERROR_SUCCESS)
            return status;
        return store->set_value(id, name, type, data, size, as_stored);
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    compat::os::CallLock alone;
    // What the platform leaves in the out-parameters when a handle other than
    // NULL or a lookup fails: type 0 and, for a size query, size 0; a buffer
    // and the size that came with it stay as they were.
    auto failed = [&](LONG status) {
        if (type)
            *type = 0;
        if (!data && size)
            *size = 0;
        return status;
    };
    try {
        forget_parent_store();
        // A NULL handle, like the argument errors, changes nothing.
        if (!key)
            return ERROR_INVALID_HANDLE;
        KeyId root = 0;
        Root kind = root_of(key, root);
        uint32_t slot = kind == Root::none ? slot_of(key) : SLOT_COUNT;
        if (kind == Root::none && slot == SLOT_COUNT)
            return failed(ERROR_INVALID_HANDLE);
        if (reserved || (data && !size))
            return ERROR_INVALID_PARAMETER;
        if (kind == Root::performance)
            return query_performance(name, type, data, size);
        ValueRead io;
        io.buffer = data;
        io.capacity = data ? *size : 0;
        io.terminate_text = true;
        LONG status;
        if (kind == Root::none) {
            const Slot &entry = registry().slots[slot];
            Store *store = registry().store.get();
            // A key of the view looks in its keys in turn, in one read.
            status = entry.classes ? store->read_value(entry.view, name, io) : store->read_value(entry.key, name, io);
        } else {
            Store *store = nullptr;
            status = current_store(store);
            if (status == ERROR_SUCCESS)
                status = read_through_root(*store, kind, root, name, io);
        }
        if (status != ERROR_SUCCESS)
            return failed(status);
        if (type)
            *type = io.type;
        if (!data) {
            if (size)
                *size = static_cast<DWORD>(io.size);
            return ERROR_SUCCESS;
        }
        *size = static_cast<DWORD>(io.size);
        return io.copied ? ERROR_SUCCESS : ERROR_MORE_DATA;
    } catch (const std::bad_alloc &) {
        return failed(ERROR_NOT_ENOUGH_MEMORY);
    }
}

LONG WINAPI RegCloseKey(HKEY key)
{
    compat::os::CallLock alone;
    try {
        forget_parent_store();
        KeyId root = 0;
        if (root_of(key, root) != Root::none)
            return ERROR_SUCCESS;
        uint32_t slot = slot_of(key);
        if (slot == SLOT_COUNT)
            return ERROR_INVALID_HANDLE;
        release(slot);
        Registry &r = registry();
        LONG flushed = r.store->flush();
        if (flushed == ERROR_REGISTRY_IO_FAILED)
            r.sync_lost = r.prefix;
        return !r.sync_lost.empty() && r.sync_lost == r.prefix ? ERROR_REGISTRY_IO_FAILED : flushed;
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}
