// A registry store as another program sees it, with LMDB alone.
#include "raw_store.h"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>

#include "registry/store.h"

std::string table_key(unsigned char tag, compat::registry::KeyId id, const std::string &name)
{
    // The buffer has the largest size a table key may take. make_key returns how many bytes it
    // filled, and only those are copied, with an explicit length, so a zero byte inside the id
    // does not cut the key short.
    unsigned char bytes[compat::registry::MAX_KEY_SIZE];
    size_t size = compat::registry::make_key(bytes, tag, id, name.data(), name.size(), compat::registry::NameFold::ascii);
    return std::string(reinterpret_cast<char *>(bytes), size);
}

std::pair<std::string, std::string> key_entry(compat::registry::KeyId parent, compat::registry::KeyId id,
                                              const std::string &name)
{
    // The data is the id in ID_SIZE bytes, then the name as the caller spelled it. The table key
    // folds the name's case, so this copy is what keeps ".AVI" apart from ".avi" in spelling.
    std::string entry(compat::registry::ID_SIZE, '\0');
    compat::registry::put_id(reinterpret_cast<unsigned char *>(&entry[0]), id);
    return {table_key(compat::registry::KEY_TAG, parent, name), entry + name};
}

std::string text_record(const std::string &name, const std::string &text)
{
    // The buffer must be exactly head, name and text long, since write_record fills it through a
    // bare pointer. The text's size counts no NUL, so the record ends with the last character of
    // the text.
    std::string record(compat::registry::RECORD_HEAD + name.size() + text.size(), '\0');
    compat::registry::write_record(reinterpret_cast<unsigned char *>(&record[0]), REG_SZ, name.data(), name.size(),
                                   reinterpret_cast<const BYTE *>(text.data()), text.size(), false);
    return record;
}

void write_older_store(const std::string &folder, const std::vector<std::pair<std::string, std::string>> &entries)
{
    // The ASSERT macros return from this function alone, so a caller that has to stop on a failure
    // wraps the call in ASSERT_NO_FATAL_FAILURE.
    MDB_env *env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    ASSERT_EQ(mdb_env_set_mapsize(env, compat::registry::DEFAULT_MAP_SIZE), 0);
    // Without MDB_NOLOCK, LMDB makes its lock file beside the data. It does not create the folder
    // itself, which is why that has to exist.
    ASSERT_EQ(mdb_env_open(env, folder.c_str(), MDB_NOTLS, 0600), 0);
    // With 120 entries the transactions take 0 to 49, 50 to 99 and 100 to 119. Each commit after
    // the first replaces pages of the one before, and those go to the free list. An empty list
    // commits nothing.
    for (size_t first = 0; first < entries.size(); first += 50) {
        MDB_txn *txn = nullptr;
        MDB_dbi dbi;
        ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
        ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
        for (size_t n = first; n < entries.size() && n < first + 50; ++n) {
            MDB_val key = {entries[n].first.size(), const_cast<char *>(entries[n].first.data())};
            MDB_val data = {entries[n].second.size(), const_cast<char *>(entries[n].second.data())};
            // With no flags set, a later entry with the same table key replaces the earlier one
            // without an error.
            ASSERT_EQ(mdb_put(txn, dbi, &key, &data, 0), 0);
        }
        ASSERT_EQ(mdb_txn_commit(txn), 0);
    }
    mdb_env_close(env);
}

void write_earlier_classes_store(const std::string &folder)
{
    using compat::registry::KeyId;
    // mkdir fails on a folder that exists, so the entries below cannot mix with those of an older
    // store.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    // The ids run without a gap from FIRST_FREE_ID (avi) to FIRST_FREE_ID + 9 (user_avi). A key
    // added here needs an id of its own, and next_id must stay above the highest.
    const KeyId avi = compat::registry::FIRST_FREE_ID, open_with = avi + 1, only_earlier = avi + 2,
                machine_software = avi + 3, machine_classes = avi + 4, machine_avi = avi + 5, other = avi + 6,
                user_software = avi + 7, user_classes = avi + 8, user_avi = avi + 9;
    auto value = [](KeyId key, const std::string &name, const std::string &text) {
        return std::make_pair(table_key(compat::registry::VALUE_TAG, key, name), text_record(name, text));
    };
    std::string next_id(compat::registry::ID_SIZE, '\0');
    // The first id that no key here uses: FIRST_FREE_ID + 10.
    compat::registry::put_id(reinterpret_cast<unsigned char *>(&next_id[0]), user_avi + 1);
    const KeyId earlier = compat::registry::ROOT_CLASSES_ROOT;
    // A key hangs in its tree only through the parent id in its table key, so each id passed as a
    // parent needs an entry of its own or must be a root. The three .avi keys fold alike but have
    // different parents, so none replaces another. LMDB sorts the entries itself; their order here
    // is for reading.
    ASSERT_NO_FATAL_FAILURE(write_older_store(
        folder, {{"mformat", "inireg registry 3"},
                 {"mnext-id", next_id},
                 value(earlier, "rootval", "earlier root"),
                 key_entry(earlier, avi, ".avi"),
                 value(avi, "", "avifile"),
                 value(avi, "Content Type", "video/avi"),
                 value(avi, "Same", "same"),
                 key_entry(avi, open_with, "OpenWithList"),
                 value(open_with, "x", "1"),
                 key_entry(earlier, only_earlier, "only-earlier"),
                 value(only_earlier, "e", "earlier"),
                 key_entry(compat::registry::ROOT_LOCAL_MACHINE, machine_software, "Software"),
                 key_entry(machine_software, machine_classes, "Classes"),
                 key_entry(machine_classes, machine_avi, ".AVI"),
                 value(machine_avi, "", "machine default"),
                 value(machine_avi, "Same", "same"),
                 value(machine_avi, "machine", "m"),
                 key_entry(machine_avi, other, "Other"),
                 key_entry(compat::registry::ROOT_CURRENT_USER, user_software, "Software"),
                 key_entry(user_software, user_classes, "Classes"),
                 key_entry(user_classes, user_avi, ".avi"),
                 value(user_avi, "user", "u")}));
}

std::string format_entry(const std::string &folder)
{
    return raw_entry(folder, "mformat");
}

std::string raw_entry(const std::string &folder, const std::string &key)
{
    MDB_env *env = nullptr;
    // Stays the result unless every step down to mdb_get succeeds.
    std::string entry = "<unreadable>";
    if (mdb_env_create(&env) != 0)
        return entry;
    MDB_txn *txn = nullptr;
    MDB_dbi dbi;
    MDB_val name = {key.size(), const_cast<char *>(key.data())}, found;
    // The && keeps a transaction from being started on an environment that did not open. Read-only
    // and without locks, the look leaves no lock file behind and changes nothing in the folder.
    if (mdb_env_open(env, folder.c_str(), MDB_RDONLY | MDB_NOLOCK, 0600) == 0 &&
        mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0) {
        // found points into LMDB's map and is valid only while the transaction lasts, so the bytes
        // are copied before the abort.
        if (mdb_dbi_open(txn, nullptr, 0, &dbi) == 0 && mdb_get(txn, dbi, &name, &found) == 0)
            entry.assign(static_cast<char *>(found.mv_data), found.mv_size);
        mdb_txn_abort(txn);
    }
    // LMDB wants the environment closed after a failed open too, so this runs on both paths.
    mdb_env_close(env);
    return entry;
}
