// Journal files "<number>.KV$": the before and after images of every block
// an outermost commit writes, made durable before the first table write so
// that recovery can finish or undo a commit that a crash cut short.
//
// Layout (little-endian):
//   header, 8 bytes    "JKVH", state (32-bit: 0 incomplete, 1 complete)
//   records            276-byte record header, then the block image
// Record header, zero-filled before use:
//   0  "JFRH"
//   4  block number
//   8  block size
//   12 1 for a before image, 0 for an after image
//   16 260 bytes: the table file's name, zero-terminated
// Every block has its before image and then its after image. The name is
// the file's name alone: a journal only ever names files of its own folder.
//
// TkvJournalFile writes one (the commit side of the buffer manager's
// journal seam); ReadJournal reads and checks one for recovery.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "os/file_system.h"
#include "storage/buffer_manager.h"

namespace tabulon {

inline constexpr std::size_t kJournalHeaderSize = 8;
inline constexpr std::size_t kJournalRecordHeaderSize = 276;
inline constexpr std::size_t kJournalNameField = 260;
inline constexpr std::uint32_t kJournalIncomplete = 0;
inline constexpr std::uint32_t kJournalComplete = 1;

// The journal of one outermost commit. The file is made by the first
// AddImages, so a commit that changes no block of a disk file leaves no
// journal. Sequence of a good commit:
//   create (O_EXCL) and sync the folder; header with state 0; the records;
//   sync; check the free space for the tables' growth; state 1; sync;
//   ... the buffer manager writes and flushes the tables ...
//   Finish: sync the folder when the commit created table files; state 0;
//   sync; close; delete; sync the folder.
// Rewriting state 0 before the delete means a delete that fails (or is
// lost) can never replay this journal over newer blocks.
//
// Used by one thread at a time (the committing one).
class TkvJournalFile final : public TkvCommitJournal {
 public:
  // The journal of folder named by number. fileSystem must outlive it.
  TkvJournalFile(os::TkvFileSystem& fileSystem, std::string folder, std::uint32_t number);
  // Closes the file; never deletes it (Abandon or Finish decide that).
  ~TkvJournalFile() override;

  // Bytes the tables will grow by; MarkComplete refuses (server error 199)
  // when the disk has less free.
  void SetTableGrowth(std::uint64_t bytes) { tableGrowth_ = bytes; }

  // The seam. AddImages refuses a file outside the folder or a name too
  // long for the record (internal error), and raises the file layer's
  // errors; after MarkComplete it ignores the images (a commit retried after
  // a failed table write sends the same ones again).
  void AddImages(const std::string& fileName, std::uint32_t block, std::uint32_t blockSize,
                 std::span<const std::byte> before, std::span<const std::byte> after) override;
  void MarkComplete() override;
  void Finish() noexcept override;
  void Abandon() noexcept override;

  // After a failed commit attempt. Whether MarkComplete returned: table
  // writes may have begun and the journal must not go.
  bool IsComplete() const { return complete_; }
  // Truncates the journal back to an empty state-0 journal (allowed only
  // because this object made it and it never reached state 1 durably), so
  // the commit can be retried or the transaction rolled back. False when
  // that failed: the journal's state on disk is then unknown.
  bool Reset() noexcept;
  // From now on nothing deletes or changes the file (the folder is fenced
  // and recovery will deal with it).
  void Keep() noexcept;
  bool Kept() const { return kept_; }
  // Set by Finish when the journal could not be neutralised (state 0 not
  // durable and not deleted) or new table files could not be made durable:
  // the folder must refuse writes until recovery.
  bool NeedsFence() const { return needsFence_; }
  const std::string& FenceReason() const { return fenceReason_; }
  // Whether the file exists (made and not deleted by this object).
  bool FileMade() const { return file_ != nullptr || (made_ && !deleted_); }
  const std::string& Path() const { return path_; }
  std::uint32_t Number() const { return number_; }

 private:
  void Create();
  void WriteAt(std::uint64_t offset, std::span<const std::byte> data);
  void Sync();
  void WriteState(std::uint32_t state);
  bool DeleteFile() noexcept;

  os::TkvFileSystem& fs_;
  std::string folder_;
  std::string canonicalFolder_;  // resolved when a file names the folder another way
  std::string sameFolder_;       // that other spelling, once found to be the folder
  std::uint32_t number_;
  std::string path_;
  std::unique_ptr<os::TkvFile> file_;
  bool made_ = false;
  bool deleted_ = false;
  bool folderSynced_ = false;
  bool complete_ = false;
  bool kept_ = false;
  bool needsFence_ = false;
  std::string fenceReason_;
  std::uint64_t end_ = 0;
  std::uint64_t tableGrowth_ = 0;
  std::set<std::string> createdFiles_;
  std::vector<std::byte> buffer_;
};

// ---- reading ----

// One block of a journal: where its two images lie in the journal file.
struct TkvJournalBlock {
  std::string name;  // as stored
  std::uint32_t block = 0;
  std::uint32_t blockSize = 0;
  std::uint64_t beforeOffset = 0;
  std::uint64_t afterOffset = 0;
};

struct TkvJournalContent {
  std::uint32_t state = 0;
  std::uint64_t size = 0;
  std::vector<TkvJournalBlock> blocks;  // in journal order
};

enum class TkvJournalReadResult : std::uint8_t {
  Ok,
  Unreadable,  // the file could not be read (error says why)
  Invalid,     // the content breaks the layout (error says where)
};

// Reads and checks a journal's layout: signature, state 0 or 1 (a file
// shorter than the header, or a header of zeros, is an incomplete journal
// whose making a crash cut short), and for a
// complete journal every record: its signature, a block size of 4 to 64 KB,
// the before/after tag, a zero-terminated name, each before image followed
// by the after image of the same block, and records filling the file
// exactly (a truncated or padded tail is invalid). Reads record headers
// only; images are read by ReadJournalImage.
TkvJournalReadResult ReadJournal(os::TkvFile& journal, TkvJournalContent& content, std::string& error);

// Reads one image of a journal block (true: after image) into image, which
// must hold blockSize bytes. Raises the file layer's server errors.
void ReadJournalImage(os::TkvFile& journal, const TkvJournalBlock& block, bool after, std::span<std::byte> image);

}  // namespace tabulon
