// TkvBlobChecker: the BLOB part of the table verifier (table_check.h). It is
// given the "KVBH" blocks of the file holding a table's BLOBs, block by
// block, and then checks what they hold together:
//  - the segments of each block tile it from offset 28 (lengths multiples
//    of 64, each mark one of H, L, C, D);
//  - the deleted chain from the header's first entry to its last, no loop,
//    each entry deleted and linked back to the one before, and every
//    deleted segment on it;
//  - every header: an ordinary BLOB's lookup chain has no loop and no more
//    segments than its entries need, lookup and content segments carry the
//    BLOB's number, the entries match the segment count, their lengths sum
//    to the BLOB's length and fit their segments (the older generation:
//    each but the last holds its full share), and no segment is used twice;
//    a file BLOB's or link's name fits its header;
//  - every lookup and content segment belongs to a BLOB that uses it;
//  - the header's BLOB count equals the headers found.
// Records then name BLOBs: a BLOB field's number (low half -1 means none)
// must be a live header; headers no record names are listed as notes.
// Findings are sentences handed to the sink; nothing is written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tabulon {

class TkvBlobChecker {
 public:
  using Sink = std::function<void(std::string)>;

  // fileName names the file in findings; header is its block 0.
  TkvBlobChecker(std::string fileName, std::span<const std::byte> header, std::uint32_t blockSize,
                 std::uint32_t blockShift, Sink find);

  // One "KVBH" block (its number already checked by the caller).
  void AddBlock(std::uint32_t block, std::span<const std::byte> bytes);
  // Checks what the blocks hold (after every AddBlock).
  void Check();
  // A BLOB number held by a record's field; the text names the record and
  // field in a finding.
  void NameBlob(std::uint64_t number, const std::string& where);
  // Headers no NameBlob call named, one note each ("note: BLOB h:l is named
  // by no record").
  std::vector<std::string> Notes() const;

  std::size_t HeaderCount() const { return headers_.size(); }

 private:
  struct Segment {
    std::byte mark{};
    std::uint32_t length = 0;
    std::uint64_t link1 = 0;  // H: first lookup; L, C: owner; D: next
    std::uint64_t link2 = 0;  // L, C: next; D: prior
    std::uint32_t blobLength = 0;
    std::int32_t count = 0;
    bool nameFits = true;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;  // L: non-empty entries, then stop
    bool entryGap = false;  // L: a non-empty entry after an empty one
  };
  void CheckChain();
  void CheckHeader(std::uint64_t number, const Segment& header);
  const Segment* Find(std::uint64_t address, std::byte mark) const;
  std::string Name(std::uint64_t address) const;
  void Report(std::string text);

  std::string file_;
  std::uint32_t blockShift_;
  std::uint32_t largest_;
  std::uint32_t version_;
  std::uint32_t blobCount_;
  std::uint64_t firstDeleted_;
  std::uint64_t lastDeleted_;
  Sink find_;
  std::map<std::uint64_t, Segment> segments_;
  std::set<std::uint64_t> headers_;
  std::set<std::uint64_t> used_;  // lookup and content segments some BLOB uses
  std::set<std::uint64_t> named_;
  std::size_t reported_ = 0;
};

}  // namespace tabulon
