// The registry store: a tree of keys holding named, typed values, kept in an
// LMDB environment in one folder. The registry calls and inireg-reg use it;
// this is the registry layer's public interface.
//
// Keys hang under the predefined roots that are trees (ROOT_LOCAL_MACHINE,
// ...), which always exist. HKEY_CLASSES_ROOT is no tree but a view
// (KeyView, find_view) of the keys below CLASSES_PATH of the user's root
// over those of the machine's, as the platform documents it; what builds
// before the view kept under ROOT_CLASSES_ROOT shows in it between the
// two, until the first change through the view moves it under the
// machine's classes (move_earlier_classes in store.cpp). Key and value
// names match case-insensitively (ASCII) and keep the spelling they were
// first created with. A value is its name, its type and exactly the bytes
// given; a text (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) that does not end in a
// NUL is read through the registry calls with the NUL after it that they did
// not store, or, marked as_stored, as stored (text/registry_record.h). Every
// change is one LMDB transaction, visible to every process at once; the
// data file reaches the disk on flush() and when the store closes.
//
// The environment has no LMDB lock file (MDB_NOLOCK): the store's own lock
// (os/shared_lock.h, in the folder's writers.lock), which a killed holder
// hands on, keeps one writer at a time (taken exclusive around each change)
// and keeps writers from reusing the pages of a snapshot being read (taken
// shared around each read, and around the open). Writers write through a
// map of the data file that is exactly the file's size; the file grows in
// steps into disk space set aside first (registry/environment.h). A fault
// inside a write transaction abandons the environment: it holds no lock
// that anyone waits for.
//
// Stores of the older formats (Format in environment.h) have LMDB's lock
// file, and processes of older builds may have them open, relying on its
// reader table and write mutex: such a store is opened with that lock
// file, and brought to the current format only when no other process holds
// a slot in it (see open()).
//
// One Store per folder per process: LMDB forbids opening one environment
// twice in a process (a store of an older format, with its lock file). A
// Store is used by one thread at a time.
#ifndef INIREG_COMPAT_REGISTRY_STORE_H
#define INIREG_COMPAT_REGISTRY_STORE_H

#include <windows.h>

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <memory>
#include <string>
#include <vector>

#include "text/registry_record.h"

struct MDB_env;
struct MDB_txn;
struct MDB_cursor;
struct MDB_val;

