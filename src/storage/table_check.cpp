/*
 * Examines a table's files without writing to them and answers what it finds as lines of text. Run
 * opens the data file, walks its free, data and deleted-slot chains, loads the dictionary, and
 * then checks records, index trees and BLOBs. Two results tie the steps together: an owner for
 * each block, by which a block reached twice or not at all is noticed, and an ordinal for each
 * slot, by which references lead to saved records. The order matters: index checks use the slots
 * and the dictionary, and the scan for unclaimed blocks must follow the walks that claim them.
 */
#include "storage/table_check.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/exceptions.h"
#include "storage/blob_check.h"
#include "storage/btree.h"
#include "storage/data_dictionary.h"
#include "storage/dictionary_stream.h"
#include "storage/field_text.h"
#include "storage/field_type.h"
#include "storage/file_header.h"
#include "storage/key_compare.h"
#include "storage/scramble.h"
#include "storage/table_file.h"

namespace tabulon {

namespace {

// Find drops text beyond this number, and the long loops stop once Full answers true, which bounds
// the work on a badly damaged table. Run adds one closing line of its own, so a caller can receive
// 201 strings.
constexpr std::size_t kMaxFindings = 200;

// The structure a block was found to be part of. None means that no walk has reached it; Header is
// set by OpenFile and Blob by CheckUnclaimed, while the other values come through Claim.
enum class TkvOwner : std::uint8_t { None, Header, Free, Data, IndexHeader, Node, Stream, Blob };

const char* OwnerName(TkvOwner owner) {
  switch (owner) {
    case TkvOwner::None: return "nothing";
    case TkvOwner::Header: return "the file header";
    case TkvOwner::Free: return "the free-block chain";
    case TkvOwner::Data: return "the data-block chain";
    case TkvOwner::IndexHeader: return "the index header";
    case TkvOwner::Node: return "an index tree";
    case TkvOwner::Stream: return "the dictionary stream";
    case TkvOwner::Blob: return "BLOB storage";
  }
  return "?";
}

// Shows four bytes so that damaged ones stay readable in a finding: the bytes 'D', 'E', 0x07, 'D'
// come out as 'DE\x07D'. The caller must have at least four bytes at b.
std::string Signature(const std::byte* b) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const auto c = std::to_integer<unsigned char>(b[i]);
    if (c >= 32 && c < 127) {
      text += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      text += "\\x";
      text += hex[c >> 4];
      text += hex[c & 15];
    }
  }
  return "'" + text + "'";
}

std::string Num(std::uint64_t v) { return std::to_string(v); }

// One opened file and what the checks share about it. It is held through a unique_ptr in files_,
// so that a reference to it, such as f0 in Run, stays good when the vector grows.
struct TkvCheckedFile {
  std::string name;
  std::unique_ptr<TkvFileRecord> record;
  TkvFileHeaderInfo info;
  std::vector<std::byte> header;
  std::uint64_t size = 0;
  // Blocks below the used count that the file really has (a last partial
  // block included, so that reading it reports the short read). Every
  // per-block allocation is sized by this, never by the header's claim.
  std::uint32_t blocksInFile = 0;
  // Indexed by block number and blocksInFile long, so a block beyond the end of the file has no
  // entry.
  std::vector<TkvOwner> owners;
  // Stays false unless ChoosePad recognises a block under the second pad. It matters only for
  // files whose header says they are encrypted.
  bool secondPad = false;
};

// The entries of one index in tree order: refs[k] belongs to the key at keys[k * keyLength]. With
// 10-byte keys, entry 3 has its key in bytes 30 to 39.
struct TkvTreeEntries {
  std::vector<std::byte> keys;
  std::vector<std::uint64_t> refs;
};

class TkvTableChecker {
 public:
  explicit TkvTableChecker(os::TkvFileSystem& fs) : fs_(fs) {}

  // If the data file cannot be opened, that one finding is the whole answer. Later steps run on
  // what the earlier ones could establish: without a dictionary no further file is opened, and the
  // record check needs the dictionary as well as a data chain that was not abandoned.
  std::vector<std::string> Run(const std::string& path) {
    auto file0 = std::make_unique<TkvCheckedFile>();
    if (!OpenFile(*file0, path)) return findings_;
    files_.push_back(std::move(file0));
    TkvCheckedFile& f0 = *files_.front();
    CheckFreeChain(f0);
    CheckDataChain(f0);
    // Has to follow CheckDataChain, whose slot states tell whether a reference in the chain names
    // a deleted slot.
    CheckDeletedChain(f0);
    LoadDictionary(f0);
    if (dictionary_ && dataChainOk_) CheckRecords(f0);
    if (dictionary_) {
      for (std::int32_t f = 1; f < dictionary_->FileCount(); ++f) {
        auto file = std::make_unique<TkvCheckedFile>();
        // Further files lie in the data file's folder and are named by the table name and the
        // extension the dictionary gives: table T with extension X is T.X.
        const std::string name = os::JoinPath(os::FolderOf(f0.record->FullName()),
                                              dictionary_->TableName() + "." + dictionary_->File(f).extension);
        if (!OpenFile(*file, name)) continue;
        CheckFreeChain(*file);
        if (LoadU32(file->header.data() + kHdrFirstDataBlock) != kNoBlock) {
          Find(file->name + ": header names a data block, but only the data file holds records");
        }
        files_.push_back(std::move(file));
      }
    }
    for (std::size_t f = 0; f < files_.size(); ++f) CheckIndexes(*files_[f], static_cast<std::int32_t>(f));
    const std::size_t blobFile =
        dictionary_ ? static_cast<std::size_t>(std::max<std::int32_t>(dictionary_->BlobFileNumber(), 0)) : 0;
    // The leftovers of a file mean something only when its claims are complete, so this loop
    // follows the index checks. The BLOB checker is made just before the scan that hands it blocks
    // through AddBlock.
    for (std::size_t f = 0; f < files_.size(); ++f) {
      TkvCheckedFile& file = *files_[f];
      if (dictionary_ && f == blobFile) {
        blobs_ = std::make_unique<TkvBlobChecker>(file.name, file.header, file.info.blockSize, file.info.blockShift,
                                                  [this](std::string text) { Find(std::move(text)); });
      }
      CheckUnclaimed(file, dictionary_ && f == blobFile);
    }
    // blobs_ is null when, for instance, no dictionary could be loaded, and the BLOB structures
    // then go unchecked.
    if (blobs_ != nullptr && !Full()) CheckBlobs();
    if (findings_.size() >= kMaxFindings) findings_.push_back("more findings not listed");
    return findings_;
  }

  // To be asked after Run, which makes the BLOB checker; without a checker the list is empty.
  std::vector<std::string> Notes() const { return blobs_ != nullptr ? blobs_->Notes() : std::vector<std::string>{}; }

