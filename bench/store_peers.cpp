// store_peers: the job of the program's two passes done by the stores that
// a Linux user would pick instead of a profile file and the registry:
// SQLite for the registry's, GLib's GKeyFile for the profile file's. It
// prints the line of store_timings --one-pass (one_pass.h) with the peer's
// name for the store, timed by the same clock between the same points, and
// is run the same way: alone in a new process, on a new store, so that a
// script can set its figures beside those of store_timings and store_floor.
//
//   store_peers --one-pass sqlite|keyfile|keyfile-batched [--out FILE]
//
// --out writes the line to FILE instead of standard output.
//
// The store is made in a new temporary folder under $TMPDIR (/tmp when it
// is unset or empty), made first, untimed, as store_timings sets up its new
// prefix first; the folder goes at the end of the run, a failed one too.
// The items are the passes' own: 1,250 names and texts, the registry's
// "Named Value N" and the profile file's "KeyN" in section "test", each
// holding "Value number N".
//
// sqlite: the registry pass's job. Timed from just before the database is
//   opened to just after it is closed, as the registry pass is timed from
//   just before RegCreateKeyA, which makes the store, to just after
//   RegCloseKey, which writes it to the disk. sqlite3_open_v2 makes a new
//   database file; PRAGMA journal_mode=WAL and synchronous=NORMAL make its
//   commits wait for no sync of the disk, as the stand-in's sets wait for
//   none (the WAL is synced at each checkpoint; a crash may lose the last
//   commits but leaves the database whole); one table holds a row per
//   value, its name the primary key, its text the value. Then 1,250
//   INSERT OR REPLACE, each in a transaction of its own (autocommit), as
//   each RegSetValueExA is; 1,250 SELECTs of one row each, its text copied
//   out as RegQueryValueExA copies it; and sqlite3_close, which checkpoints
//   the WAL into the database file and removes it. Both statements are
//   prepared once and bound, stepped and reset per value.
// keyfile: the profile pass's job, each call with the persistence that a
//   profile call has: it sees what other processes wrote before it, and
//   leaves its change where they see it. Each of 1,250 writes loads the
//   file into a new GKeyFile (a missing file, at the first write, is an
//   empty one), sets the key in section "test" and saves the file whole
//   (g_key_file_save_to_file: a new file written beside it and renamed
//   into place; once the file is there, GLib syncs the new file before the
//   rename and the folder after it, two fsyncs a write, which the
//   stand-in's writes do not make); each of 1,250 reads loads the file into
//   a new GKeyFile and gets the key's text. Timed from just before the
//   first write to just after the last read, as the profile pass.
// keyfile-batched: the same items through GKeyFile in one batch: the file
//   loaded once (missing: empty), 1,250 sets and one save, then the file
//   loaded once into another GKeyFile and 1,250 gets. Not the same job:
//   nothing it writes is visible to another process before the save at the
//   end, and its reads see nothing that another process writes meanwhile.
//   It shows what GKeyFile's own handling of the text costs, without the
//   loads and saves that keep each call current.
//
// Both GKeyFile peers keep the comments and the other locales'
// translations (G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS)
// across a load and a save, as a profile write keeps every other line of
// the file.
//
// Every call's result is checked where it is made, and the last item read
// must give back the text written. Exit status 0, or 1 (with a message on
// standard error) when a call fails, a check fails, or an argument is wrong.

// The project's headers first: the stand-in's windows.h defines TRUE and
// FALSE as it must, and GLib's defines them only where they are not.
#include "inireg.h"
#include "one_pass.h"
#include "scratch.h"

#include <glib.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The peers, as --one-pass names them and the line gives their store.
enum class Peer { sqlite, keyfile, keyfile_batched };
const char *const PEER_NAMES[] = {"sqlite", "keyfile", "keyfile-batched"};

