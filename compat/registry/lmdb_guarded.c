// The registry's LMDB calls, each run guarded.
//
// One body (run_call) makes every call, chosen by op, over one plain
// context (struct lmdb_call); each public function fills a context and runs
// it. Plain C throughout: a fault leaves the body by siglongjmp, which
// unwinds nothing.
#include "registry/lmdb_guarded.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "os/map_guard.h"

// The page to read for a planned fault, or NULL (os/fault.h; defined with
// the fault plan).
const volatile char *inireg_planned_map_fault(void);

// A new call needs a value here, a case in run_call and a public function that fills the context.
// The switch in run_call has no default, so a value without a case would call nothing and still
// come back as MDB_SUCCESS, which run sets beforehand.
enum lmdb_op {
    ENV_OPEN,
    ENV_CLOSE,
    ENV_SYNC,
    ENV_INFO,
    ENV_STAT,
    ENV_SET_MAPSIZE,
    READER_CHECK,
    READER_OTHERS,
    TXN_BEGIN,
    TXN_COMMIT,
    TXN_ABORT,
    TXN_RENEW,
    TXN_RESET,
    DBI_OPEN,
    STAT,
    GET,
    PUT,
    DEL,
    CURSOR_OPEN,
    CURSOR_CLOSE,
    CURSOR_GET,
    CURSOR_DEL,
    CURSOR_PUT,
    CURSOR_DEL_KEY,
};

// The public functions fill this with designated initializers, which zero the fields they don't
// name. A case may therefore read only what its own function sets. The pointers stay the caller's
// and are used only during the call.
struct lmdb_call {
    enum lmdb_op op;
    const volatile char *trap;  // read first, for a planned fault
    MDB_env *env;
    MDB_txn *txn;
    MDB_txn **txn_out;
    MDB_cursor *cursor;
    MDB_cursor **cursor_out;
    MDB_dbi dbi;
    MDB_dbi *dbi_out;
    const char *path;
    unsigned int flags;
    mdb_mode_t mode;
    // The force flag for ENV_SYNC, and the caller's own process id for READER_OTHERS.
    int number;
    int *number_out;
    size_t size;
    MDB_envinfo *info;
    MDB_stat *stat;
    const MDB_val *key;
    const MDB_val *data;
    MDB_cursor_op cursor_op;
    // Both copies must be there for CURSOR_GET, and data_copy for GET: copy_out writes their size
    // without testing for NULL.
    struct inireg_copy *key_copy;
    struct inireg_copy *data_copy;
    int rc;
};

// mdb_reader_list's callback: counts in *others (struct reader_count) each
// slot line of a process other than self. The header line holds no number.
struct reader_count {
    int self;
    int others;
};

// Counts slots, not processes: with self 100 and slot lines for 100, 200 and 200, others ends at
// 2. A line that doesn't start with a number, such as the one LMDB prints when there are no
// readers, is passed over. Returning 0 lets the listing go on, as a negative result would stop it.
static int count_reader(const char *line, void *context)
{
    struct reader_count *count = context;
    int pid = 0;
    if (sscanf(line, "%d", &pid) == 1 && pid != count->self)
        ++count->others;
    return 0;
}

// Copy found, a value in the map, into copy as far as it has room.
static void copy_out(const MDB_val *found, struct inireg_copy *copy)
{
    // The full size is reported even when the bytes are cut off, so a size above capacity tells
    // the caller that its buffer was too small. A 40-byte value with capacity 16 gives size 40 and
    // 16 bytes copied; capacity 0 just asks for the size.
    copy->size = found->mv_size;
    size_t bytes = found->mv_size < copy->capacity ? found->mv_size : copy->capacity;
    if (bytes > 0)
        memcpy(copy->bytes, found->mv_data, bytes);
}