namespace compat {
namespace os {
class FolderWatch;
class SharedLock;
}  // namespace os
namespace registry {

// The map size that the registry calls use: the most the store can hold.
const size_t DEFAULT_MAP_SIZE = sizeof(void *) >= 8 ? size_t(4) << 30 : size_t(256) << 20;

// For the tests: make every growth of a data file (in this process) a step
// of bytes, rounded down to whole pages, so that it grows often; 0 restores
// the usual steps (64 KiB doubling to 1 MiB).
void set_growth_step(size_t bytes);

struct MetaPages;

// A value as listed by Store::list_values.
struct Value {
    std::string name;  // as first spelled; "" for the default value
    DWORD type = REG_NONE;
    std::string data;  // exactly the bytes stored
    // The data is a text that lacks a final NUL and reads as stored, with no
    // NUL added (set only on such data).
    bool as_stored = false;
};

// A subkey as listed by Store::list_subkeys.
struct Subkey {
    KeyId id = 0;
    std::string name;  // as first spelled
};

// The trees that a key of HKEY_CLASSES_ROOT's view stands on.
const size_t VIEW_TREES = 3;

// A key as the registry calls and inireg-reg reach it (find_view). A key of
// a tree is keys[0] alone. A key of HKEY_CLASSES_ROOT's view is the keys at
// its path below the user's classes (keys[0]), below ROOT_CLASSES_ROOT, where
// builds before the view kept HKEY_CLASSES_ROOT (keys[1]), and below the
// machine's classes (keys[2]), 0 where that tree lacks it: a value or a
// subkey is the first one's that has it. So the user's keys come first, as
// the platform documents them, and what the earlier tree holds shows as the
// move into the machine's classes will leave it (move_earlier_classes).
struct KeyView {
    KeyId keys[VIEW_TREES] = {0, 0, 0};
    // The key that a value set through the view goes to: the user's when
    // there is one, else the machine's, else the earlier tree's.
    KeyId written() const { return keys[0] ? keys[0] : keys[2] ? keys[2] : keys[1]; }
    // The key that a read through the view looks in first.
    KeyId first() const { return keys[0] ? keys[0] : keys[1] ? keys[1] : keys[2]; }
};

// A subkey as listed by Store::list_subkeys of a view.
struct SubkeyView {
    KeyView view;
    std::string name;  // as first spelled, in the first tree that has it
};

// In and out of Store::read_value.
struct ValueRead {
    unsigned char *buffer = nullptr;  // in: where to copy the data, or NULL
    size_t capacity = 0;              // in: bytes available at buffer
    bool terminate_text = false;      // in: read as RegQueryValueExA reads (see read_value)
    DWORD type = REG_NONE;            // out: the value's type
    size_t size = 0;                  // out: the number of bytes the data takes
    bool copied = false;              // out: the data was copied to buffer
};

// One change of a batch made by Store::apply. With parent
// ROOT_CLASSES_ROOT, path is a key of HKEY_CLASSES_ROOT's view, and the
// change is made as through the view: create_key and set_value make the key
// under the machine's classes when neither the user's nor the machine's
// has it, set_value sets the value in the user's key when there is one,
// else in the machine's; the deletions delete from both (delete_key of the
// view's root itself is ERROR_ACCESS_DENIED). The first such change of a
// batch moves the earlier tree into the view first (move_earlier_classes).
struct Change {
    enum class Kind {
        create_key,     // make the key at path, and every missing key on the way
        set_value,      // make the key as create_key does, then set value name to type and data
        delete_value,   // remove value name of the key at path; nothing when either is missing
        delete_values,  // remove every value of the key at path; nothing when it is missing
        delete_key,     // remove the key at path with every key and value below it;
                        // nothing when it is missing
    };
    Kind kind = Kind::create_key;
    KeyId parent = 0;  // a root or an existing key
    std::string path;  // a key path under parent, as create_key takes it
    std::string name;  // set_value, delete_value: the value's name, "" for the default value
    DWORD type = REG_NONE;
    std::string data;  // set_value: exactly the bytes to store
    bool as_stored = false;  // set_value: as set_value's as_stored
};

enum class Access {
    read_write,  // create the store when missing; changes allowed
    read_only,   // never create anything; no changes
};

class Store {
public:
    // Open the store kept in folder.
    //
    // read_write: a missing folder is made (mode 0700) holding a new, empty
    // store, in one rename so that other processes see no store or a whole
    // one (what a process killed before the rename left beside it is
    // removed by the next one that makes a store there); a folder without a
    // data file, or with an empty one (what a process killed while creating
    // it leaves), gets a new store in place.
    // read_only: nothing is ever created or changed. A store of an older
    // format whose LMDB lock file this process may write is read through a
    // slot in it; every other store is read without one (lockless_ below).
    //
    // map_size bounds the data file (a store already larger keeps its size).
    // Each map is what the data file needs, and grows with it, so that a
    // store opens under a low limit of the address space (RLIMIT_AS); but
    // for a writer of a store kept with LMDB's lock file (an older format),
    // whose map is map_size bytes from the open on (map_store in
    // store.cpp): under a limit that leaves no room for that, the open
    // fails with ERROR_NOT_ENOUGH_MEMORY.
    //
    // A store of an older format is brought to the current one by a
    // read_write open, under the writers' lock and LMDB's write mutex, when
    // no other process holds a slot in its LMDB lock file: its format entry
    // changes, its data file's holes get their disk space, and the lock file
    // is removed; every value stays. A process of an older build that took
    // its slot before the change was committed has the change put back.
    // While another process holds a slot, the store is read through its
    // own slot and every change is refused with ERROR_SHARING_VIOLATION
    // (shared_with_older_ below). Every page of a store that a process may
    // reach is checked the first time it opens it, before LMDB reads any
    // (page_check.h), and its format entry then (Format in environment.h).
    //
    // Every LMDB call runs guarded, and no other code reads or writes its
    // maps (registry/lmdb_guarded.h): a fault there (a file that another program cut short or wrote garbage
    // into while this process had it open, damage the check cannot see, an
    // assertion of LMDB's) fails the call with ERROR_REGISTRY_CORRUPT and
    // closes the store for this process (broken()), its last write
    // transaction aborted; so does damage that LMDB reports. Nothing more is
    // written into it by this process.
    //
    // So does finding that the store's folder or one of its files was
    // removed, or replaced by another (a rename over it), while it was open
    // (ERROR_REGISTRY_IO_FAILED): each call but flush() looks first, through
    // a watch on the folder and the one holding it (os/folder_watch.h) that costs no system call
    // while the folder's entries stay as they were, so that no change goes
    // into files that no other process sees any more. Where no watch can be
    // made, each call looks at the files' paths. The watch cannot see a
    // folder further up moved (the prefix, or one holding it), which takes
    // the open store along: each change (create_key of a missing key,
    // set_value, the deletions, apply) also looks for the folder at its
    // path first, one stat, and fails so when it has moved. Reads go on
    // reading the store moved.
    //
    // Returns ERROR_SUCCESS and sets out. Otherwise out is left as it was,
    // the folder and its files exactly as they were (LMDB's lock file aside,
    // for a store that had to be opened to be found damaged), and the
    // result is:
    //   ERROR_FILE_NOT_FOUND     read_only, and there is no store (no folder,
    //                            no data file or an empty one);
    //   ERROR_REGISTRY_CORRUPT   folder or its data file is not a folder, a
    //                            file or a store of this kind, or is damaged
    //                            (the writers' lock file too);
    //   ERROR_ACCESS_DENIED      the store may not be read (or, read_write,
    //                            written);
    //   ERROR_DISK_FULL          there is no room for a new store;
    //   ERROR_NOT_ENOUGH_MEMORY  memory ran out;
    //   ERROR_REGISTRY_IO_FAILED any other failure.
    static LONG open(const std::string &folder, Access access, size_t map_size, std::unique_ptr<Store> &out);

