// Every LMDB call of the registry that reads or writes a mapped file, run
// guarded (os/map_guard.h): a fault in the map fails the call with
// INIREG_LMDB_FAULT instead of ending the process.
//
// Each function is LMDB's own of the same name (lmdb.h is the manual),
// with two differences:
//   - it returns INIREG_LMDB_FAULT when the call met a fault part way;
//     the objects it was given (the environment, the transaction, the
//     cursor) are then half changed: nothing more may be done with them but
//     abort the transaction, close the cursor and close the environment,
//     each through this file again, or abandon them when that faults too;
//   - data that LMDB hands out as pointers into the map (mdb_get,
//     mdb_cursor_get) is copied out of it, inside the guard, into memory of
//     the caller's (struct inireg_copy): no code outside a guarded body
//     ever reads the map.
// The bodies are plain C functions over a plain context, so that leaving
// one part way skips no destructor. Calls that touch no map (mdb_env_create
// and the settings made before mdb_env_open, mdb_env_get_fd,
// mdb_env_get_flags, mdb_txn_id, mdb_txn_env) are made directly.
//
// Fault injection: with a fault plan that counts os::Call::map (os/fault.h),
// the planned call meets a real fault (a read of a page that is mapped
// with no access) inside its body, before LMDB runs.
#ifndef INIREG_COMPAT_REGISTRY_LMDB_GUARDED_H
#define INIREG_COMPAT_REGISTRY_LMDB_GUARDED_H

#include <lmdb.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// What a guarded call returns after a fault: no LMDB code, no errno value.
#define INIREG_LMDB_FAULT (-30600)

// Where a guarded call copies bytes out of the map: up to capacity bytes
// at bytes; size is set to the bytes LMDB found (more than capacity when
// they did not all fit: call again with room for size).
struct inireg_copy {
    void *bytes;
    size_t capacity;
    size_t size;
};

int inireg_env_open(MDB_env *env, const char *path, unsigned int flags, mdb_mode_t mode);
int inireg_env_close(MDB_env *env);
int inireg_env_sync(MDB_env *env, int force);
int inireg_env_info(MDB_env *env, MDB_envinfo *info);
int inireg_env_stat(MDB_env *env, MDB_stat *stat);
int inireg_env_set_mapsize(MDB_env *env, size_t size);
int inireg_reader_check(MDB_env *env, int *dead);
// Sets others to the number of slots in env's reader table (LMDB's lock
// file) that processes other than process self hold, in use or not, as
// mdb_reader_list lists them: mdb_reader_check clears those of dead ones.
int inireg_reader_others(MDB_env *env, int self, int *others);
int inireg_txn_begin(MDB_env *env, unsigned int flags, MDB_txn **txn);
int inireg_txn_commit(MDB_txn *txn);
int inireg_txn_abort(MDB_txn *txn);
int inireg_txn_renew(MDB_txn *txn);
int inireg_txn_reset(MDB_txn *txn);
int inireg_dbi_open(MDB_txn *txn, unsigned int flags, MDB_dbi *dbi);  // the unnamed table
int inireg_stat(MDB_txn *txn, MDB_dbi dbi, MDB_stat *stat);
int inireg_get(MDB_txn *txn, MDB_dbi dbi, const MDB_val *key, struct inireg_copy *data);
int inireg_put(MDB_txn *txn, MDB_dbi dbi, const MDB_val *key, const MDB_val *data, unsigned int flags);
int inireg_del(MDB_txn *txn, MDB_dbi dbi, const MDB_val *key);
int inireg_cursor_open(MDB_txn *txn, MDB_dbi dbi, MDB_cursor **cursor);
int inireg_cursor_close(MDB_cursor *cursor);
// mdb_cursor_get with op; for MDB_SET_RANGE, seek is the key to seek
// (NULL otherwise). The key and data found are copied.
int inireg_cursor_get(MDB_cursor *cursor, const MDB_val *seek, MDB_cursor_op op, struct inireg_copy *key,
                      struct inireg_copy *data);
int inireg_cursor_del(MDB_cursor *cursor);
// mdb_cursor_put of key and data; and mdb_cursor_del of key, found first
// (MDB_SET; MDB_NOTFOUND when it is not there).
int inireg_cursor_put(MDB_cursor *cursor, const MDB_val *key, const MDB_val *data, unsigned int flags);
int inireg_cursor_del_key(MDB_cursor *cursor, const MDB_val *key);

// LMDB's assertion callback (mdb_env_set_assert): inside a guarded call,
// leaves it as a fault, before LMDB prints anything or calls abort().
void inireg_lmdb_assertion(MDB_env *env, const char *message);

#ifdef __cplusplus
}
#endif

#endif