 private:
  // The BLOB structures, then every BLOB number the records hold.
  void CheckBlobs() {
    // The structures are checked first and the numbers held by records named afterwards. The
    // naming needs the saved records, which an abandoned data chain leaves incomplete.
    blobs_->Check();
    if (!dataChainOk_) return;
    TkvCheckedFile& f0 = *files_[0];
    const std::uint32_t recordLength = f0.info.recordLength;
    // o is a slot ordinal. Deleted slots and slots of unknown status keep their place in records_
    // but are passed over, so the record of a live slot is found at o * recordLength.
    for (std::size_t o = 0; o < slotState_.size() && !Full(); ++o) {
      if (slotState_[o] != kSlotStateLive) continue;
      const std::span<const std::byte> record(records_.data() + o * recordLength, recordLength);
      const std::uint64_t ref = ReferenceOf(f0, o);
      for (std::int32_t f = 0; f < dictionary_->FieldCount() && !Full(); ++f) {
        if (!IsBlobType(dictionary_->FieldTypeOf(f)) || dictionary_->IsFieldNull(record, f)) continue;
        std::byte value[8]{};
        dictionary_->GetField(record, f, value);
        // The low 32 bits alone decide whether a BLOB is named, so 0x00000005FFFFFFFF is passed
        // over just as a value of all ones is.
        const std::uint64_t number = LoadU64(value);
        // A number whose low half is -1 names no BLOB.
        if (static_cast<std::uint32_t>(number) == kNoBlock) continue;
        blobs_->NameBlob(number, "record " + Num(ref) + " field " + dictionary_->FieldName(f));
      }
    }
  }

  // Text over the limit is dropped without a sign, so a caller may report without asking Full
  // first.
  void Find(std::string text) {
    if (findings_.size() < kMaxFindings) findings_.push_back(std::move(text));
  }
  bool Full() const { return findings_.size() >= kMaxFindings; }

  // Fills in file and answers whether its checks can go on. Failing to open it, to read its header
  // or to read block 0 ends the matter; a file shorter than its header claims is reported and
  // still checked as far as it reaches.
  bool OpenFile(TkvCheckedFile& file, const std::string& path) {
    file.name = os::NameOf(path);
    file.record = std::make_unique<TkvFileRecord>(path, fs_);
    try {
      file.record->Open(TkvOpenMode::ReadOnly, TkvShareMode::Shared);
    } catch (const std::exception& e) {
      Find(file.name + ": cannot be opened: " + e.what());
      return false;
    }
    try {
      file.info = file.record->ReadHeader();
      file.size = file.record->Size();
    } catch (const std::exception& e) {
      Find(file.name + ": file header unreadable: " + e.what());
      return false;
    }
    // Block 0 is kept just as it was read. Scrambling leaves that block out, so no pad is applied
    // here even when the file is encrypted.
    file.header.resize(file.info.blockSize);
    try {
      file.record->ReadExact(0, file.header);
    } catch (const std::exception& e) {
      Find(file.name + ": block 0 cannot be read whole: " + e.what());
      return false;
    }
    // The product is taken in 64 bits: 2,000,000 blocks of 4096 bytes make 8,192,000,000 bytes,
    // which 32 bits cannot hold.
    const std::uint64_t needed = static_cast<std::uint64_t>(file.info.usedBlocks) * file.info.blockSize;
    if (file.size < needed) {
      Find(file.name + ": file holds " + Num(file.size) + " bytes, but its header counts " +
           Num(file.info.usedBlocks) + " blocks (" + Num(needed) + " bytes)");
    }
    // Rounds up, so that a partial block at the end counts. A file of 10000 bytes with 4096-byte
    // blocks has 3 blocks present; if the header counts 5, blocksInFile becomes 3, and if it
    // counts 2, it becomes 2.
    const std::uint64_t present = (file.size + file.info.blockSize - 1) / file.info.blockSize;
    file.blocksInFile = static_cast<std::uint32_t>(std::min<std::uint64_t>(file.info.usedBlocks, present));
    file.owners.assign(file.blocksInFile, TkvOwner::None);
    file.owners[0] = TkvOwner::Header;
    if (file.info.encrypted) ChoosePad(file);
    return true;
  }

  // Scrambled configuration tables use the second pad; the file does not
  // say which, so a known block decides.
  void ChoosePad(TkvCheckedFile& file) {
    // The index header block is the first choice for the probe and the first data block the
    // second. When the header names neither, there is nothing to test and the first pad stays
    // chosen.
    std::uint32_t probe = LoadU32(file.header.data() + kHdrIndexHeaderBlock);
    if (probe == kNoBlock || probe == 0) probe = LoadU32(file.header.data() + kHdrFirstDataBlock);
    if (probe == kNoBlock || probe == 0 || probe >= file.info.usedBlocks) return;
    std::vector<std::byte> raw(file.info.blockSize);
    try {
      file.record->ReadExact(static_cast<std::uint64_t>(probe) * file.info.blockSize, raw);
    } catch (...) {
      return;
    }
    std::vector<std::byte> plain(raw.size());
    const std::uint64_t offset = static_cast<std::uint64_t>(probe) * file.info.blockSize;
    ScrambleCopy(raw, plain, offset, false);
    // A block carries its own number, so the pad under which block 7 reads back as 7 is taken as
    // the file's pad. If neither pad gives the number, secondPad stays false and the walks report
    // what they then read.
    if (LoadU32(plain.data() + kBlkNumber) == probe) return;
    ScrambleCopy(raw, plain, offset, true);
    if (LoadU32(plain.data() + kBlkNumber) == probe) file.secondPad = true;
  }

  // Reads a block into out in plain form, or reports why it could not; what names the walk that
  // asked. The two range checks give different findings: with 10 blocks counted and 6 in the file,
  // block 12 is outside blocks 1 to 9, while block 8 lies beyond the end of the file.
  bool ReadBlock(TkvCheckedFile& file, std::uint32_t block, std::vector<std::byte>& out, const std::string& what) {
    if (block == 0 || block >= file.info.usedBlocks) {
      Find(file.name + ": " + what + ": block " + Num(block) + " is outside blocks 1 to " +
           Num(file.info.usedBlocks - 1));
      return false;
    }
    if (block >= file.blocksInFile) {
      Find(file.name + ": " + what + ": block " + Num(block) + " lies beyond the end of the file");
      return false;
    }
    out.resize(file.info.blockSize);
    const std::uint64_t offset = static_cast<std::uint64_t>(block) * file.info.blockSize;
    try {
      file.record->ReadExact(offset, out);
    } catch (const std::exception& e) {
      Find(file.name + ": " + what + ": block " + Num(block) + " cannot be read: " + e.what());
      return false;
    }
    // The pad position is derived from the block's offset, so this must be the same offset the
    // block was read from.
    if (file.info.encrypted) ScrambleBlock(out, offset, file.secondPad);
    return true;
  }

