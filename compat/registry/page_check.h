// The check of a store's data file that comes before LMDB is trusted with
// it: LMDB follows page numbers, node offsets and sizes as it finds them,
// and a damaged one makes it read or write outside its map (SIGSEGV,
// SIGBUS), fail an assertion (abort()), or hand out a page that is in use.
// So every page that a process may reach is read here first, with pread()
// rather than through the map, and checked. Private to the registry layer.
//
// What is checked, in the snapshot of one transaction:
//   - both meta pages: their page numbers and kind, LMDB's magic and
//     version, one page size (a power of two from 512 to 65,536);
//   - the snapshot's meta page (the one LMDB reads for it: see MetaRule):
//     its transaction id, the tables' flags (the free list's integer keys,
//     none for the main table), depths, roots and counts, its last page
//     within the file;
//   - each table's tree, from its root: every page lies within the last
//     page, carries its own number and the kind its depth calls for (branch
//     pages above, leaf pages at the bottom, never anything else), its nodes
//     side by side from its free space to its end as LMDB packs them, each
//     with its key (at most 511 bytes) and its data within the page, or its
//     data on overflow pages of its own whose header counts at least the
//     pages the data takes; the keys of every
//     page in order, and within the bounds that the branch pages above it
//     set, so that a lookup finds what the tree holds;
//   - the free list: each entry a list of page numbers, counted, from the
//     highest down;
//   - no page reached twice (which rules out cycles) and, all together, the
//     meta pages, both trees with their overflow pages and the free pages
//     are exactly the pages up to the last one, as every commit leaves them;
//     and each table's counts of branch, leaf and overflow pages, entries
//     and depth are those found.
// Reads each page once. What is not checked: the bytes of keys and values
// themselves (the store checks its records when it reads them) and pages
// that no snapshot reaches (free pages, and those past the last page).
#ifndef INIREG_COMPAT_REGISTRY_PAGE_CHECK_H
#define INIREG_COMPAT_REGISTRY_PAGE_CHECK_H

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace compat {
namespace registry {

// Which meta page LMDB reads for a transaction.
enum class MetaRule {
    parity,  // with a lock file: the one of the transaction id's parity
    newest,  // without one (MDB_NOLOCK): the one with the larger id (the first of two equal)
};

// The two meta pages of a data file, as read.
struct MetaPages {
    size_t page_size = 0;
    uint64_t txnid[2] = {0, 0};
    unsigned char bytes[2][256];  // the start of each page: header and meta

    // The newest page, as MetaRule::newest picks it.
    int newest() const { return txnid[0] < txnid[1] ? 1 : 0; }
};

// Read the start of both meta pages of the data file open at fd into
// metas and check what LMDB checks when it opens it (page numbers, kind,
// magic, version, page size). Returns ERROR_SUCCESS, ERROR_REGISTRY_CORRUPT,
// or the result of a failed read. [read]
LONG read_meta_pages(int fd, MetaPages &metas);

// Check the snapshot of transaction txnid in the data file open at fd,
// whose meta pages read_meta_pages read into metas (while no writer could
// commit), with LMDB choosing its meta page by rule. The pages of a
// snapshot are never written while a reader holds it, so the trees may be
// read after the writers' lock is released. Returns ERROR_SUCCESS,
// ERROR_REGISTRY_CORRUPT, ERROR_NOT_ENOUGH_MEMORY or the result of a
// failed read. [read]
LONG check_pages(int fd, const MetaPages &metas, MetaRule rule, uint64_t txnid);

}  // namespace registry
}  // namespace compat

#endif
