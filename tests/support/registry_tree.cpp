// registry-tree: everything the stand-in's registry of the prefix in effect
// holds, read through the store as inireg-reg reads it, one line each:
//
//   key HKLM\Software\Quendaris
//   value HKLM\Software\Quendaris\Klavorn "Named Value 0" 1 56616c7565...
//
// with " as stored" after the data of a text that reads without the NUL it
// lacks (Value::as_stored).
//
// For the tests that compare a store before and after a call: two stores
// that print the same hold the same keys and values. No store at all holds
// what an empty one does, the predefined roots that are trees, and the tree
// that builds before HKEY_CLASSES_ROOT's view kept for it ("earlier HKCR").
// Exit status 0, or 1 with a message on standard error.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "os/prefix.h"
#include "os/status.h"
#include "registry/store.h"

using compat::registry::KeyId;
using compat::registry::Store;

namespace {

// Print key (named path) and everything under it. Returns a store result.
LONG print_tree(Store &store, KeyId key, const std::string &path)
{
    std::vector<compat::registry::Value> values;
    std::vector<compat::registry::Subkey> subkeys;
    LONG status = store.list_values(key, values);
    if (status == ERROR_SUCCESS)
        status = store.list_subkeys(key, subkeys);
    if (status != ERROR_SUCCESS)
        return status;
    printf("key %s\n", path.c_str());
    for (const auto &value : values) {
        printf("value %s \"%s\" %lu ", path.c_str(), value.name.c_str(), static_cast<unsigned long>(value.type));
        for (unsigned char byte : value.data)
            printf("%02x", byte);
        printf(value.as_stored ? " as stored\n" : "\n");
    }
    for (const auto &subkey : subkeys) {
        status = print_tree(store, subkey.id, path + "\\" + subkey.name);
        if (status != ERROR_SUCCESS)
            return status;
    }
    return ERROR_SUCCESS;
}

}  // namespace

int main()
{
    std::unique_ptr<Store> store;
    LONG status = Store::open(compat::os::prefix_path() + "/registry", compat::registry::Access::read_only,
                              compat::registry::DEFAULT_MAP_SIZE, store);
    const struct {
        const char *name;
        KeyId id;
    } roots[] = {{"earlier HKCR", compat::registry::ROOT_CLASSES_ROOT},
                 {"HKCU", compat::registry::ROOT_CURRENT_USER},
                 {"HKLM", compat::registry::ROOT_LOCAL_MACHINE},
                 {"HKU", compat::registry::ROOT_USERS},
                 {"HKEY_DYN_DATA", compat::registry::ROOT_DYN_DATA}};
    for (const auto &root : roots) {
        if (status == ERROR_FILE_NOT_FOUND)
            printf("key %s\n", root.name);
        else if (status == ERROR_SUCCESS)
            status = print_tree(*store, root.id, root.name);
    }
    if (status == ERROR_FILE_NOT_FOUND)
        status = ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) {
        fprintf(stderr, "registry-tree: %s\n", compat::os::status_message(status));
        return 1;
    }
    return 0;
}