  // Marks a block as part of a structure; a block claimed twice is shared
  // by two structures or reached twice through a loop.
  bool Claim(TkvCheckedFile& file, std::uint32_t block, TkvOwner owner, const std::string& what) {
    // The walks call ReadBlock first, which has already reported a number out of range, so nothing
    // is added here.
    if (block >= file.owners.size()) return false;
    TkvOwner& slot = file.owners[block];
    // This is also what ends a loop: a walk stops when Claim answers false, so a chain that runs
    // back into itself ends at the first block it meets again.
    if (slot != TkvOwner::None) {
      Find(file.name + ": " + what + ": block " + Num(block) + " is reached again (already part of " +
           OwnerName(slot) + ")");
      return false;
    }
    slot = owner;
    return true;
  }

  // Walks the free blocks from the header's first one and compares their number with the header's
  // count. A walk that breaks off returns before that comparison, since its count would say
  // nothing.
  void CheckFreeChain(TkvCheckedFile& file) {
    const std::uint32_t count = LoadU32(file.header.data() + kHdrFreeCount);
    std::uint32_t block = LoadU32(file.header.data() + kHdrFirstFree);
    std::uint32_t seen = 0;
    std::vector<std::byte> b;
    while (block != kNoBlock && !Full()) {
      if (!ReadBlock(file, block, b, "free-block chain")) return;
      if (!Claim(file, block, TkvOwner::Free, "free-block chain")) return;
      // Without the signature the link in the block cannot be relied on, so the walk ends here. A
      // wrong block number under a good signature is reported below, and the walk goes on.
      if (!HasSignature(b.data(), kSigFreeBlock)) {
        Find(file.name + ": free-block chain: block " + Num(block) + " has signature " + Signature(b.data()) +
             ", not 'DEAD'");
        return;
      }
      if (LoadU32(b.data() + kBlkNumber) != block) {
        Find(file.name + ": free-block chain: block " + Num(block) + " carries the number " +
             Num(LoadU32(b.data() + kBlkNumber)));
      }
      ++seen;
      block = LoadU32(b.data() + kBlkNext);
    }
    if (seen != count) {
      Find(file.name + ": free-block chain holds " + Num(seen) + " blocks, header counts " + Num(count));
    }
  }

  // Walks the data blocks forwards and then backwards, and fills slotBase_, dataBlocks_,
  // slotState_ and records_ for the later checks. A fault that puts a block's contents in doubt
  // clears dataChainOk_ and ends the method; a wrong back link or a wrong last block gives a
  // finding but leaves the slots usable.
  void CheckDataChain(TkvCheckedFile& file) {
    const std::byte* h = file.header.data();
    const std::uint32_t first = LoadU32(h + kHdrFirstDataBlock);
    const std::uint32_t last = LoadU32(h + kHdrLastDataBlock);
    const std::uint32_t rpb = file.info.recordsPerBlock;
    const std::uint32_t slot = file.info.slotLength;
    std::vector<std::uint32_t> forward;
    std::uint32_t prior = kNoBlock;
    // -1 marks a block without slots of the chain; SlotOrdinal refuses a reference into such a
    // block by it.
    slotBase_.assign(file.blocksInFile, -1);
    std::uint32_t liveCount = 0;
    std::uint32_t deletedCount = 0;
    std::vector<std::byte> b;
    for (std::uint32_t block = first; block != kNoBlock && !Full();) {
      if (!ReadBlock(file, block, b, "data-block chain")) {
        dataChainOk_ = false;
        return;
      }
      if (!Claim(file, block, TkvOwner::Data, "data-block chain")) {
        dataChainOk_ = false;
        return;
      }
      if (!HasSignature(b.data(), kSigDataBlock) || LoadU32(b.data() + kBlkNumber) != block) {
        Find(file.name + ": data-block chain: block " + Num(block) + " is not a data block (signature " +
             Signature(b.data()) + ", number " + Num(LoadU32(b.data() + kBlkNumber)) + ")");
        dataChainOk_ = false;
        return;
      }
      // Slot positions below are worked out from the header's record length and count, so a block
      // that states other values cannot be cut into slots and ends the walk.
      if (LoadU32(b.data() + kDataRecordsPerBlock) != rpb || LoadU32(b.data() + kDataRecordLength) != file.info.recordLength) {
        Find(file.name + ": data block " + Num(block) + " says " + Num(LoadU32(b.data() + kDataRecordsPerBlock)) +
             " records of " + Num(LoadU32(b.data() + kDataRecordLength)) + " bytes; the header says " + Num(rpb) +
             " of " + Num(file.info.recordLength));
        dataChainOk_ = false;
        return;
      }
      // prior starts as kNoBlock, so the first block of the chain has to link back to none.
      if (LoadU32(b.data() + kDataPriorBlock) != prior) {
        Find(file.name + ": data block " + Num(block) + " links back to " + Num(LoadU32(b.data() + kDataPriorBlock)) +
             " instead of " + (prior == kNoBlock ? std::string("none") : Num(prior)));
      }
      // The block's slots get the next ordinals; its records are kept for
      // the record and index checks.
      slotBase_[block] = static_cast<std::int64_t>(slotState_.size());
      // Each slot takes an ordinal, whatever its status, so an ordinal divided by rpb gives the
      // position in dataBlocks_. With 40 records per block, the third block of the chain gets
      // ordinals 80 to 119.
      slotState_.resize(slotState_.size() + rpb, kSlotStateNone);
      records_.resize(records_.size() + static_cast<std::size_t>(rpb) * file.info.recordLength);
      for (std::uint32_t k = 0; k < rpb; ++k) {
        // With slots of 101 bytes, slot 2 starts 202 bytes after kDataSlots. ref is the same place
        // counted from the start of the file, the form in which the indexes and the deleted-slot
        // chain name it.
        const std::byte* s = b.data() + kDataSlots + static_cast<std::size_t>(k) * slot;
        const std::uint64_t ref = (static_cast<std::uint64_t>(block) << file.info.blockShift) + kDataSlots +
                                  static_cast<std::uint64_t>(k) * slot;
        const std::size_t ordinal = static_cast<std::size_t>(slotBase_[block]) + k;
        if (s[0] == kSlotInUse) {
          ++liveCount;
          slotState_[ordinal] = kSlotStateLive;
          std::memcpy(records_.data() + ordinal * file.info.recordLength, s + 1, file.info.recordLength);
        } else if (s[0] == kSlotDeleted) {
          ++deletedCount;
          slotState_[ordinal] = kSlotStateDeleted;
          // Byte 0 of a deleted slot is its status and bytes 1 to 8 hold the link to the next
          // deleted slot, so the zeros are expected from byte 9 on.
          if (std::any_of(s + 9, s + slot, [](std::byte c) { return c != std::byte{0}; })) {
            Find(file.name + ": deleted slot " + Num(ref) + " holds bytes other than zero after its link");
          }
        } else {
          Find(file.name + ": slot " + Num(ref) + " has status " + Num(std::to_integer<unsigned>(s[0])) +
               ", neither in use (0) nor deleted (255)");
        }
      }
      forward.push_back(block);
      dataBlocks_.push_back(block);
      prior = block;
      block = LoadU32(b.data() + kDataNextBlock);
    }
    // prior is now the last block reached, or kNoBlock when the chain is empty, so an empty table
    // needs a header that names neither a first nor a last block.
    if (prior != last) {
      Find(file.name + ": data-block chain ends at " + (prior == kNoBlock ? std::string("none") : Num(prior)) +
           ", header's last data block is " + (last == kNoBlock ? std::string("none") : Num(last)));
    }
    // Backwards from the last block the same blocks must come in reverse.
    std::size_t index = forward.size();
    for (std::uint32_t block = last; block != kNoBlock && !Full();) {
      // index counts the forward blocks not yet matched. If the forward walk gave 4, 9, 2, this
      // one must meet 2, 9, 4. Testing before reading also bounds the walk, because index falls
      // with every step and a chain that loops ends in a mismatch.
      if (index == 0 || forward[index - 1] != block) {
        Find(file.name + ": walking back from the last data block reaches " + Num(block) +
             ", which the forward walk did not have there");
        break;
      }
      --index;
      if (!ReadBlock(file, block, b, "data-block chain backwards")) break;
      block = LoadU32(b.data() + kDataPriorBlock);
    }
    if (index != 0 && !Full()) Find(file.name + ": walking back from the last data block misses " + Num(index) + " blocks");
    const std::uint32_t records = LoadU32(h + kHdrRecordCount);
    const std::uint32_t deleted = LoadU32(h + kHdrDeletedCount);
    // The header's counters are compared with what the slots themselves say. Slots of unknown
    // status are in neither count.
    if (liveCount != records) {
      Find(file.name + ": data blocks hold " + Num(liveCount) + " records, header counts " + Num(records));
    }
    if (deletedCount != deleted) {
      Find(file.name + ": data blocks hold " + Num(deletedCount) + " deleted slots, header counts " + Num(deleted));
    }
  }

