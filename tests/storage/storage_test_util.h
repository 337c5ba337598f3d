// Helpers shared by the storage tests: a file system whose free space a test
// sets, whole-file reads, and a raw table (header, index header, index 0)
// built without a dictionary.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "os/file_system.h"
#include "storage/block_ops.h"
#include "storage/btree.h"
#include "storage/buffer_manager.h"
#include "storage/file_header.h"
#include "os/forwarding_file_system.h"
#include "storage/data_dictionary.h"
#include "storage/table_file.h"

namespace tabulon::test {

// Forwards every call; FreeSpace answers what the test set (or the base's).
class TkvLowSpaceFileSystem final : public os::TkvForwardingFileSystem {
 public:
  using TkvForwardingFileSystem::TkvForwardingFileSystem;
  void SetFreeSpace(std::uint64_t bytes) { free_ = bytes; }

  os::TkvIoStatus FreeSpace(const std::string& path, std::uint64_t& bytes) override {
    if (free_ == std::numeric_limits<std::uint64_t>::max()) return Base().FreeSpace(path, bytes);
    bytes = free_;
    return os::TkvIoStatus::Ok();
  }

 private:
  std::uint64_t free_ = std::numeric_limits<std::uint64_t>::max();
};

inline std::vector<std::byte> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  std::vector<std::byte> out(static_cast<std::size_t>(size > 0 ? size : 0));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

inline void WriteFileBytes(const std::string& path, const std::vector<std::byte>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Creates the file (or fills a memory-only one) as a table file with the
// given geometry, an index header block and index 0, in one committed
// transaction numbered txnNumber.
inline void CreateRawTable(TkvBufferManager& bm, TkvFileRecord& file, std::uint32_t txnNumber,
                           std::uint32_t blockSize, std::uint32_t recordLength, bool encrypted = false) {
  if (!file.IsTemporary()) file.Create(TkvShareMode::Exclusive);
  TkvBlockTransaction txn(txnNumber);
  TkvNewFileHeader values;
  values.blockSize = blockSize;
  values.recordLength = recordLength;
  values.encrypted = encrypted;
  values.indexCount = 1;
  values.fieldCount = 1;
  InitFileHeader(bm, file, txn, values);
  TkvBTree::CreateIndexHeader(bm, file, txn);
  TkvBTree::AddIndexToFile(bm, file, txn, 0, true, false, 8);
  bm.Commit(txn);
}

// The error number a call raises (-1 when it raises nothing).
template <typename F>
int ErrorOf(F&& f) {
  try {
    f();
  } catch (const EkvException& e) {
    return e.ErrorNumber();
  }
  return -1;
}

template <typename F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// The table of the facade tests: ID (auto-increment), Title (short string
// of 20, required), Artist (short string of 20), Year (32-bit, default
// 2000). Indexes: 1 "ByID" unique on ID; 2 "ByTitle" with duplicates, case
// insensitive, on Title; 3 "ByYearArtist" with duplicates on Year and
// Artist, kept in the index file "IDX" when indexFile is set.
inline TkvDataDictionary SongDictionary(const std::string& name, bool indexFile = true,
                                        std::int32_t blockSize = 4096) {
  TkvDataDictionary d(blockSize);
  d.SetTableName(name);
  std::int32_t file = 0;
  if (indexFile) file = d.AddFileDesc("Indexes", "IDX", blockSize, kFileIndex);
  d.AddFieldDesc("ID", "", kvtAutoInc, 0, 0, false);
  d.AddFieldDesc("Title", "", kvtShortString, 20, 0, true);
  d.AddFieldDesc("Artist", "", kvtShortString, 20, 0, false);
  TkvValidityRecord year;
  year.hasDefault = true;
  year.defaultValue = {std::byte{0xD0}, std::byte{0x07}, std::byte{0}, std::byte{0}};
  d.AddFieldDesc("Year", "", kvtInt32, 10, 0, false, &year);
  const std::int32_t byId[] = {0};
  const std::int32_t byTitle[] = {1};
  const std::int32_t byYearArtist[] = {3, 2};
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  d.AddCompositeIndex("ByTitle", "", 0, byTitle, {}, true, true, true);
  d.AddCompositeIndex("ByYearArtist", "", file, byYearArtist, {}, true, true, false);
  return d;
}

// A song record; id 0 leaves ID null, year -1 leaves Year null.
inline std::vector<std::byte> SongRecord(const TkvDataDictionary& d, std::uint32_t id, const std::string& title,
                                         const std::string& artist, std::int32_t year) {
  std::vector<std::byte> record(static_cast<std::size_t>(d.RecordLength()));
  d.ClearRecord(record);
  const auto text = [](const std::string& s) {
    std::vector<std::byte> v(s.size() + 1);
    v[0] = static_cast<std::byte>(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) v[i + 1] = static_cast<std::byte>(s[i]);
    return v;
  };
  std::byte number[4];
  if (id != 0) {
    StoreU32(number, id);
    d.SetField(record, 0, number);
  }
  if (!title.empty()) d.SetField(record, 1, text(title));
  if (!artist.empty()) d.SetField(record, 2, text(artist));
  if (year >= 0) {
    StoreU32(number, static_cast<std::uint32_t>(year));
    d.SetField(record, 3, number);
  }
  return record;
}

inline std::uint32_t SongId(const TkvDataDictionary& d, std::span<const std::byte> record) {
  std::byte v[4]{};
  d.GetField(record, 0, v);
  return LoadU32(v);
}

inline std::string SongTitle(const TkvDataDictionary& d, std::span<const std::byte> record) {
  std::byte v[21]{};
  d.GetField(record, 1, v);
  return std::string(reinterpret_cast<const char*>(v) + 1, std::to_integer<std::size_t>(v[0]));
}

}  // namespace tabulon::test