    // Closes the store; flushes it to disk first when this process changed it.
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    const std::string &folder() const { return folder_; }

    // True when names a and b match as this store matches key and value
    // names: without case, by the letters its format folds (NameFold).
    bool names_match(const std::string &a, const std::string &b) const;

    // True once the store is closed for this process: after a fault inside
    // its mapped files (lmdb_guarded.h), damage that LMDB reported while it
    // was in use, a fatal LMDB error, or its files found removed or replaced. Every call then fails with
    // broken_status() until the store is opened again.
    bool broken() const { return broken_; }
    LONG broken_status() const { return broken_status_; }

    // Write the changes this process made to the data file since the last
    // flush to the disk and wait for them (the first time, the folder's
    // entries too); with none, there is nothing to do. Returns ERROR_SUCCESS
    // (always, for a read-only store) or ERROR_REGISTRY_IO_FAILED.
    LONG flush();

    // Open the key at path under key parent (a root or an existing key),
    // creating it and every missing key on the way. '\' separates names;
    // separators in a row count as one, and a final one changes nothing;
    // NULL or "" is parent itself.
    // Returns ERROR_SUCCESS and sets id; otherwise, with id as it was and no
    // key created:
    //   ERROR_BAD_PATHNAME       path starts with '\';
    //   ERROR_INVALID_PARAMETER  a name is longer than MAX_NAME_SIZE, or path
    //                            holds more than MAX_KEY_DEPTH names;
    //   ERROR_ACCESS_DENIED      the store is read-only or may not be written;
    //   ERROR_DISK_FULL          the store or the disk is full, or the
    //                            process's file size limit is below the data
    //                            file's size or keeps it from growing;
    //   ERROR_REGISTRY_CORRUPT   the store is damaged;
    //   ERROR_NOT_ENOUGH_MEMORY, ERROR_REGISTRY_IO_FAILED.
    LONG create_key(KeyId parent, const char *path, KeyId &id);

    // Find the key at path under parent, as create_key names it, creating
    // nothing. When spelling is not NULL, appends "\Name" to it for each name
    // on the path, as the names were first spelled.
    // Returns ERROR_SUCCESS and sets id; ERROR_FILE_NOT_FOUND when a key on
    // the path is missing; else the path and store errors of create_key.
    LONG find_key(KeyId parent, const char *path, KeyId &id, std::string *spelling = nullptr);