  // Follows the chain of reusable slots for as many steps as the header counts, not up to an end
  // mark, and judges each entry by the slot states that CheckDataChain collected.
  void CheckDeletedChain(TkvCheckedFile& file) {
    if (!dataChainOk_) return;
    const std::uint32_t count = LoadU32(file.header.data() + kHdrDeletedCount);
    std::uint64_t ref = LoadU64(file.header.data() + kHdrFirstDeleted);
    std::unordered_set<std::uint64_t> seen;
    std::vector<std::byte> b;
    for (std::uint32_t n = 0; n < count && !Full(); ++n) {
      // A reference that is not a slot of the chain's blocks answers kSlotStateNone. Past this
      // test ref therefore leads to a known data block and a slot boundary, on which the link read
      // below depends.
      const std::uint8_t state = SlotState(file, ref);
      if (state != kSlotStateDeleted) {
        Find(file.name + ": deleted-slot chain: entry " + Num(n) + " is " +
             (state == kSlotStateLive ? "the live record " : "not a slot of a data block: ") + Num(ref));
        return;
      }
      // A chain that loops would still satisfy the count, so repeated references have to be caught
      // by themselves.
      if (!seen.insert(ref).second) {
        Find(file.name + ": deleted-slot chain loops back to " + Num(ref));
        return;
      }
      const auto block = static_cast<std::uint32_t>(ref >> file.info.blockShift);
      if (!ReadBlock(file, block, b, "deleted-slot chain")) return;
      // The link follows the status byte. With 4096-byte blocks, ref 12522 is offset 234 in block
      // 3, and its link is read from offset 235 on.
      ref = LoadU64(b.data() + (ref & (file.info.blockSize - 1)) + 1);
    }
    // After count steps ref should be the end mark, of which the low 32 bits are compared. When
    // the count is 0, the header's first link is not judged.
    if (count > 0 && static_cast<std::uint32_t>(ref) != kNoBlock && seen.size() == count) {
      Find(file.name + ": deleted-slot chain goes on past the " + Num(count) + " slots the header counts");
    }
  }

