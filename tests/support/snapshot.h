// A folder tree as text, for "left exactly as it was" checks.
#ifndef INIREG_TESTS_SUPPORT_SNAPSHOT_H
#define INIREG_TESTS_SUPPORT_SNAPSHOT_H

#include <map>
#include <string>
#include <vector>

// Entries whose last name is in leave_out are not in the snapshot at all;
// files named in ignore_bytes are, without their bytes.
struct SnapshotRules {
    std::vector<std::string> leave_out;
    std::vector<std::string> ignore_bytes;
};

// Each path below root mapped to "dir", "file <size> bytes <hash>" or
// "other", with its permission bits and owner. Two snapshots are equal
// when nothing was created, removed or changed.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const std::string &root, const SnapshotRules &rules = {});

#endif