    // Find the key at path under root, as find_key names it, creating
    // nothing: for ROOT_CLASSES_ROOT, the key of HKEY_CLASSES_ROOT's view at
    // path (its root for NULL or ""), with the key of each tree that has
    // it; for any other root or key, that key alone. When spelling is not
    // NULL, appends "\Name" for each name on the path as the first tree that
    // has the key spells it.
    // Returns ERROR_SUCCESS and sets view; ERROR_FILE_NOT_FOUND when no tree
    // has the key; ERROR_INVALID_PARAMETER also for a key of the view that
    // would lie more than MAX_KEY_DEPTH levels below the machine's root;
    // else the path and store errors of create_key.
    LONG find_view(KeyId root, const char *path, KeyView &view, std::string *spelling = nullptr);

    // Open the key of HKEY_CLASSES_ROOT's view at path, as find_view finds
    // it, making it with every missing key on the way under the machine's
    // classes when neither the user's nor the machine's classes have it (the
    // machine's classes key itself, for the root of the view). When the
    // earlier tree holds anything, it is moved into the view first, in the
    // same write transaction (move_earlier_classes); when that move cannot be
    // made (ERROR_SHARING_VIOLATION, say) and the key is there, the key is
    // opened as it is. Returns ERROR_SUCCESS and sets view; otherwise, with
    // nothing changed, the errors of find_view and create_key.
    LONG create_view(const char *path, KeyView &view);

    // Create or replace value name (NULL or "": the default value) of key
    // with type and the size bytes at data. With as_stored, a text that is
    // not empty and does not end in a NUL reads as stored, without the NUL
    // that a read otherwise adds (it means nothing for any other data). A
    // replaced value keeps its name's first spelling. Setting the same type,
    // bytes and as_stored again writes nothing.
    // Returns ERROR_SUCCESS; otherwise, with the value as it was:
    //   ERROR_INVALID_PARAMETER  the name is longer than MAX_NAME_SIZE, the
    //                            data larger than MAX_DATA_SIZE, or data is
    //                            NULL with size > 0;
    //   ERROR_ACCESS_DENIED      the store is read-only or may not be written;
    //   ERROR_DISK_FULL          as for create_key;
    //   ERROR_REGISTRY_CORRUPT, ERROR_NOT_ENOUGH_MEMORY, ERROR_REGISTRY_IO_FAILED.
    LONG set_value(KeyId key, const char *name, DWORD type, const BYTE *data, size_t size, bool as_stored = false);

    // Look up value name (NULL or "": the default value) of key: sets
    // io.type and io.size, and copies the data to io.buffer when that is not
    // NULL and io.capacity >= io.size (io.copied tells). With
    // io.terminate_text, as RegQueryValueExA reads: the data of a REG_SZ,
    // REG_EXPAND_SZ or REG_MULTI_SZ that is not empty and does not end in a
    // NUL is taken to be the stored bytes and a NUL (io.size counts the NUL,
    // and the copy ends with it); such data read as stored (Value::as_stored)
    // is copied with a NUL after it, not counted in io.size, when io.capacity
    // has room for it.
    // Returns ERROR_SUCCESS; ERROR_FILE_NOT_FOUND when there is no such
    // value; ERROR_INVALID_PARAMETER for a name longer than MAX_NAME_SIZE;
    // ERROR_REGISTRY_CORRUPT or ERROR_REGISTRY_IO_FAILED when the store
    // cannot be read. On failure io is left as it was.
    LONG read_value(KeyId key, const char *name, ValueRead &io);

    // Look up value name of view as read_value does, in one snapshot: in
    // the first of its keys that has it. Returns as read_value;
    // ERROR_FILE_NOT_FOUND when none has it.
    LONG read_value(const KeyView &view, const char *name, ValueRead &io);

    // Replace out with the values of key, in the order of their names
    // compared case-insensitively. Returns ERROR_SUCCESS, or, with out
    // emptied, ERROR_REGISTRY_CORRUPT, ERROR_NOT_ENOUGH_MEMORY or
    // ERROR_REGISTRY_IO_FAILED.
    LONG list_values(KeyId key, std::vector<Value> &out);

    // Replace out with the subkeys of key, in the order of their names
    // compared case-insensitively. Returns as list_values.
    LONG list_subkeys(KeyId key, std::vector<Subkey> &out);

    // Replace out with the values of view, in one snapshot: of each name,
    // the first of its keys' that has one; in the order of list_values.
    // Returns as list_values.
    LONG list_values(const KeyView &view, std::vector<Value> &out);