// Runs inside the guard, so anything that touches the map belongs here, including the copying of
// results. A fault can leave at any point, so nothing here may hold a resource that needs
// releasing afterwards.
static void run_call(void *context)
{
    struct lmdb_call *c = context;
    // Read before LMDB is called, so that a planned fault strikes inside the guard but before this
    // call has changed any LMDB state. The volatile access keeps the compiler from dropping a read
    // whose value is unused.
    if (c->trap)
        (void)*c->trap;
    MDB_val key, found;
    switch (c->op) {
    case ENV_OPEN:
        c->rc = mdb_env_open(c->env, c->path, c->flags, c->mode);
        break;
    case ENV_CLOSE:
        mdb_env_close(c->env);
        break;
    case ENV_SYNC:
        c->rc = mdb_env_sync(c->env, c->number);
        break;
    case ENV_INFO:
        c->rc = mdb_env_info(c->env, c->info);
        break;
    case ENV_STAT:
        c->rc = mdb_env_stat(c->env, c->stat);
        break;
    case ENV_SET_MAPSIZE:
        c->rc = mdb_env_set_mapsize(c->env, c->size);
        break;
    case READER_CHECK:
        c->rc = mdb_reader_check(c->env, c->number_out);
        break;
    case READER_OTHERS: {
        struct reader_count count = {c->number, 0};
        // A negative result means the listing failed and becomes EIO. The count is stored even
        // then, so it is only meaningful with MDB_SUCCESS.
        c->rc = mdb_reader_list(c->env, count_reader, &count) < 0 ? EIO : MDB_SUCCESS;
        *c->number_out = count.others;
        break;
    }
    case TXN_BEGIN:
        c->rc = mdb_txn_begin(c->env, NULL, c->flags, c->txn_out);
        break;
    case TXN_COMMIT:
        c->rc = mdb_txn_commit(c->txn);
        break;
    case TXN_ABORT:
        mdb_txn_abort(c->txn);
        break;
    case TXN_RENEW:
        c->rc = mdb_txn_renew(c->txn);
        break;
    case TXN_RESET:
        mdb_txn_reset(c->txn);
        break;
    case DBI_OPEN:
        // The NULL name selects the environment's main, unnamed database.
        c->rc = mdb_dbi_open(c->txn, NULL, c->flags, c->dbi_out);
        break;
    case STAT:
        c->rc = mdb_stat(c->txn, c->dbi, c->stat);
        break;
    case GET:
        // LMDB takes keys and values through non-const pointers, so it gets local copies and the
        // caller's structs stay unchanged.
        key = *c->key;
        c->rc = mdb_get(c->txn, c->dbi, &key, &found);
        // LMDB's result points into the map, where a read can fault, so the bytes are copied out
        // before the guard ends. On MDB_NOTFOUND or an error the caller's copy is left untouched.
        if (c->rc == MDB_SUCCESS)
            copy_out(&found, c->data_copy);
        break;
    case PUT:
        key = *c->key;
        // Whatever LMDB writes back into the value stays in this local. MDB_RESERVE therefore
        // can't be used through this call: the caller would never see the reserved space.
        found = *c->data;
        c->rc = mdb_put(c->txn, c->dbi, &key, &found, c->flags);
        break;
    case DEL:
        key = *c->key;
        c->rc = mdb_del(c->txn, c->dbi, &key, NULL);
        break;
    case CURSOR_OPEN:
        c->rc = mdb_cursor_open(c->txn, c->dbi, c->cursor_out);
        break;
    case CURSOR_CLOSE:
        mdb_cursor_close(c->cursor);
        break;
    case CURSOR_GET:
        // Moves such as MDB_FIRST or MDB_NEXT need no key, so the caller may pass NULL to seek;
        // LMDB then gets an empty key to fill in.
        if (c->key)
            key = *c->key;
        else
            key.mv_size = 0, key.mv_data = NULL;
        c->rc = mdb_cursor_get(c->cursor, &key, &found, c->cursor_op);
        if (c->rc == MDB_SUCCESS) {
            copy_out(&key, c->key_copy);
            copy_out(&found, c->data_copy);
        }
        break;
    case CURSOR_DEL:
        c->rc = mdb_cursor_del(c->cursor, 0);
        break;
    case CURSOR_PUT:
        key = *c->key;
        found = *c->data;
        c->rc = mdb_cursor_put(c->cursor, &key, &found, c->flags);
        break;
    case CURSOR_DEL_KEY:
        key = *c->key;
        // MDB_SET wants an exact match, so a missing key returns MDB_NOTFOUND and deletes nothing.
        // Seek and delete share one guarded run.
        c->rc = mdb_cursor_get(c->cursor, &key, &found, MDB_SET);
        if (c->rc == MDB_SUCCESS)
            c->rc = mdb_cursor_del(c->cursor, 0);
        break;
    }
}

// Run the call c describes, guarded.
static int run(struct lmdb_call *c)
{
    c->trap = inireg_planned_map_fault();
    // The calls that return nothing (close, abort, reset, cursor close) leave this value in place
    // and so report success unless they fault.
    c->rc = MDB_SUCCESS;
    // After a fault rc is ignored, since the call may have stopped halfway. The handles it used
    // are then in an unknown state; close_environment_after_fault deals with the environment and
    // its transaction.
    return inireg_run_guarded(run_call, c) != 0 ? INIREG_LMDB_FAULT : c->rc;
}

int inireg_env_open(MDB_env *env, const char *path, unsigned int flags, mdb_mode_t mode)
{
    struct lmdb_call c = {.op = ENV_OPEN, .env = env, .path = path, .flags = flags, .mode = mode};
    return run(&c);
}

int inireg_env_close(MDB_env *env)
{
    struct lmdb_call c = {.op = ENV_CLOSE, .env = env};
    return run(&c);
}

int inireg_env_sync(MDB_env *env, int force)
{
    struct lmdb_call c = {.op = ENV_SYNC, .env = env, .number = force};
    return run(&c);
}

int inireg_env_info(MDB_env *env, MDB_envinfo *info)
{
    struct lmdb_call c = {.op = ENV_INFO, .env = env, .info = info};
    return run(&c);
}

