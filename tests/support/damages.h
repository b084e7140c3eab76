// One table of the ways a registry store can be damaged at rest, for the
// tests that check that each gives an error code and is left as it was.
#ifndef INIREG_TESTS_SUPPORT_DAMAGES_H
#define INIREG_TESTS_SUPPORT_DAMAGES_H

#include <ostream>
#include <string>
#include <vector>

// A damage done to the registry folder of a prefix that holds a store with
// data in it (at least 40,000 bytes of data file, some of its pages free),
// made by the stand-in.
struct StoreDamage {
    const char *name;  // a test name: letters and digits
    void (*apply)(const std::string &registry);
    // What is left is a readable LMDB environment of another kind: finding
    // that out takes a reader's slot in LMDB's lock file, so that file's
    // bytes may change (and only they).
    bool readable_lmdb;
};

const std::vector<StoreDamage> &store_damages();

// For GoogleTest's names of parameterized cases.
void PrintTo(const StoreDamage &damage, std::ostream *out);

// Put each key/data pair into the unnamed table of the LMDB environment in
// folder (made when missing), as another program would.
void raw_lmdb_put(const std::string &folder, const std::vector<std::pair<std::string, std::string>> &entries);

// size bytes of a fixed pseudo-random sequence for seed: no LMDB file.
std::string noise(size_t size, unsigned seed);

// The kinds of random damage, in the order random_damage takes them.
const unsigned RANDOM_DAMAGE_KINDS = 6;

// The registry data file bytes with damage number index done to it, drawn
// from a fixed pseudo-random sequence for index; what says what was done.
// The kinds come in turn: a few random bytes in the pages past the meta
// pages, a page of random bytes, a zeroed page, one byte of a meta page,
// one bit of a page's header or its first nodes, a run of 0xFF bytes. Only
// pages up to the newest snapshot's last page are damaged.
std::string random_damage(const std::string &bytes, unsigned index, std::string &what);

#endif
