// older-writer: a process of an older build of the stand-in, as it keeps a
// registry store open, for the tests of today's build beside one. It uses
// LMDB and the record layout (text/registry_record.h) directly, as those
// builds did, and nothing of today's registry calls:
//   - the environment is opened with LMDB's lock file (lock.mdb), flags
//     MDB_NOTLS | MDB_NOSYNC, no writable map, a map of DEFAULT_MAP_SIZE;
//   - the slots of dead readers are cleared at the open (mdb_reader_check);
//   - one read transaction, reset between reads, holds a slot in LMDB's
//     reader table for the whole run;
//   - each write is one write transaction of plain writes, with flock
//     (LOCK_EX) held on the data file around it until after the commit.
//
//   older-writer [--hold] FOLDER COUNT
//       Opens the store in FOLDER, takes its read transaction, reads the
//       format entry (which must be "inireg registry 1" or "... 2", as an
//       older build accepts) and finds the key
//       HKEY_LOCAL_MACHINE\Software\Quendaris\Shared, which must exist;
//       then acknowledges "r". Then sets COUNT
//       REG_SZ values "older N" (N from 0) of that key to the text "older N",
//       one write transaction each, acknowledging "w N" after each commit,
//       and reads each back through its read transaction. With --hold, it
//       then acknowledges "e" and waits until the reading end of descriptor
//       3 is closed before it closes the environment.
// Acknowledgements are single lines on descriptor 3, when it is open.
// Exit status 0; 1 after an LMDB error, a missing key, a format of another
// build or a value read back wrong (each printed on standard error); 2 for
// a bad command line. A fault in LMDB's map kills the process by its
// signal: nothing here catches one, so that a test sees it.
#include <lmdb.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "registry/store.h"
#include "text/registry_record.h"

using compat::registry::KeyId;

namespace {

const char KEY_PATH[] = "Software\\Quendaris\\Shared";
const char FORMAT_KEY[] = "mformat";

bool ack_open = false;

// Write line and a line end to descriptor 3, when it is open.
void ack(const std::string &line)
{
    if (!ack_open)
        return;
    std::string out = line + "\n";
    if (write(3, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        ack_open = false;
}

// Print what failed and end the process with status 1.
[[noreturn]] void fail(const char *what, const std::string &detail)
{
    fprintf(stderr, "older-writer: %s: %s\n", what, detail.c_str());
    exit(1);
}

// End the process when the LMDB call what returned an error.
void check(int rc, const char *what)
{
    if (rc != MDB_SUCCESS)
        fail(what, mdb_strerror(rc));
}

// The table key of kind tag for name under id.
std::string table_key(unsigned char tag, KeyId id, const std::string &name)
{
    unsigned char bytes[compat::registry::MAX_KEY_SIZE];
    size_t size = compat::registry::make_key(bytes, tag, id, name.data(), name.size(), compat::registry::NameFold::ascii);
    return std::string(reinterpret_cast<char *>(bytes), size);
}

MDB_val val_of(std::string &bytes)
{
    return MDB_val{bytes.size(), &bytes[0]};
}

// The id of the key at KEY_PATH under HKEY_LOCAL_MACHINE, read in txn.
KeyId find_key(MDB_txn *txn, MDB_dbi table)
{
    KeyId id = compat::registry::ROOT_LOCAL_MACHINE;
    std::string path = KEY_PATH;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos)
            end = path.size();
        std::string key = table_key(compat::registry::KEY_TAG, id, path.substr(start, end - start));
        MDB_val k = val_of(key), found;
        int rc = mdb_get(txn, table, &k, &found);
        if (rc == MDB_NOTFOUND)
            fail("key missing", path.substr(0, end));
        check(rc, "mdb_get of a key");
        const char *name = nullptr;
        size_t name_size = 0;
        if (!compat::registry::parse_key_entry(found.mv_data, found.mv_size, id, name, name_size))
            fail("not a key entry", path.substr(0, end));
        start = end + 1;
    }
    return id;
}

// Check the format entry that txn reads: one that an older build writes.
void check_format(MDB_txn *txn, MDB_dbi table)
{
    MDB_val key = {sizeof FORMAT_KEY - 1, const_cast<char *>(FORMAT_KEY)}, found;
    check(mdb_get(txn, table, &key, &found), "mdb_get of the format entry");
    std::string format(static_cast<const char *>(found.mv_data), found.mv_size);
    if (format != "inireg registry 1" && format != "inireg registry 2")
        fail("a format of another build", format);
}

// Set value name of key to text in one write transaction, under flock on
// the data file (descriptor fd) until after the commit.
void set_value(MDB_env *env, int fd, KeyId key, const std::string &name, const std::string &text)
{
    std::string table_name = table_key(compat::registry::VALUE_TAG, key, name);
    std::string record(compat::registry::RECORD_HEAD + name.size() + text.size(), '\0');
    compat::registry::write_record(reinterpret_cast<unsigned char *>(&record[0]), REG_SZ, name.data(), name.size(),
                                   reinterpret_cast<const BYTE *>(text.data()), text.size(), false);
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            fail("flock", strerror(errno));
    }
    MDB_txn *txn = nullptr;
    MDB_dbi table;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin of a write");
    check(mdb_dbi_open(txn, nullptr, 0, &table), "mdb_dbi_open in a write");
    MDB_val k = val_of(table_name), data = val_of(record);
    check(mdb_put(txn, table, &k, &data, 0), "mdb_put");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
    if (flock(fd, LOCK_UN) != 0)
        fail("flock", strerror(errno));
}