int inireg_env_stat(MDB_env *env, MDB_stat *stat)
{
    struct lmdb_call c = {.op = ENV_STAT, .env = env, .stat = stat};
    return run(&c);
}

int inireg_env_set_mapsize(MDB_env *env, size_t size)
{
    struct lmdb_call c = {.op = ENV_SET_MAPSIZE, .env = env, .size = size};
    return run(&c);
}

int inireg_reader_check(MDB_env *env, int *dead)
{
    struct lmdb_call c = {.op = READER_CHECK, .env = env, .number_out = dead};
    return run(&c);
}

int inireg_reader_others(MDB_env *env, int self, int *others)
{
    struct lmdb_call c = {.op = READER_OTHERS, .env = env, .number = self, .number_out = others};
    return run(&c);
}

int inireg_txn_begin(MDB_env *env, unsigned int flags, MDB_txn **txn)
{
    struct lmdb_call c = {.op = TXN_BEGIN, .env = env, .flags = flags, .txn_out = txn};
    return run(&c);
}

int inireg_txn_commit(MDB_txn *txn)
{
    struct lmdb_call c = {.op = TXN_COMMIT, .txn = txn};
    return run(&c);
}

int inireg_txn_abort(MDB_txn *txn)
{
    struct lmdb_call c = {.op = TXN_ABORT, .txn = txn};
    return run(&c);
}

int inireg_txn_renew(MDB_txn *txn)
{
    struct lmdb_call c = {.op = TXN_RENEW, .txn = txn};
    return run(&c);
}

int inireg_txn_reset(MDB_txn *txn)
{
    struct lmdb_call c = {.op = TXN_RESET, .txn = txn};
    return run(&c);
}

int inireg_dbi_open(MDB_txn *txn, unsigned int flags, MDB_dbi *dbi)
{
    struct lmdb_call c = {.op = DBI_OPEN, .txn = txn, .flags = flags, .dbi_out = dbi};
    return run(&c);
}

int inireg_stat(MDB_txn *txn, MDB_dbi dbi, MDB_stat *stat)
{
    struct lmdb_call c = {.op = STAT, .txn = txn, .dbi = dbi, .stat = stat};
    return run(&c);
}

int inireg_get(MDB_txn *txn, MDB_dbi dbi, const MDB_val *key, struct inireg_copy *data)
{
    struct lmdb_call c = {.op = GET, .txn = txn, .dbi = dbi, .key = key, .data_copy = data};
    return run(&c);
}

int inireg_put(MDB_txn *txn, MDB_dbi dbi, const MDB_val *key, const MDB_val *data, unsigned int flags)
{
    struct lmdb_call c = {.op = PUT, .txn = txn, .dbi = dbi, .key = key, .data = data, .flags = flags};
    return run(&c);
}

int inireg_del(MDB_txn *txn, MDB_dbi dbi, const MDB_val *key)
{
    struct lmdb_call c = {.op = DEL, .txn = txn, .dbi = dbi, .key = key};
    return run(&c);
}

int inireg_cursor_open(MDB_txn *txn, MDB_dbi dbi, MDB_cursor **cursor)
{
    struct lmdb_call c = {.op = CURSOR_OPEN, .txn = txn, .dbi = dbi, .cursor_out = cursor};
    return run(&c);
}

int inireg_cursor_close(MDB_cursor *cursor)
{
    struct lmdb_call c = {.op = CURSOR_CLOSE, .cursor = cursor};
    return run(&c);
}

int inireg_cursor_get(MDB_cursor *cursor, const MDB_val *seek, MDB_cursor_op op, struct inireg_copy *key,
                      struct inireg_copy *data)
{
    struct lmdb_call c = {
        .op = CURSOR_GET, .cursor = cursor, .key = seek, .cursor_op = op, .key_copy = key, .data_copy = data};
    return run(&c);
}

int inireg_cursor_del(MDB_cursor *cursor)
{
    struct lmdb_call c = {.op = CURSOR_DEL, .cursor = cursor};
    return run(&c);
}

int inireg_cursor_put(MDB_cursor *cursor, const MDB_val *key, const MDB_val *data, unsigned int flags)
{
    struct lmdb_call c = {.op = CURSOR_PUT, .cursor = cursor, .key = key, .data = data, .flags = flags};
    return run(&c);
}

int inireg_cursor_del_key(MDB_cursor *cursor, const MDB_val *key)
{
    struct lmdb_call c = {.op = CURSOR_DEL_KEY, .cursor = cursor, .key = key};
    return run(&c);
}

// Has the form of LMDB's assertion callback. It must not return, because LMDB would then call
// abort() and end the process; leaving the guard with SIGABRT treats the failed assertion like a
// fault in the call.
void inireg_lmdb_assertion(MDB_env *env, const char *message)
{
    (void)env;
    (void)message;
    inireg_leave_guarded(SIGABRT);
}