// SQLite's database in the folder, and its table of the key's values.
const char DATABASE_NAME[] = "registry.sqlite";
const char CREATE_TABLE[] = "CREATE TABLE key_values (name TEXT PRIMARY KEY, value TEXT)";
const char INSERT_VALUE[] = "INSERT OR REPLACE INTO key_values (name, value) VALUES (?1, ?2)";
const char SELECT_VALUE[] = "SELECT value FROM key_values WHERE name = ?1";

// What a GKeyFile keeps of the file across a load and a save.
const GKeyFileFlags KEEP_LINES = static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);

// The temporary folder of the run's store, removed however the run ends.
std::string folder;

// Print a failure on standard error, remove the folder and end the run
// with status 1.
[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "store_peers: %s\n", what.c_str());
    remove_tree(folder);
    exit(1);
}

// End the run unless an SQLite call gave back expected (rc): what failed,
// and SQLite's message of it (the connection's, when there is one).
void check_sqlite(int rc, int expected, const char *what, sqlite3 *db)
{
    if (rc != expected)
        die(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// End the run: what failed on path, and why, from error (freed).
[[noreturn]] void die_glib(GError *error, const std::string &what, const std::string &path)
{
    std::string why = error ? error->message : "no reason given";
    g_clear_error(&error);
    die(what + " " + path + ": " + why);
}

// The text of the last item, which the last read must give back.
std::string last_text()
{
    char text[TEXT_BUFFER_SIZE];
    snprintf(text, sizeof text, VALUE_TEXT_FORMAT, static_cast<long>(ITEM_COUNT - 1));
    return text;
}

// The milliseconds from start to end (seconds), once text, what the last
// read gave back, is found to be the last text written.
double checked_ms(double start, double end, const char *text)
{
    if (text != last_text())
        die(std::string("the last read gave back \"") + text + "\"");
    return (end - start) * 1000;
}

// Copy size bytes of text at data into text, a buffer of TEXT_BUFFER_SIZE
// bytes, with a NUL after them, as a read call copies out what it found.
void copy_text(const char *data, size_t size, char *text, const char *name)
{
    if (size >= TEXT_BUFFER_SIZE)
        die(std::string("the text of ") + name + " does not fit a read's buffer");
    memcpy(text, data, size);
    text[size] = '\0';
}

// The statement of sql, prepared on db.
sqlite3_stmt *prepare(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    check_sqlite(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK, sql, db);
    return statement;
}

// Time the registry pass's job in SQLite, in the database at path (not
// there yet), between the points at which store_timings times the pass.
// Milliseconds.
double time_sqlite(const std::string &path)
{
    char name[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE];
    // SQLite's own set-up first, untimed, as store_timings makes the
    // stand-in's first call before the pass: the pass is timed on a new
    // store, not on a library new to the process.
    check_sqlite(sqlite3_initialize(), SQLITE_OK, "sqlite3_initialize", nullptr);
    double start = bench::now_seconds();
    sqlite3 *db = nullptr;
    check_sqlite(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK,
                 "sqlite3_open_v2", db);
    // The pragma gives back the journal mode it leaves, the old one where
    // it cannot set WAL.
    sqlite3_stmt *journal = prepare(db, "PRAGMA journal_mode=WAL");
    check_sqlite(sqlite3_step(journal), SQLITE_ROW, "PRAGMA journal_mode=WAL", db);
    const unsigned char *mode = sqlite3_column_text(journal, 0);
    if (!mode || strcmp(reinterpret_cast<const char *>(mode), "wal") != 0)
        die(std::string("the database stays in journal mode ") + (mode ? reinterpret_cast<const char *>(mode) : "?"));
    check_sqlite(sqlite3_finalize(journal), SQLITE_OK, "sqlite3_finalize", db);
    check_sqlite(sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr), SQLITE_OK,
                 "PRAGMA synchronous=NORMAL", db);
    check_sqlite(sqlite3_exec(db, CREATE_TABLE, nullptr, nullptr, nullptr), SQLITE_OK, CREATE_TABLE, db);

    // The buffers are bound as they are (SQLITE_STATIC): each is bound again
    // before the next step, and SQLite reads them only in the step.
    sqlite3_stmt *insert = prepare(db, INSERT_VALUE);
    for (long index = 0; index < ITEM_COUNT; ++index) {
        snprintf(name, sizeof name, VALUE_NAME_FORMAT, index);
        snprintf(text, sizeof text, VALUE_TEXT_FORMAT, index);
        check_sqlite(sqlite3_bind_text(insert, 1, name, -1, SQLITE_STATIC), SQLITE_OK, "sqlite3_bind_text", db);
        check_sqlite(sqlite3_bind_text(insert, 2, text, -1, SQLITE_STATIC), SQLITE_OK, "sqlite3_bind_text", db);
        check_sqlite(sqlite3_step(insert), SQLITE_DONE, INSERT_VALUE, db);
        check_sqlite(sqlite3_reset(insert), SQLITE_OK, "sqlite3_reset", db);
    }
    check_sqlite(sqlite3_finalize(insert), SQLITE_OK, "sqlite3_finalize", db);

    sqlite3_stmt *select = prepare(db, SELECT_VALUE);
    for (long index = 0; index < ITEM_COUNT; ++index) {
        snprintf(name, sizeof name, VALUE_NAME_FORMAT, index);
        check_sqlite(sqlite3_bind_text(select, 1, name, -1, SQLITE_STATIC), SQLITE_OK, "sqlite3_bind_text", db);
        int rc = sqlite3_step(select);
        if (rc == SQLITE_DONE)
            die(std::string("no row of ") + name);
        check_sqlite(rc, SQLITE_ROW, SELECT_VALUE, db);
        const unsigned char *value = sqlite3_column_text(select, 0);
        int size = sqlite3_column_bytes(select, 0);
        if (!value || size < 0)
            die(std::string("the row of ") + name + " holds no text");
        copy_text(reinterpret_cast<const char *>(value), static_cast<size_t>(size), text, name);
        check_sqlite(sqlite3_reset(select), SQLITE_OK, "sqlite3_reset", db);
    }
    check_sqlite(sqlite3_finalize(select), SQLITE_OK, "sqlite3_finalize", db);
    check_sqlite(sqlite3_close(db), SQLITE_OK, "sqlite3_close", db);
    double end = bench::now_seconds();
    check_sqlite(sqlite3_shutdown(), SQLITE_OK, "sqlite3_shutdown", nullptr);

    return checked_ms(start, end, text);
}

// Load the file at path into file, which is new. A missing file, where
// missing is fine, leaves it empty, as a profile call finds no file empty.
void load(GKeyFile *file, const std::string &path, bool missing_is_fine)
{
    GError *error = nullptr;
    if (g_key_file_load_from_file(file, path.c_str(), KEEP_LINES, &error))
        return;
    if (missing_is_fine && g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
        g_error_free(error);
        return;
    }
    die_glib(error, "g_key_file_load_from_file", path);
}

// Save file whole to the file at path.
void save(GKeyFile *file, const std::string &path)
{
    GError *error = nullptr;
    if (!g_key_file_save_to_file(file, path.c_str(), &error))
        die_glib(error, "g_key_file_save_to_file", path);
}

// Copy the text of key in section "test" of file (loaded from path) into
// text, a buffer of TEXT_BUFFER_SIZE bytes.
void get_text(GKeyFile *file, const char *key, char *text, const std::string &path)
{
    GError *error = nullptr;
    gchar *value = g_key_file_get_string(file, PROFILE_SECTION, key, &error);
    if (!value)
        die_glib(error, std::string("g_key_file_get_string of ") + key + " in", path);
    copy_text(value, strlen(value), text, key);
    g_free(value);
}

// Time the profile pass's job in GKeyFile, each call on its own, on the
// file at path (not there yet), between the points at which store_timings
// times the pass. Milliseconds.
double time_keyfile(const std::string &path)
{
    char key[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE];
    double start = bench::now_seconds();
    for (long index = 0; index < ITEM_COUNT; ++index) {
        snprintf(key, sizeof key, KEY_NAME_FORMAT, index);
        snprintf(text, sizeof text, VALUE_TEXT_FORMAT, index);
        GKeyFile *file = g_key_file_new();
        load(file, path, index == 0);
        g_key_file_set_string(file, PROFILE_SECTION, key, text);
        save(file, path);
        g_key_file_free(file);
    }
    for (long index = 0; index < ITEM_COUNT; ++index) {
        snprintf(key, sizeof key, KEY_NAME_FORMAT, index);
        GKeyFile *file = g_key_file_new();
        load(file, path, false);
        get_text(file, key, text, path);
        g_key_file_free(file);
    }
    double end = bench::now_seconds();

    return checked_ms(start, end, text);
}

// Time the same items through GKeyFile in one batch, on the file at path
// (not there yet), as time_keyfile times them: the writes in one GKeyFile,
// saved once, then the reads in another, loaded once. Milliseconds.
double time_keyfile_batched(const std::string &path)
{
    char key[TEXT_BUFFER_SIZE], text[TEXT_BUFFER_SIZE];
    double start = bench::now_seconds();
    GKeyFile *file = g_key_file_new();
    load(file, path, true);
    for (long index = 0; index < ITEM_COUNT; ++index) {
        snprintf(key, sizeof key, KEY_NAME_FORMAT, index);
        snprintf(text, sizeof text, VALUE_TEXT_FORMAT, index);
        g_key_file_set_string(file, PROFILE_SECTION, key, text);
    }
    save(file, path);
    g_key_file_free(file);
    file = g_key_file_new();
    load(file, path, false);
    for (long index = 0; index < ITEM_COUNT; ++index) {
        snprintf(key, sizeof key, KEY_NAME_FORMAT, index);
        get_text(file, key, text, path);
    }
    g_key_file_free(file);
    double end = bench::now_seconds();

    return checked_ms(start, end, text);
}

}  // namespace

