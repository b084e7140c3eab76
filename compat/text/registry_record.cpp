// How the registry store lays out its entries, as bytes.
#include "text/registry_record.h"

#include <cstring>

#include "text/ascii.h"
#include "text/code_page_case.h"

namespace compat {
namespace registry {

void put_id(unsigned char *out, KeyId id)
{
    // The last byte is filled first, from the low end of id, so that the high byte comes to stand
    // first: id 0x0102 gives six zero bytes, then 01 and 02. With the high byte first, a bytewise
    // comparison of table keys orders ids by number. i is signed, as the loop ends at -1.
    for (int i = ID_SIZE - 1; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(id & 0xFF);
        id >>= 8;
    }
}

KeyId get_id(const unsigned char *in)
{
    KeyId id = 0;
    for (size_t i = 0; i < ID_SIZE; ++i)
        id = id << 8 | in[i];
    return id;
}

size_t make_key(unsigned char *out, unsigned char tag, KeyId id, const char *name, size_t size, NameFold fold)
{
    out[0] = tag;
    put_id(out + 1, id);
    if (fold == NameFold::code_page) {
        for (size_t i = 0; i < size; ++i)
            out[KEY_HEAD + i] = static_cast<unsigned char>(code_page_lower(name[i]));
    } else {
        for (size_t i = 0; i < size; ++i)
            out[KEY_HEAD + i] = static_cast<unsigned char>(ascii_lower(name[i]));
    }
    return KEY_HEAD + size;
}

bool folds_beyond_ascii(const unsigned char *bytes, size_t size)
{
    // Starts behind the tag and the id, whose bytes are no letters: an id byte 0xC4 would else
    // count as a capital.
    for (size_t i = KEY_HEAD; i < size; ++i) {
        char c = static_cast<char>(bytes[i]);
        if (code_page_lower(c) != ascii_lower(c))
            return true;
    }
    return false;
}

bool value_name_size(const char *name, size_t &size)
{
    // Looks at one byte more than a name may have, so a result of 256 means too long, and a longer
    // string is not scanned to its end.
    size = name ? strnlen(name, MAX_NAME_SIZE + 1) : 0;
    return size <= MAX_NAME_SIZE;
}

size_t path_depth(const char *path)
{
    size_t depth = 0;
    for (const char *at = path ? path : ""; *at;) {
        const char *end = strchr(at, '\\');
        size_t size = end ? static_cast<size_t>(end - at) : strlen(at);
        if (size > 0)
            ++depth;
        // For "a", two separators and "b" the sizes are 1, 0 and 1, so the depth is 2.
        at = end ? end + 1 : at + size;
    }
    return depth;
}

LONG check_path(const char *path)
{
    if (!path || !*path)
        return ERROR_SUCCESS;
    if (*path == '\\')
        return ERROR_BAD_PATHNAME;
    size_t depth = 0;
    for (const char *at = path; *at;) {
        const char *end = strchr(at, '\\');
        size_t size = end ? static_cast<size_t>(end - at) : strlen(at);
        // An empty name between separators is not counted, as size > 0 is tested before depth goes
        // up. The 512th name still passes and the 513th is refused.
        if (size > MAX_NAME_SIZE || (size > 0 && ++depth > MAX_KEY_DEPTH))
            return ERROR_INVALID_PARAMETER;
        at = end ? end + 1 : at + size;
    }
    return ERROR_SUCCESS;
}

bool is_text_type(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

bool lacks_final_nul(DWORD type, const unsigned char *data, size_t size)
{
    return is_text_type(type) && size > 0 && data[size - 1] != 0;
}

bool reads_with_nul(DWORD type, const unsigned char *data, size_t size, bool as_stored)
{
    return !as_stored && lacks_final_nul(type, data, size);
}

bool parse_record(const void *record, size_t size, DWORD &type, const char *&name, size_t &name_size,
                  const unsigned char *&data, size_t &data_size, bool &as_stored)
{
    if (size < RECORD_HEAD)
        return false;
    const unsigned char *bytes = static_cast<const unsigned char *>(record);
    type = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
           static_cast<DWORD>(bytes[3]) << 24;
    size_t field = static_cast<size_t>(bytes[4]) | static_cast<size_t>(bytes[5]) << 8;
    name_size = field & ~static_cast<size_t>(AS_STORED_MARK);
    // Bits 8 to 14 of the field are still in name_size, so one of them set makes it 256 or more
    // and the record is refused here. This must come before the data size below is reckoned, which
    // would wrap around for a name running past the record.
    if (name_size > MAX_NAME_SIZE || RECORD_HEAD + name_size > size)
        return false;
    name = reinterpret_cast<const char *>(bytes + RECORD_HEAD);
    data = bytes + RECORD_HEAD + name_size;
    data_size = size - RECORD_HEAD - name_size;
    // The mark means nothing on data that is no text, is empty or ends in a NUL.
    as_stored = (field & AS_STORED_MARK) != 0 && lacks_final_nul(type, data, data_size);
    return true;
}

void write_record(unsigned char *out, DWORD type, const char *name, size_t name_size, const BYTE *data,
                  size_t data_size, bool as_stored)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(type >> (8 * i));
    // name_size must be at most MAX_NAME_SIZE, as a larger one could reach the mark's bit. A
    // marked text with a 5-byte name gives 0x8005, stored as 05 80.
    size_t field = name_size | (as_stored && lacks_final_nul(type, data, data_size) ? AS_STORED_MARK : 0);
    out[4] = static_cast<unsigned char>(field & 0xFF);
    out[5] = static_cast<unsigned char>(field >> 8);
    if (name_size > 0)
        memcpy(out + RECORD_HEAD, name, name_size);
    if (data_size > 0)
        memcpy(out + RECORD_HEAD + name_size, data, data_size);
}

bool parse_key_entry(const void *entry, size_t size, KeyId &id, const char *&name, size_t &name_size)
{
    // An entry of the id alone is refused, as a key has a name: 9 to 263 bytes pass.
    if (size <= ID_SIZE || size > ID_SIZE + MAX_NAME_SIZE)
        return false;
    const unsigned char *bytes = static_cast<const unsigned char *>(entry);
    id = get_id(bytes);
    name = reinterpret_cast<const char *>(bytes + ID_SIZE);
    name_size = size - ID_SIZE;
    return true;
}

}  // namespace registry
}  // namespace compat
