// Texts set and read through the registry calls, for the tests.
#ifndef INIREG_TESTS_SUPPORT_REGISTRY_TEXT_H
#define INIREG_TESTS_SUPPORT_REGISTRY_TEXT_H

#include <windows.h>

#include <string>

// RegSetValueExA of text (without a NUL) as a REG_SZ.
LONG set_text(HKEY key, const char *name, const std::string &text);

// The text of value name of key as RegQueryValueExA gives it with a
// 4,096-byte buffer, without the NUL that ends it; "<error N>" when the call
// fails.
std::string query_text(HKEY key, const char *name);

#endif