  // Gathers the dictionary's bytes from its chain of blocks, or reports the fault and answers
  // nothing. The length is taken from the first block; later blocks prove that they belong by
  // carrying the number of that first block.
  std::optional<std::vector<std::byte>> ReadStream(TkvCheckedFile& file, std::uint32_t first) {
    std::vector<std::byte> data;
    std::vector<std::byte> b;
    std::uint64_t remaining = 0;
    const std::uint32_t payload = file.info.blockSize - static_cast<std::uint32_t>(kStrData);
    for (std::uint32_t block = first;;) {
      if (!ReadBlock(file, block, b, "dictionary stream")) return std::nullopt;
      if (!Claim(file, block, TkvOwner::Stream, "dictionary stream")) return std::nullopt;
      if (!HasSignature(b.data(), kSigStreamBlock) || LoadU32(b.data() + kBlkNumber) != block ||
          LoadU32(b.data() + kStrFirst) != first) {
        Find(file.name + ": dictionary stream: block " + Num(block) + " is not a block of the stream");
        return std::nullopt;
      }
      if (block == first) {
        remaining = LoadU32(b.data() + kStrLength);
        // A stream cannot be longer than the payload of the blocks present: with 6 blocks of 4000
        // payload bytes, a claim above 24000 is refused before any of it is gathered.
        if (remaining > static_cast<std::uint64_t>(file.blocksInFile) * payload) {
          Find(file.name + ": dictionary stream claims " + Num(remaining) + " bytes, more than the file holds");
          return std::nullopt;
        }
      }
      // With 4000 payload bytes per block, a stream of 9000 bytes is taken as 4000, 4000 and 1000.
      // The link must be none at the block where remaining reaches 0 and must name a block before
      // that.
      const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, payload));
      data.insert(data.end(), b.begin() + kStrData, b.begin() + kStrData + piece);
      remaining -= piece;
      const std::uint32_t next = LoadU32(b.data() + kStrNext);
      if (remaining == 0) {
        if (next != kNoBlock) Find(file.name + ": dictionary stream goes on past its length at block " + Num(block));
        return data;
      }
      if (next == kNoBlock) {
        Find(file.name + ": dictionary stream ends with " + Num(remaining) + " bytes unread");
        return std::nullopt;
      }
      block = next;
    }
  }

  // Leaves dictionary_ empty unless the stream loads and its record length fits the header. The
  // later steps test dictionary_ and then do without the checks that need it.
  void LoadDictionary(TkvCheckedFile& file) {
    const std::uint32_t first = LoadU32(file.header.data() + kHdrDictionaryStream);
    if (first == 0) {
      Find(file.name + ": no dictionary stream");
      return;
    }
    auto stream = ReadStream(file, first);
    if (!stream) return;
    // The table name is the file name up to its last dot; Run builds the names of the other files
    // from it.
    std::string table = os::NameOf(file.record->FullName());
    table = table.substr(0, table.rfind('.'));
    TkvDataDictionary dictionary;
    dictionary.SetTableName(table);
    try {
      // The qualified name is needed because this method has the same name and would hide the
      // function.
      tabulon::LoadDictionary(dictionary, *stream);
    } catch (const std::exception& e) {
      Find(file.name + ": dictionary does not load: " + e.what());
      return;
    }
    // With another record length the field offsets could not be applied to the stored records, so
    // the dictionary is given up. Differing field and index counts below are reported, but the
    // dictionary is still used.
    if (static_cast<std::uint32_t>(dictionary.RecordLength()) != file.info.recordLength) {
      Find(file.name + ": dictionary's record length " + Num(static_cast<std::uint64_t>(dictionary.RecordLength())) +
           " differs from the header's " + Num(file.info.recordLength));
      return;
    }
    if (LoadU32(file.header.data() + kHdrFieldCount) != static_cast<std::uint32_t>(dictionary.FieldCount())) {
      Find(file.name + ": header counts " + Num(LoadU32(file.header.data() + kHdrFieldCount)) +
           " fields, the dictionary " + Num(static_cast<std::uint64_t>(dictionary.FieldCount())));
    }
    if (LoadU32(file.header.data() + kHdrIndexCount) != static_cast<std::uint32_t>(dictionary.IndexCount())) {
      Find(file.name + ": header counts " + Num(LoadU32(file.header.data() + kHdrIndexCount)) +
           " indexes, the dictionary " + Num(static_cast<std::uint64_t>(dictionary.IndexCount())));
    }
    dictionary_ = std::move(dictionary);
    for (std::int32_t i = 0; i < dictionary_->IndexCount(); ++i) {
      try {
        // compares_ gets one element per index, so position i is index i, and a null keeps the
        // place where there is no compare data. Compare then falls back to plain bytes, except for
        // index 0, which it orders as references.
        compares_.push_back(i == 0 || dictionary_->IndexIsUserDefined(i)
                                ? nullptr
                                : std::make_unique<TkvCompareData>(*dictionary_, i));
      } catch (const std::exception& e) {
        Find(file.name + ": index " + Num(static_cast<std::uint64_t>(i)) + " cannot be compared: " + e.what());
        compares_.push_back(nullptr);
      }
    }
  }

  // Checks a file's index header block and then the trees it declares. The dictionary tells which
  // indexes belong in the file; without one, index 0 is expected in the data file and the rest is
  // taken from the header block.
  void CheckIndexes(TkvCheckedFile& file, std::int32_t fileNumber) {
    const std::uint32_t block = LoadU32(file.header.data() + kHdrIndexHeaderBlock);
    std::vector<std::int32_t> expected;
    if (dictionary_) {
      for (std::int32_t i = 0; i < dictionary_->IndexCount(); ++i) {
        if (dictionary_->Index(i).fileNumber == fileNumber) expected.push_back(i);
      }
    } else if (fileNumber == 0) {
      expected.push_back(0);
    }
    if (block == kNoBlock) {
      if (!expected.empty()) Find(file.name + ": holds indexes but has no index header block");
      return;
    }
    std::vector<std::byte> ih;
    if (!ReadBlock(file, block, ih, "index header")) return;
    if (!Claim(file, block, TkvOwner::IndexHeader, "index header")) return;
    // Index headers and tree nodes share one signature, so the kind byte has to tell them apart.
    if (!HasSignature(ih.data(), kSigIndexBlock) || LoadU32(ih.data() + kBlkNumber) != block ||
        std::to_integer<int>(ih[kIdxKind]) != kIdxKindHeader) {
      Find(file.name + ": block " + Num(block) + " is not an index header (signature " + Signature(ih.data()) + ")");
      return;
    }
    for (std::uint32_t i = 0; i < kIndexSlots && !Full(); ++i) {
      const bool inDictionary = std::find(expected.begin(), expected.end(), static_cast<std::int32_t>(i)) != expected.end();
      // The header block holds parallel arrays with one element per index slot. For index 3, the
      // key length is at kIhKeyLengths + 6 and the root at kIhRoots + 12.
      const std::uint16_t keyLength = LoadU16(ih.data() + kIhKeyLengths + 2 * i);
      // A key length of 0 marks a slot that is not in use, whose root must be none. An index that
      // the dictionary places in this file goes on to CheckTree even then, where the length of 0
      // is reported.
      if (keyLength == 0 && !inDictionary) {
        if (LoadU32(ih.data() + kIhRoots + 4 * i) != kNoBlock) {
          Find(file.name + ": index " + Num(i) + " is not declared but has a root");
        }
        continue;
      }
      if (dictionary_ && !inDictionary) {
        Find(file.name + ": index " + Num(i) + " is declared in the file but not in the dictionary");
      }
      CheckTree(file, ih, i);
    }
  }

  // Chooses the order for two keys: by number for references, through CompareKeys where the index
  // has compare data, and otherwise by bytes. A negative answer means that a comes first.
  int Compare(std::uint32_t index, bool references, const std::byte* a, const std::byte* b, std::uint32_t length) {
    if (references) {
      const std::uint64_t x = LoadU64(a);
      const std::uint64_t y = LoadU64(b);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (dictionary_ && index < compares_.size() && compares_[index] != nullptr) {
      return CompareKeys(a, b, *compares_[index]);
    }
    const int c = std::memcmp(a, b, length);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }

  // What Visit carries through one tree: the expected key form and capacities go in, and the node
  // count and the entries come out. Once broken is set the recursion unwinds, and CheckTree draws
  // no conclusion from the partial result.
  struct TreeWalk {
    TkvCheckedFile* file = nullptr;
    std::uint32_t index = 0;
    std::uint32_t keyLength = 0;
    bool references = false;
    std::uint32_t leafCapacity = 0;
    std::uint32_t innerCapacity = 0;
    std::uint32_t nodes = 0;
    TkvTreeEntries entries;
    bool broken = false;
  };

  // Checks one node, then visits its children and appends the entries in tree order. An
  // expectedLevel of 0 accepts any level and is used for the root. Children are asked for level -
  // 1, which cannot be 0, since an inner node has passed the test for level 2 or more.
  void Visit(TreeWalk& walk, std::uint32_t block, std::uint32_t expectedLevel, int depth) {
    TkvCheckedFile& file = *walk.file;
    const std::string what = "index " + Num(walk.index);
    if (Full() || walk.broken) return;
    if (depth > kMaxTreeDepth) {
      Find(file.name + ": " + what + ": tree deeper than " + Num(kMaxTreeDepth) + " levels");
      walk.broken = true;
      return;
    }
    std::vector<std::byte> b;
    if (!ReadBlock(file, block, b, what) || !Claim(file, block, TkvOwner::Node, what)) {
      walk.broken = true;
      return;
    }
    const std::byte* p = b.data();
    const auto leaf = std::to_integer<std::uint32_t>(p[kNdLeaf]);
    const auto level = std::to_integer<std::uint32_t>(p[kNdLevel]);
    const std::uint32_t capacity = leaf == 1 ? walk.leafCapacity : walk.innerCapacity;
    const std::uint32_t count = LoadU32(p + kNdCount);
    // The first test that fails supplies the text. They must all pass before the node is used,
    // because count and capacity decide how far the code below reaches into the block.
    std::string fault;
    if (!HasSignature(p, kSigIndexBlock) || LoadU32(p + kBlkNumber) != block) {
      fault = "is not an index block (signature " + Signature(p) + ", number " + Num(LoadU32(p + kBlkNumber)) + ")";
    } else if (std::to_integer<int>(p[kIdxKind]) != kIdxKindNode) {
      fault = "is not a node (kind " + Num(std::to_integer<unsigned>(p[kIdxKind])) + ")";
    } else if (leaf > 1 || level < 1 || (leaf == 1) != (level == 1)) {
      // Level 1 and the leaf flag go together: a leaf at level 2 fails here, and so does an inner
      // node at level 1.
      fault = "has leaf flag " + Num(leaf) + " at level " + Num(level);
    } else if (expectedLevel != 0 && level != expectedLevel) {
      fault = "is at level " + Num(level) + " below a node of level " + Num(expectedLevel + 1);
    } else if (std::to_integer<unsigned>(p[kNdRefsOnly]) != (walk.references ? 1u : 0u) ||
               LoadU16(p + kNdKeyLength) != walk.keyLength) {
      fault = "has key length " + Num(LoadU16(p + kNdKeyLength)) + ", the index " + Num(walk.keyLength);
    } else if (LoadU32(p + kNdCapacity) != capacity) {
      fault = "has capacity " + Num(LoadU32(p + kNdCapacity)) + ", expected " + Num(capacity);
    } else if (count > capacity) {
      fault = "holds " + Num(count) + " keys, more than its capacity " + Num(capacity);
    }
    if (!fault.empty()) {
      Find(file.name + ": " + what + ": node " + Num(block) + " " + fault);
      walk.broken = true;
      return;
    }
    // The root is exempt from the half-full rule. The division drops the remainder, so a capacity
    // of 11 asks for at least 5 keys. The contents of a node below that are still readable, so the
    // walk goes on.
    if (depth > 0 && count < capacity / 2) {
      Find(file.name + ": " + what + ": node " + Num(block) + " holds " + Num(count) + " keys, under half of " +
           Num(capacity));
    }
    // An inner root without a key would have a single child and separate nothing. A root that is
    // an empty leaf passes.
    if (depth == 0 && leaf != 1 && count == 0) {
      Find(file.name + ": " + what + ": inner root " + Num(block) + " holds no key");
    }
    ++walk.nodes;
    // An inner node has 4 bytes of child numbers per key of capacity ahead of its references. With
    // capacity 10, the references start at kNdArrays in a leaf and at kNdArrays + 40 in an inner
    // node, and the keys follow 80 bytes later. The arrays are spaced by capacity, not by count.
    const std::size_t refs = leaf == 1 ? kNdArrays : kNdArrays + 4 * static_cast<std::size_t>(capacity);
    // In an index of references the key is the reference itself, so one array serves as both.
    const std::size_t keys = walk.references ? refs : refs + 8 * static_cast<std::size_t>(capacity);
    // Copies an entry out of the node, because b is gone when this call of Visit returns and the
    // comparisons come after the whole walk.
    const auto append = [&](std::uint32_t e) {
      walk.entries.refs.push_back(LoadU64(p + refs + 8 * static_cast<std::size_t>(e)));
      const std::byte* k = p + keys + static_cast<std::size_t>(walk.keyLength) * e;
      walk.entries.keys.insert(walk.entries.keys.end(), k, k + walk.keyLength);
    };
    if (leaf == 1) {
      for (std::uint32_t e = 0; e < count; ++e) append(e);
      return;
    }
    // A node with count keys has count + 1 children.
    std::vector<std::uint32_t> children(count + 1);
    for (std::uint32_t c = 0; c <= count; ++c) children[c] = LoadU32(p + kNdChild0 + 4 * static_cast<std::size_t>(c));
    // Inner nodes hold entries of their own, so the order is child, entry, child: with 2 keys it
    // is child 0, entry 0, child 1, entry 1, child 2. Any other order would make the comparison of
    // neighbours in CheckTree meaningless.
    for (std::uint32_t c = 0; c <= count; ++c) {
      Visit(walk, children[c], level - 1, depth + 1);
      if (walk.broken) return;
      if (c < count) append(c);
    }
  }

  // Checks an index in stages: its declaration, the nodes, the counts, the order of the keys, and
  // last the match between entries and live records. A stage that leaves nothing to compare with
  // ends the method.
  void CheckTree(TkvCheckedFile& file, const std::vector<std::byte>& ih, std::uint32_t index) {
    const std::string what = file.name + ": index " + Num(index);
    const std::uint32_t keyLength = LoadU16(ih.data() + kIhKeyLengths + 2 * index);
    const auto flags = std::to_integer<std::uint8_t>(ih[kIhFlags + index]);
    const bool references = (flags & kIndexFlagReferences) != 0;
    // The duplicates flag is ignored for an index of references, in which no key may occur twice.
    const bool duplicates = !references && (flags & kIndexFlagDuplicates) != 0;
    const std::uint32_t keyCount = LoadU32(ih.data() + kIhKeyCounts + 4 * index);
    const std::uint32_t root = LoadU32(ih.data() + kIhRoots + 4 * index);
    const std::uint32_t nodeCount = LoadU32(ih.data() + kIhNodeCounts + 4 * index);
    // The length is settled before the capacities are computed from it. A reference is 8 bytes
    // long, so an index of references can have no other key length.
    if (keyLength == 0 || keyLength > kIndexMaxKeyLength || (references && keyLength != 8)) {
      Find(what + ": key length " + Num(keyLength) + " is not possible");
      return;
    }
    // Index 0 must be the index of references and no other may be one. A mismatch ends the check,
    // since the layout of the nodes depends on it.
    if (references != (index == 0)) {
      Find(what + ": flags " + Num(flags) + (index == 0 ? " do not mark references" : " mark references"));
      return;
    }
    // Turns true when key length and duplicates agree with the dictionary. For indexes above 0,
    // the order of the keys and the keys rebuilt from the records are judged only then.
    bool dictionaryKeys = false;
    if (dictionary_ && index > 0 && static_cast<std::int32_t>(index) < dictionary_->IndexCount()) {
      const TkvIndexDesc& desc = dictionary_->Index(static_cast<std::int32_t>(index));
      if (static_cast<std::uint32_t>(desc.keyLength) != keyLength || desc.allowDuplicates != duplicates) {
        Find(what + ": declared with key length " + Num(keyLength) + (duplicates ? " and" : " and no") +
             " duplicates, the dictionary says " + Num(static_cast<std::uint64_t>(desc.keyLength)) +
             (desc.allowDuplicates ? " and" : " and no") + " duplicates");
      } else {
        dictionaryKeys = true;
      }
    }
    TreeWalk walk;
    walk.file = &file;
    walk.index = index;
    walk.keyLength = keyLength;
    walk.references = references;
    // The capacities come from the block size and the key form, not from the tree, so that Visit
    // has something to hold the capacity stated in each node against.
    walk.leafCapacity = TkvBTree::LeafCapacity(file.info.blockSize, keyLength, references);
    walk.innerCapacity = TkvBTree::InnerCapacity(file.info.blockSize, keyLength, references);
    // An index without a root is empty: the walk is left out, and totals of 0 are compared with
    // the counts in the index header.
    if (root != kNoBlock) Visit(walk, root, 0, 0);
    if (walk.broken || Full()) return;
    const std::size_t n = walk.entries.refs.size();
    if (n != keyCount) Find(what + ": tree holds " + Num(n) + " keys, index header counts " + Num(keyCount));
    if (walk.nodes != nodeCount) {
      Find(what + ": tree has " + Num(walk.nodes) + " nodes, index header counts " + Num(nodeCount));
    }
    // Without the dictionary the order of keys cannot be judged: most
    // indexes compare by collation or in descending order, not by bytes.
    const bool compared = index == 0 || dictionaryKeys;
    // After five faults the rest of this tree's order is left unreported, so that one disordered
    // index does not use up the findings.
    int orderFaults = 0;
    for (std::size_t k = 1; k < n && compared && orderFaults < 5; ++k) {
      const std::byte* a = walk.entries.keys.data() + (k - 1) * keyLength;
      const std::byte* b = walk.entries.keys.data() + k * keyLength;
      int c = Compare(index, references, a, b, keyLength);
      // Equal keys are in order when their references rise: 532 before 1044 passes, the reverse
      // does not. Where duplicates are not allowed, c stays 0 and the equality itself is the
      // fault.
      if (c == 0 && duplicates) {
        c = walk.entries.refs[k - 1] < walk.entries.refs[k] ? -1 : (walk.entries.refs[k - 1] > walk.entries.refs[k] ? 1 : 0);
      }
      if (c >= 0) {
        Find(what + ": entry " + Num(k) + " (reference " + Num(walk.entries.refs[k]) + ") is " +
             (c == 0 ? "equal to" : "before") + " the entry before it (reference " + Num(walk.entries.refs[k - 1]) +
             ")");
        ++orderFaults;
      }
    }
    // Only indexes of the data file's records can be matched with them.
    if (!dataChainOk_) return;
    // The entry that points at each live slot (kNoEntry: none).
    constexpr std::uint32_t kNoEntry = 0xFFFF'FFFFu;
    std::vector<std::uint32_t> entryOf(slotState_.size(), kNoEntry);
    TkvCheckedFile& data = *files_.front();
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t ref = walk.entries.refs[k];
      const std::int64_t ordinal = SlotOrdinal(data, ref);
      // A reference to a deleted slot is refused here as well as one that names no slot. Both
      // tests are needed, since an ordinal of -1 must not reach slotState_.
      if (ordinal < 0 || slotState_[static_cast<std::size_t>(ordinal)] != kSlotStateLive) {
        Find(what + ": reference " + Num(ref) + " is not a live record");
        if (Full()) return;
        continue;
      }
      // The first entry for a record keeps the place; a second one is reported and does not
      // replace it.
      std::uint32_t& entry = entryOf[static_cast<std::size_t>(ordinal)];
      if (entry != kNoEntry) {
        Find(what + ": reference " + Num(ref) + " appears twice");
        if (Full()) return;
        continue;
      }
      entry = static_cast<std::uint32_t>(k);
    }
    if (index == 0) {
      // The loop above went from entries to records; this one goes from records to entries.
      // Together they show that index 0 holds each live record once.
      for (std::size_t o = 0; o < slotState_.size(); ++o) {
        if (slotState_[o] != kSlotStateLive || entryOf[o] != kNoEntry) continue;
        Find(what + ": live record " + Num(ReferenceOf(data, o)) + " is missing from index 0");
        if (Full()) return;
      }
      return;
    }
    if (!dictionaryKeys) return;
    std::vector<std::byte> key(keyLength);
    const std::uint32_t recordLength = data.info.recordLength;
    // Builds the key of each live record anew and holds it against the entry that points at the
    // record. A record for which no key is built must have no entry, and any other must have one
    // with the same bytes.
    for (std::size_t o = 0; o < slotState_.size(); ++o) {
      if (slotState_[o] != kSlotStateLive) continue;
      const std::span<const std::byte> record(records_.data() + o * recordLength, recordLength);
      std::int32_t built = 0;
      try {
        built = BuildKey(*dictionary_, record, static_cast<std::int32_t>(index), key);
      } catch (const std::exception& e) {
        Find(what + ": key of record " + Num(ReferenceOf(data, o)) + " cannot be built: " + e.what());
        if (Full()) return;
        continue;
      }
      // Position of the record's entry, or kNoEntry. It leads to the stored key, which is compared
      // byte for byte and not through Compare, so a difference that the index order would ignore
      // is still found.
      const std::uint32_t entry = entryOf[o];
      if (built == kNoKeyBuilt) {
        if (entry != kNoEntry) Find(what + ": record " + Num(ReferenceOf(data, o)) + " has no key but the index holds one");
        if (Full()) return;
        continue;
      }
      if (entry == kNoEntry) {
        Find(what + ": record " + Num(ReferenceOf(data, o)) + " is missing from the index");
      } else if (std::memcmp(walk.entries.keys.data() + static_cast<std::size_t>(entry) * keyLength, key.data(),
                             keyLength) != 0) {
        Find(what + ": key held for record " + Num(ReferenceOf(data, o)) +
             " differs from the key built from the record");
      }
      if (Full()) return;
    }
  }

  // Every live record against the dictionary: a required field that is
  // null, a value its type cannot hold (the checks printing it makes), and
  // an auto-increment value above the table's counter, which a later
  // insert would hand out again.
  void CheckRecords(TkvCheckedFile& file) {
    const TkvDataDictionary& d = *dictionary_;
    const std::uint32_t recordLength = file.info.recordLength;
    // Negative when the table has no auto-increment field, and the test at the end of the loop is
    // then left out.
    const std::int32_t autoInc = d.AutoIncField();
    const std::uint32_t counter = LoadU32(file.header.data() + kHdrLastAutoInc);
    // Fields whose stored bytes can be wrong; numbers and bytes never are.
    std::vector<std::int32_t> checked;
    std::vector<std::int32_t> required;
    for (const TkvFieldDesc& field : d.Fields()) {
      if (field.required) required.push_back(field.number);
      switch (field.type) {
        case kvtBoolean: case kvtWideChar: case kvtStDate: case kvtStTime: case kvtDateTime: case kvtShortString:
        case kvtShortAnsiStr: case kvtNullString: case kvtNullAnsiStr: case kvtWideString:
          checked.push_back(field.number);
          break;
        default: break;
      }
    }
    for (std::size_t o = 0; o < slotState_.size() && !Full(); ++o) {
      if (slotState_[o] != kSlotStateLive) continue;
      const std::span<const std::byte> record(records_.data() + o * recordLength, recordLength);
      // A function and not a string, so that the text is put together only for a record that has
      // something to report.
      const auto at = [&] { return file.name + ": record " + Num(ReferenceOf(file, o)) + ": "; };
      for (const std::int32_t f : required) {
        if (d.IsFieldNull(record, f)) {
          Find(at() + "the required field \"" + d.Field(f).name + "\" is null");
        }
      }
      for (const std::int32_t f : checked) {
        // Null fields are the business of the loop above; the bytes stored in them are not judged.
        if (d.IsFieldNull(record, f)) continue;
        if (const TkvFieldTextStatus value = CheckStoredValue(d.Field(f), record); !value) Find(at() + value.error);
      }
      if (autoInc >= 0 && !d.IsFieldNull(record, autoInc)) {
        const std::uint32_t v = LoadU32(record.data() + d.Field(autoInc).offset);
        // NextAutoIncrement gives the counter + 1. With a counter of 9 and a stored value of 12,
        // the third draw would give 12 again. A value equal to the counter is as it should be.
        if (v > counter) {
          Find(at() + "its auto-increment value " + Num(v) + " is above the table's counter " + Num(counter) +
               ", which would hand it out again");
        }
      }
    }
  }

  // The ordinal of the slot ref names among the data blocks' slots, or -1
  // when ref is not a slot of a data block of the chain.
  std::int64_t SlotOrdinal(const TkvCheckedFile& file, std::uint64_t ref) const {
    // With 4096-byte blocks, 101-byte slots and kDataSlots 32, ref 12522 is block 3 and offset
    // 234, and (234 - 32) / 101 makes it slot 2. If the block's first ordinal is 80, the answer is
    // 82.
    const std::uint64_t block = ref >> file.info.blockShift;
    const std::uint64_t within = ref & (file.info.blockSize - 1);
    if (block >= slotBase_.size() || slotBase_[block] < 0 || within < kDataSlots ||
        (within - kDataSlots) % file.info.slotLength != 0) {
      return -1;
    }
    const std::uint64_t k = (within - kDataSlots) / file.info.slotLength;
    // The unused bytes at the end of a block can pass the boundary test: with 40 slots of 101
    // bytes from offset 32, offset 4072 gives k = 40, one past the last slot.
    if (k >= file.info.recordsPerBlock) return -1;
    return slotBase_[block] + static_cast<std::int64_t>(k);
  }
  // kSlotStateNone stands both for a reference that names no slot and for a slot whose status byte
  // is unknown.
  std::uint8_t SlotState(const TkvCheckedFile& file, std::uint64_t ref) const {
    const std::int64_t ordinal = SlotOrdinal(file, ref);
    return ordinal < 0 ? kSlotStateNone : slotState_[static_cast<std::size_t>(ordinal)];
  }
  // The reference of the slot with this ordinal.
  std::uint64_t ReferenceOf(const TkvCheckedFile& file, std::size_t ordinal) const {
    // The reverse of SlotOrdinal, for an ordinal below slotState_.size(). With 40 slots per block,
    // ordinal 82 is slot 2 of the third block in the chain; if that is block 3, the reference is
    // 12288 + 32 + 202 = 12522.
    const std::uint32_t rpb = file.info.recordsPerBlock;
    const std::uint32_t block = dataBlocks_[ordinal / rpb];
    return (static_cast<std::uint64_t>(block) << file.info.blockShift) + kDataSlots +
           static_cast<std::uint64_t>(ordinal % rpb) * file.info.slotLength;
  }

  // Looks at the blocks that no walk has claimed. BLOB blocks are known by signature and number
  // and go to blobs_ when holdsBlobs is true, which requires that Run has made the checker. What
  // remains is reported as belonging to nothing.
  void CheckUnclaimed(TkvCheckedFile& file, bool holdsBlobs) {
    std::vector<std::byte> b;
    int reported = 0;
    for (std::uint32_t block = 1; block < file.owners.size() && !Full(); ++block) {
      if (file.owners[block] != TkvOwner::None) continue;
      if (!ReadBlock(file, block, b, "block scan")) continue;
      if (HasSignature(b.data(), kSigBlobBlock) && LoadU32(b.data() + kBlkNumber) == block) {
        file.owners[block] = TkvOwner::Blob;
        if (holdsBlobs) {
          blobs_->AddBlock(block, b);
        } else if (dictionary_) {
          Find(file.name + ": block " + Num(block) + " is a BLOB block, but the table keeps its BLOBs in another file");
        }
        continue;
      }
      // Ten blocks are listed one by one and the others summed up: 14 stray blocks give ten lines
      // and one that says 4 more.
      if (++reported <= 10) {
        Find(file.name + ": block " + Num(block) + " (signature " + Signature(b.data()) +
             ") belongs to no structure");
      }
    }
    if (reported > 10) Find(file.name + ": " + Num(reported - 10) + " more blocks belong to no structure");
  }

  // A reference, so the file system must outlive the checker.
  os::TkvFileSystem& fs_;
  std::vector<std::string> findings_;
  std::vector<std::unique_ptr<TkvCheckedFile>> files_;
  // The data blocks' slots in chain order, rpb per block: their state and,
  // for live ones, the record (recordLength bytes per slot).
  static constexpr std::uint8_t kSlotStateNone = 0;
  static constexpr std::uint8_t kSlotStateLive = 1;
  static constexpr std::uint8_t kSlotStateDeleted = 2;
  std::vector<std::int64_t> slotBase_;      // per block of the data file: its first ordinal, -1 if none
  std::vector<std::uint32_t> dataBlocks_;   // the data blocks in chain order
  // One state per slot ordinal; records_ runs in step with it, and its bytes mean something only
  // where the state is live.
  std::vector<std::uint8_t> slotState_;
  std::vector<std::byte> records_;
  // Cleared when the forward walk of the data chain is abandoned. The slot tables are then
  // incomplete, and the checks that match records with them are left out so that they do not
  // report false gaps.
  bool dataChainOk_ = true;
  // Empty until LoadDictionary accepts a dictionary, and the test for that is what turns the
  // dictionary checks on.
  std::optional<TkvDataDictionary> dictionary_;
  std::vector<std::unique_ptr<TkvCompareData>> compares_;
  std::unique_ptr<TkvBlobChecker> blobs_;
};

}  // namespace

// The findings alone, for callers that do not need the notes.
std::vector<std::string> CheckTable(const std::string& path, os::TkvFileSystem& fileSystem) {
  return CheckTableReport(path, fileSystem).findings;
}

// A table without faults gives an empty list of findings; the notes come from the BLOB checker.
TkvCheckReport CheckTableReport(const std::string& path, os::TkvFileSystem& fileSystem) {
  TkvTableChecker checker(fileSystem);
  TkvCheckReport report;
  try {
    report.findings = checker.Run(path);
    report.notes = checker.Notes();
  } catch (const std::exception& e) {
    // An exception that no step handled ends the whole check, and the report then holds this one
    // line in place of the findings collected so far.
    report.findings = {os::NameOf(path) + ": check stopped: " + e.what()};
  }
  return report;
}

}  // namespace tabulon