int main(int argc, char **argv)
{
    const char *usage = "usage: store_peers --one-pass sqlite|keyfile|keyfile-batched [--out FILE]";
    const char *one_pass = nullptr;
    const char *out_path = nullptr;
    for (int n = 1; n < argc; ++n) {
        if (strcmp(argv[n], "--one-pass") == 0 && n + 1 < argc)
            one_pass = argv[++n];
        else if (strcmp(argv[n], "--out") == 0 && n + 1 < argc)
            out_path = argv[++n];
        else
            die(usage);
    }
    if (!one_pass)
        die(usage);
    int chosen = -1;
    for (int peer = 0; peer < static_cast<int>(sizeof PEER_NAMES / sizeof PEER_NAMES[0]); ++peer) {
        if (strcmp(one_pass, PEER_NAMES[peer]) == 0)
            chosen = peer;
    }
    if (chosen < 0)
        die(usage);
    Peer peer = static_cast<Peer>(chosen);

    // A new folder, made first: the pass is timed on a new store in it. The
    // profile file takes its name from the program's, c:\windows\test.ini.
    folder = make_scratch_folder("inireg-peers");
    if (folder.empty())
        die(std::string("cannot make a temporary folder: ") + strerror(errno));
    const char *file_name = strrchr(PROFILE_FILE, '\\') + 1;
    double ms = peer == Peer::sqlite    ? time_sqlite(folder + "/" + DATABASE_NAME)
                : peer == Peer::keyfile ? time_keyfile(folder + "/" + file_name)
                                        : time_keyfile_batched(folder + "/" + file_name);
    remove_tree(folder);
    folder.clear();

    if (!bench::write_text(out_path, bench::one_pass_line(PEER_NAMES[chosen], ms)))
        die(out_path ? std::string("cannot write ") + out_path : std::string("cannot write the results"));
    return 0;
}
