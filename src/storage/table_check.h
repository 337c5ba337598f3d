// The table verifier behind "kvtool check": reads a table's files without
// writing and reports every inconsistency it finds, one precise sentence
// each. An empty list means the table is sound.
//
// It checks the file header; the free-block chain (no loop, every block
// "DEAD", the count); the data-block chain forwards and backwards against
// the header (record count, deleted slots); the deleted-slot chain (no loop,
// the count, each slot deleted); that every block below the used count
// belongs to exactly one structure; the dictionary stream; and every B-tree:
// node kinds and levels, key order (duplicates by reference), key counts
// within capacity and at least half full below the root, key and node counts
// against the index header, every reference pointing at a live record, index
// 0 holding exactly the live records and, when the dictionary loads, every
// index's keys equal to the keys built from the records; every record
// against the dictionary: required fields not null, values their type can
// hold (CheckStoredValue), auto-increment values not above the counter; and
// BLOB storage (blob_check.h): segments, the deleted chain, every BLOB, the
// BLOB count, and each record's BLOB numbers naming live BLOBs. Damage that
// leaves valid values cannot be seen: the files carry no checksums. Memory:
// about the data file's size (the records are kept for the index checks),
// never more than the files hold.
#pragma once

#include <string>
#include <vector>

#include "os/file_system.h"

namespace tabulon {

// Checks the table whose data file ("<name>.KV2") is path; the other files
// of the table are found from its dictionary beside it. Opens every file
// read-only and shared; never writes. At most 200 findings are listed.
std::vector<std::string> CheckTable(const std::string& path,
                                    os::TkvFileSystem& fileSystem = os::TkvFileSystem::Default());

// The findings and, beside them, notes that are no fault (a BLOB that no
// record names, which a pack reclaims).
struct TkvCheckReport {
  std::vector<std::string> findings;
  std::vector<std::string> notes;
};
TkvCheckReport CheckTableReport(const std::string& path,
                                os::TkvFileSystem& fileSystem = os::TkvFileSystem::Default());

}  // namespace tabulon
