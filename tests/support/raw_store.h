// A registry store as another program sees it, with LMDB alone: the bytes
// of its table's keys and value records, and its format entry. For making
// stores as older builds left them, and for looking into stores without
// the stand-in.
#ifndef INIREG_TESTS_SUPPORT_RAW_STORE_H
#define INIREG_TESTS_SUPPORT_RAW_STORE_H

#include <string>
#include <utility>
#include <vector>

#include "text/registry_record.h"

// The bytes of the table key of kind tag (KEY_TAG, VALUE_TAG) for name under
// id, folded by ASCII case as the older formats fold (the current one folds
// a name without other letters alike).
std::string table_key(unsigned char tag, compat::registry::KeyId id, const std::string &name);

// The table entry (key, data) of the key called name with id under parent.
std::pair<std::string, std::string> key_entry(compat::registry::KeyId parent, compat::registry::KeyId id,
                                              const std::string &name);

// The value record of a REG_SZ value called name holding text.
std::string text_record(const std::string &name, const std::string &text);

// Write entries (table key, data) into the store in folder, which exists,
// as the builds before the writable map wrote it: with LMDB's lock file and
// a map of DEFAULT_MAP_SIZE, 50 entries a transaction, so that the free
// list holds pages too. A failure is a test failure.
void write_older_store(const std::string &folder, const std::vector<std::pair<std::string, std::string>> &entries);

// Make folder, a store as the builds before HKEY_CLASSES_ROOT's view left
// it (of the current format, written as write_older_store writes): their
// HKEY_CLASSES_ROOT in a tree of its own (ROOT_CLASSES_ROOT), beside the
// machine's and the user's classes, which share some names with it:
//   earlier tree  value rootval = "earlier root"
//                 .avi: @ = "avifile", Content Type = "video/avi",
//                       Same = "same"
//                 .avi\OpenWithList: x = "1"
//                 only-earlier: e = "earlier"
//   HKLM\Software\Classes\.AVI: @ = "machine default", Same = "same",
//                       machine = "m"
//   HKLM\Software\Classes\.AVI\Other
//   HKCU\Software\Classes\.avi: user = "u"
// Every value a REG_SZ without a NUL. A failure is a test failure.
void write_earlier_classes_store(const std::string &folder);

// The format entry of the store in folder, read without LMDB's lock file
// (so only sound while no process writes the store); "<unreadable>" when
// there is none or the store cannot be read.
std::string format_entry(const std::string &folder);

// The data of the entry of table key key in the store in folder, read as
// format_entry reads; "<unreadable>" when there is none.
std::string raw_entry(const std::string &folder, const std::string &key);

#endif
