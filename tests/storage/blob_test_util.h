// A table with BLOB fields for the BLOB tests: ID (32-bit), Data (kvtBLOB),
// Memo (kvtBLOBMemo), its BLOBs in a BLOB file "BLB" or in the data file,
// in either generation (the older one by stamping the creating version
// 21000 into the BLOB file's header before the table is opened).
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/blob_engine.h"
#include "storage/file_header.h"
#include "storage/table_check.h"
#include "storage/table_store.h"
#include "storage_test_util.h"
#include "support/temp_dir.h"

namespace tabulon::test {

inline TkvDataDictionary BlobDictionary(const std::string& name, bool blobFile, std::int32_t blockSize = 4096) {
  TkvDataDictionary d(blockSize);
  d.SetTableName(name);
  if (blobFile) d.AddFileDesc("BLOBs", "BLB", blockSize, kFileBlob);
  d.AddFieldDesc("ID", "", kvtInt32, 0, 0, true);
  d.AddFieldDesc("Data", "", kvtBLOB, 0, 0, false);
  d.AddFieldDesc("Memo", "", kvtBLOBMemo, 0, 0, false);
  const std::int32_t byId[] = {0};
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  return d;
}

// A record naming BLOBs (nothing: null; kNoBlobNumber: low half -1).
inline constexpr std::uint64_t kNoBlobNumber = 0xFFFF'FFFFull;
inline std::vector<std::byte> BlobRecord(const TkvDataDictionary& d, std::int32_t id, std::optional<std::uint64_t> data,
                                         std::optional<std::uint64_t> memo = std::nullopt) {
  std::vector<std::byte> record(static_cast<std::size_t>(d.RecordLength()));
  d.ClearRecord(record);
  std::byte v[8];
  StoreU32(v, static_cast<std::uint32_t>(id));
  d.SetField(record, 0, std::span<const std::byte>(v, 4));
  if (data) {
    StoreU64(v, *data);
    d.SetField(record, 1, v);
  }
  if (memo) {
    StoreU64(v, *memo);
    d.SetField(record, 2, v);
  }
  return record;
}

// Stamps the creating version into block 0 of a closed file.
inline void StampVersion(const std::string& path, std::uint32_t version) {
  std::vector<std::byte> bytes = ReadFileBytes(path);
  StoreU32(bytes.data() + kHdrVersion, version);
  WriteFileBytes(path, bytes);
}

inline std::vector<std::byte> RandomBytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng() & 0xFF);
  return out;
}

class BlobTable {
 public:
  // share Shared lets the checker read the files while the table is open.
  BlobTable(bool blobFile, bool older, std::int32_t blockSize = 4096, std::string name = "Blobs",
            TkvShareMode share = TkvShareMode::Exclusive)
      : name_(std::move(name)), blobFile_(blobFile), older_(older), share_(share) {
    bm_ = std::make_unique<TkvBufferManager>(dir_.str());
    {
      TkvBlockTransaction txn(next_++);
      store_ = TkvTableStore::Create(*bm_, dir_.str(), BlobDictionary(name_, blobFile, blockSize), txn, false,
                                     os::TkvFileSystem::Default(), share);
      bm_->Commit(txn);
    }
    if (older) {
      store_.reset();
      StampVersion(BlobPath(), kOlderBlobVersion);
    }
    Reopen();
  }

  void Reopen() {
    store_.reset();
    store_ = TkvTableStore::Open(*bm_, dir_.str(), name_, TkvOpenMode::ReadWrite, share_);
  }
  void Close() { store_.reset(); }

  std::string File(const std::string& name) const { return dir_.file(name); }
  std::string BlobPath() const { return dir_.file(name_ + (blobFile_ ? ".BLB" : ".KV2")); }
  std::string DataPath() const { return dir_.file(name_ + ".KV2"); }
  TkvTableStore& Store() { return *store_; }
  TkvBaseBLOBEngine& Blobs() { return store_->Blobs(); }
  TkvBufferManager& BufferManager() { return *bm_; }
  std::uint32_t NextNumber() { return next_++; }
  const std::string& Folder() const { return folderPath_ = dir_.str(); }
  bool Older() const { return older_; }

  // The checker's findings with the table closed, as another process sees it.
  TkvCheckReport Check() {
    Close();
    TkvCheckReport report = CheckTableReport(DataPath());
    Reopen();
    return report;
  }

 private:
  TempDir dir_;
  std::string name_;
  bool blobFile_;
  bool older_;
  TkvShareMode share_;
  mutable std::string folderPath_;
  std::unique_ptr<TkvBufferManager> bm_;
  std::unique_ptr<TkvTableStore> store_;
  std::uint32_t next_ = 1;
};

}  // namespace tabulon::test
