// Helpers shared by the registry tests.
#ifndef INIREG_TESTS_REGISTRY_TEST_UTIL_H
#define INIREG_TESTS_REGISTRY_TEST_UTIL_H

#include <windows.h>

#include <string>

// Everything under the folder at path, recursively, as text: each entry's
// relative path, kind, permission bits and, for files, size and a hash of
// the bytes (left out for LMDB lock files when skip_lock_files is set).
// Two snapshots are equal when nothing was created, removed or changed.
std::string snapshot(const std::string &path, bool skip_lock_files = false);

// Names of the entries of folder path, sorted and joined by spaces.
std::string folder_entries(const std::string &path);

// RegSetValueExA of text (without a NUL) as a REG_SZ.
LONG set_text(HKEY key, const char *name, const std::string &text);

// The text of value name of key as RegQueryValueExA gives it with a
// 4,096-byte buffer, without the NUL that ends it; "<error N>" when the call
// fails.
std::string query_text(HKEY key, const char *name);

#endif