// Read value name of key through reader (renewed, then reset) and check
// that it is REG_SZ text.
void read_back(MDB_txn *reader, KeyId key, const std::string &name, const std::string &text)
{
    check(mdb_txn_renew(reader), "mdb_txn_renew");
    MDB_dbi table;
    check(mdb_dbi_open(reader, nullptr, 0, &table), "mdb_dbi_open in a read");
    std::string table_name = table_key(compat::registry::VALUE_TAG, key, name);
    MDB_val k = val_of(table_name), found;
    check(mdb_get(reader, table, &k, &found), ("mdb_get of " + name).c_str());
    DWORD type = 0;
    const char *stored_name = nullptr;
    const unsigned char *data = nullptr;
    size_t name_size = 0, data_size = 0;
    bool as_stored = false;
    if (!compat::registry::parse_record(found.mv_data, found.mv_size, type, stored_name, name_size, data,
                                        data_size, as_stored) ||
        type != REG_SZ || std::string(stored_name, name_size) != name ||
        std::string(reinterpret_cast<const char *>(data), data_size) != text)
        fail("read back wrong", name);
    mdb_txn_reset(reader);
}

// Acknowledge "e", then wait until the reading end of descriptor 3 is
// closed (poll reports that as an error on the writing end).
void hold()
{
    if (!ack_open)
        return;
    ack("e");
    struct pollfd end = {3, 0, 0};
    while (poll(&end, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char **argv)
{
    ack_open = fcntl(3, F_GETFD) >= 0;
    bool held = argc > 1 && strcmp(argv[1], "--hold") == 0;
    if (held) {
        --argc;
        ++argv;
    }
    char *end = nullptr;
    long count = argc == 3 ? strtol(argv[2], &end, 10) : -1;
    if (argc != 3 || end == argv[2] || *end != '\0' || count < 0) {
        fprintf(stderr, "usage: older-writer [--hold] FOLDER COUNT\n");
        return 2;
    }

    MDB_env *env = nullptr;
    check(mdb_env_create(&env), "mdb_env_create");
    check(mdb_env_set_mapsize(env, compat::registry::DEFAULT_MAP_SIZE), "mdb_env_set_mapsize");
    check(mdb_env_open(env, argv[1], MDB_NOTLS | MDB_NOSYNC, 0600), "mdb_env_open");
    int dead = 0;
    check(mdb_reader_check(env, &dead), "mdb_reader_check");
    int fd = -1;
    check(mdb_env_get_fd(env, &fd), "mdb_env_get_fd");

    MDB_txn *reader = nullptr;
    check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &reader), "mdb_txn_begin of the read");
    MDB_dbi table;
    check(mdb_dbi_open(reader, nullptr, 0, &table), "mdb_dbi_open");
    check_format(reader, table);
    KeyId key = find_key(reader, table);
    mdb_txn_reset(reader);
    ack("r");

    for (long i = 0; i < count; ++i) {
        std::string name = "older " + std::to_string(i);
        set_value(env, fd, key, name, name);
        ack("w " + std::to_string(i));
        read_back(reader, key, name, name);
    }
    if (held)
        hold();
    mdb_txn_abort(reader);
    mdb_env_close(env);
    return 0;
}