    // Replace out with the subkeys of view, in one snapshot: each name once,
    // with the subkey of that name of each of its keys; in the order of
    // list_subkeys. Returns as list_values.
    LONG list_subkeys(const KeyView &view, std::vector<SubkeyView> &out);

    // Remove value name (NULL or "": the default value) of key.
    // Returns ERROR_SUCCESS; ERROR_FILE_NOT_FOUND when key has no such value;
    // otherwise, with the value as it was, the name and store errors of
    // set_value.
    LONG delete_value(KeyId key, const char *name);

    // Remove the key at path under parent, as find_key names it, with every
    // key and value below it; with parent ROOT_CLASSES_ROOT, the key of
    // HKEY_CLASSES_ROOT's view at path, from the user's classes and from the
    // machine's (after moving the earlier tree into the view, as apply
    // does). Returns ERROR_SUCCESS; ERROR_FILE_NOT_FOUND when a key on the
    // path is missing (of the view: in both); ERROR_ACCESS_DENIED when path
    // names parent itself (NULL, "" or separators only); otherwise, with
    // every key as it was, the path and store errors of create_key.
    LONG delete_key(KeyId parent, const char *path);

    // Make changes, in their order, in one write transaction: other
    // processes see all of them or none. Later changes see what earlier ones
    // did. Returns ERROR_SUCCESS; otherwise nothing has changed, failed (when
    // not NULL) is set to the index of the change that failed, or to
    // changes.size() when the store itself failed, and the result is one of
    // create_key and set_value (ERROR_INVALID_PARAMETER also for a path or a
    // name holding a NUL), or ERROR_ACCESS_DENIED for a delete_key of its
    // parent itself.
    LONG apply(const std::vector<Change> &changes, size_t *failed = nullptr);

private:
    Store() = default;

    static LONG create_folder(const std::string &folder, size_t map_size, std::unique_ptr<Store> &out);
    template <typename Body>
    LONG closing_on_damage(Body body);
    template <typename Reset, typename Read>
    LONG checked_read(Reset reset, Read read);
    void close_after_fault();
    LONG usable(bool changing = false);
    LONG folder_in_place();
    LONG look_at_files();
    void set_folder(const std::string &folder);
    void note_files();
    LONG open_files(size_t map_size);
    LONG initialize();
    LONG begin_read(MDB_txn *&txn);
    void end_read();
    bool snapshot_read(const MetaPages &metas) const;
    LONG end_checked_read(LONG status);
    LONG lock_writers(bool shared = false);
    void unlock_writers();
    void release_writers();
    LONG map_store(size_t map_size);
    LONG find_older_holders();
    LONG refold_names(MDB_txn *txn, bool &folded);
    std::string folded(const std::string &name) const;
    LONG follow_format(MDB_txn *txn);
    LONG adopt_map();
    LONG grow();
    LONG may_write() const;
    LONG begin_write(MDB_txn *&txn);
    LONG commit(MDB_txn *txn);
    void abort_write(MDB_txn *txn);
    template <typename Body>
    LONG write(Body change);
    LONG result(int rc);
    int get(MDB_txn *txn, const MDB_val &key, MDB_val &found);
    int cursor_get(MDB_cursor *cursor, const MDB_val *seek, int op, MDB_val &key, MDB_val &data);
    LONG walk(MDB_txn *txn, KeyId parent, const char *path, bool create, KeyId &id, std::string *spelling);
    LONG list(KeyId key, std::vector<Value> *value_out, std::vector<Subkey> *subkey_out);
    LONG list_entries(MDB_txn *txn, KeyId key, std::vector<Value> *value_out, std::vector<Subkey> *subkey_out);
    LONG copy_value(const MDB_val &found, ValueRead &read);
    LONG walk_view(MDB_txn *txn, const char *path, KeyView &view, std::string *spelling);
    LONG earlier_classes(MDB_txn *txn, bool &held);

    // Changes made inside a write transaction, for the deletions and apply().
    // Set value name (name_size bytes) of key to type and size bytes of data,
    // read as stored or not (as_stored); changed tells whether it held
    // anything else. Returns a Win32 result.
    LONG put_value(MDB_txn *txn, KeyId key, const char *name, size_t name_size, DWORD type, const BYTE *data,
                   size_t size, bool as_stored, bool &changed);
    LONG erase_value(MDB_txn *txn, KeyId key, const char *name, size_t name_size);
    LONG erase_entries(MDB_txn *txn, unsigned char tag, KeyId key, std::vector<KeyId> *children);
    LONG erase_key(MDB_txn *txn, KeyId parent, const std::string &path);
    LONG apply_change(MDB_txn *txn, const Change &change);
    LONG apply_view_change(MDB_txn *txn, const Change &change);
    LONG erase_view_key(MDB_txn *txn, const std::string &path);
    LONG move_earlier_classes(MDB_txn *txn, bool &moved);

