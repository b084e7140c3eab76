// How the registry store lays out its entries: table keys, key entries and
// value records, as bytes. Pure functions; the store (compat/registry) puts
// them into LMDB.
//
// The store's one table holds three kinds of entries, told apart by their
// first byte (the tag):
//   'k' parent id + child name lowercased (NameFold)
//       -> child id + child name as first spelled       (a key entry)
//   'v' key id + value name lowercased (NameFold)
//       -> type (4 bytes, little-endian) + name size (2 bytes,
//          little-endian) + name as first spelled + the data bytes
//                                                       (a value record)
//   'm' meta name -> meta value                         (store metadata)
// A value record's name size is at most MAX_NAME_SIZE, with one mark in its
// top bit (bit 15, AS_STORED_MARK). A text (REG_SZ, REG_EXPAND_SZ or
// REG_MULTI_SZ) that is not empty and does not end in a NUL reads with a NUL
// after its bytes: the one that RegSetValueExA found just after the data it
// was given, and did not store. With the mark it reads as stored, without
// one: the data was cut from a longer buffer. The mark is set on no other
// record, and read as none on one. Records without it (every one that
// builds before the mark wrote) read as they always did; any other bit above
// MAX_NAME_SIZE makes the record damaged.
// Ids are 8 bytes, big-endian, so that the entries of a key sort together
// and in the order of their names. The predefined roots that are trees of
// their own have fixed ids below FIRST_FREE_ID and no entry of their own.
#ifndef INIREG_COMPAT_TEXT_REGISTRY_RECORD_H
#define INIREG_COMPAT_TEXT_REGISTRY_RECORD_H

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace compat {
namespace registry {

// A key's id in the store. The predefined roots have fixed ids.
typedef uint64_t KeyId;

// HKEY_CLASSES_ROOT: the view of the user's and the machine's classes
// (CLASSES_PATH under ROOT_CURRENT_USER and ROOT_LOCAL_MACHINE; see
// store.h). Builds before the view kept a tree of its own under this id,
// which stores they wrote may still hold: the view shows it, and the first
// change through the view moves it under the machine's classes.
const KeyId ROOT_CLASSES_ROOT = 1;
const KeyId ROOT_CURRENT_USER = 2;
const KeyId ROOT_LOCAL_MACHINE = 3;
const KeyId ROOT_USERS = 4;
const KeyId ROOT_DYN_DATA = 7;
// The first id given to a key made in the store.
const KeyId FIRST_FREE_ID = 16;

// Where the classes of HKEY_CLASSES_ROOT's view lie, under the user's and
// the machine's root.
const char CLASSES_PATH[] = "Software\\Classes";
// The levels that CLASSES_PATH lies below its root.
const size_t CLASSES_DEPTH = 2;
// The key that HKEY_CURRENT_CONFIG stands for, under ROOT_LOCAL_MACHINE.
const char CURRENT_CONFIG_PATH[] = "System\\CurrentControlSet\\Hardware Profiles\\Current";
// The levels that CURRENT_CONFIG_PATH lies below its root.
const size_t CURRENT_CONFIG_DEPTH = 4;
// Where the change that moves the tree of ROOT_CLASSES_ROOT into the view
// keeps the values of the machine's classes that it replaces, under
// ROOT_LOCAL_MACHINE, at the same path below it as they were below
// CLASSES_PATH.
const char CLASSES_SET_ASIDE_PATH[] = "Software\\inireg\\Classes set aside";

// Longest key or value name, in bytes.
const size_t MAX_NAME_SIZE = 255;
// Largest value data, in bytes.
const size_t MAX_DATA_SIZE = 16u << 20;

const unsigned char KEY_TAG = 'k';
const unsigned char VALUE_TAG = 'v';
const unsigned char META_TAG = 'm';

// Bytes of an id.
const size_t ID_SIZE = 8;
// Bytes of a table key before the name: the tag and the id.
const size_t KEY_HEAD = 1 + ID_SIZE;
// Bytes of a table key at most.
const size_t MAX_KEY_SIZE = KEY_HEAD + MAX_NAME_SIZE;
// Bytes of a value record before the name: type and name size.
const size_t RECORD_HEAD = 6;
// The bit of a value record's name size that marks a text read as stored.
const unsigned AS_STORED_MARK = 0x8000;

// Store id as 8 big-endian bytes at out.
void put_id(unsigned char *out, KeyId id);

// The id stored as 8 big-endian bytes at in.
KeyId get_id(const unsigned char *in);

// How a store folds the names in its table keys, as its format says:
// stores of the older formats fold A-Z only; the current one every letter
// of Windows-1252 (text/code_page_case.h), as the platform matches names.
enum class NameFold { ascii, code_page };

// Build the table key of kind tag for name (size bytes, at most
// MAX_NAME_SIZE) under id in out, which holds MAX_KEY_SIZE bytes: the name
// is lowercased by fold, so that names match without case. Returns its size.
size_t make_key(unsigned char *out, unsigned char tag, KeyId id, const char *name, size_t size, NameFold fold);

// Whether the name in table key bytes (size bytes, a key made by make_key
// with NameFold::ascii) holds a letter that NameFold::code_page lowercases
// too: a key whose place the current format's folding changes.
bool folds_beyond_ascii(const unsigned char *bytes, size_t size);

// Set size to the length of value name (NULL counts as ""). Returns false
// when it is longer than MAX_NAME_SIZE.
bool value_name_size(const char *name, size_t &size);

// The most levels a key lies below its root, as the platform bounds its
// registry tree: a key path holds at most so many names.
const size_t MAX_KEY_DEPTH = 512;

// The names in key path ('\' separates them; separators in a row count as
// one; NULL counts as ""): the levels it goes down.
size_t path_depth(const char *path);

// Check a key path as the store takes it ('\' separates names). Returns
// ERROR_SUCCESS, ERROR_BAD_PATHNAME (it starts with '\') or
// ERROR_INVALID_PARAMETER (a name is longer than MAX_NAME_SIZE, or it holds
// more than MAX_KEY_DEPTH names).
LONG check_path(const char *path);

// True for the types whose data is text: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ.
bool is_text_type(DWORD type);

// True when data (size bytes) of type is a text that is not empty and does
// not end in a NUL: the only data that AS_STORED_MARK applies to.
bool lacks_final_nul(DWORD type, const unsigned char *data, size_t size);

// True when a read of data (size bytes) of type, marked as_stored or not,
// adds a NUL after it: a text that lacks a final NUL, not marked.
bool reads_with_nul(DWORD type, const unsigned char *data, size_t size, bool as_stored);

// The parts of a value record: its type, its name as first spelled, its
// data and its mark (AS_STORED_MARK, on data that lacks_final_nul). Returns
// false when the size bytes at bytes are not a value record.
bool parse_record(const void *bytes, size_t size, DWORD &type, const char *&name, size_t &name_size,
                  const unsigned char *&data, size_t &data_size, bool &as_stored);

// Write a value record of type, name and data into out, which holds
// RECORD_HEAD + name_size + data_size bytes; with as_stored, marked
// AS_STORED_MARK when the data lacks a final NUL (lacks_final_nul), and
// never otherwise.
void write_record(unsigned char *out, DWORD type, const char *name, size_t name_size, const BYTE *data,
                  size_t data_size, bool as_stored);

// The parts of a key entry: the child's id and its name as first spelled.
// Returns false when the size bytes at bytes are not a key entry.
bool parse_key_entry(const void *bytes, size_t size, KeyId &id, const char *&name, size_t &name_size);

}  // namespace registry
}  // namespace compat

#endif