    std::string folder_;
    std::string data_path_, lock_path_, writers_path_;  // the files in folder_
    std::string parent_folder_;  // made when opened, so that flush() allocates nothing
    bool read_only_ = false;
    // Without LMDB's lock file (MDB_NOLOCK): a store of the current format,
    // or a read-only one whose lock file the process may not write or that
    // has none. No writer then sees this process's snapshots, so each read
    // (and the check of the pages at open) is made holding the writers' lock
    // shared, which keeps every writer out meanwhile. Without a writers'
    // lock file (a store of the oldest format, which no writer of a later
    // one has opened), each read checks afterwards that no writer committed
    // past its snapshot meanwhile, and is made again when one did
    // (end_checked_read).
    bool lockless_ = false;
    // The store is of an older format, kept with LMDB's lock file, and
    // another process (of an older build) holds a slot in its reader table:
    // it is read through that table, and every change is refused
    // (ERROR_SHARING_VIOLATION).
    bool shared_with_older_ = false;
    // How names are folded into table keys, as the store's format says.
    // A store of an older format that a writer of this build could not
    // bring to the current one (refold_names) folds A-Z only; each
    // transaction on it looks at the format again (follow_format), so that
    // one brought to the current format meanwhile is read and changed as
    // it is now.
    NameFold fold_ = NameFold::code_page;
    int writers_taken_ = 0;  // lock_writers() takings not yet released
    bool broken_ = false;
    bool empty_ = false;          // read-only, and the store holds nothing yet
    bool names_synced_ = false;   // flush() has synced the folder entries
    bool unsynced_ = false;       // this process changed the store since the last flush
    bool sync_failed_ = false;    // a flush failed: no later one may succeed
    bool map_full_ = false;       // the last commit found the map full
    bool damage_found_ = false;   // LMDB reported damage, or a call faulted, during the current call
    bool torn_ = false;           // a release (an abort, a cursor's close) faulted: the environment is abandoned
    LONG broken_status_ = ERROR_SUCCESS;
    MDB_env *env_ = nullptr;
    MDB_txn *reader_ = nullptr;  // reset between uses; renewed for each read
    MDB_txn *write_txn_ = nullptr;    // the write transaction under way, if any
    MDB_cursor *cursor_ = nullptr;    // the read cursor in use, if any
    MDB_cursor *write_cursor_ = nullptr;  // the write transaction's cursor, closed with it
    std::vector<KeyId> pending_;      // erase_key's keys still to remove
    std::string holder_path_;         // erase_key's path of the key that holds the one removed
    // Where values are copied out of the map (get, cursor_get) and records
    // made before they are put; grown to the largest one.
    std::vector<unsigned char> scratch_ = std::vector<unsigned char>(1024);
    unsigned char key_copy_[MAX_KEY_SIZE];  // cursor_get's key
    unsigned int table_ = 0;
    rlim_t size_limit_ = 0;  // RLIMIT_FSIZE as last read (open, create_key, grow); 0 refuses every write
    size_t map_limit_ = 0;   // the most the data file may grow to (open's map_size)
    size_t map_size_ = 0;    // the map's size: the data file's size when last mapped (a reader's
                             // rounded up to pages; map_size with LMDB's lock file, writable)
    // The writers' lock: taken shared by reads and by a read-only store;
    // none when a read-only store finds it missing (nothing of a later
    // format writes such a store).
    std::unique_ptr<os::SharedLock> writers_;

    // The folder and files as opened, to tell them from others put in their
    // place (look_at_files); a file not known was not there.
    struct FileId {
        dev_t device = 0;
        ino_t inode = 0;
        bool known = false;
    };
    FileId folder_id_, data_id_, lock_id_, writers_id_;
    // Tells when the folder's entries may have changed; none where no watch
    // could be made: the files are then looked at on every call.
    std::unique_ptr<os::FolderWatch> watch_;
};

}  // namespace registry
}  // namespace compat

#endif
