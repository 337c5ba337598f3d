/*
 * Keeps a table's records, index trees and BLOBs in step with each other and with the dictionary
 * that describes them. Create and Open fill the file list and the dictionary, and Bind then builds
 * the record store, the BLOB engine and one tree per index on top of them; later changes of the
 * dictionary go through Bind again. Index 0 orders records by reference, the others by keys built
 * from the record's fields. Inserts, updates and deletes collect their steps in a change level,
 * which is kept once all have succeeded and undone when a key is refused.
 */
#include "storage/table_store.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/exceptions.h"
#include "base/result_codes.h"
#include "storage/block_ops.h"
#include "storage/change_level.h"
#include "storage/dictionary_stream.h"
#include "storage/field_value.h"
#include "storage/file_header.h"
#include "storage/scramble.h"

namespace tabulon {

namespace {

// Adapts CompareKeys to the function type that the trees take. The context has to point at a
// TkvCompareData; the last argument is ignored because that object already describes the key.
int CompareDictionaryKeys(const void* context, const std::byte* a, const std::byte* b, std::uint32_t) {
  return CompareKeys(a, b, *static_cast<const TkvCompareData*>(context));
}

// Whether either key's one field is null; then order is their order: nulls
// sort first in both directions, as in CompareKeys.
bool NullOrder(const TkvKeyPart& part, const std::byte* a, const std::byte* b, int& order) {
  const auto mask = static_cast<std::byte>(part.nullMask);
  const bool nullA = (a[part.nullByte] & mask) != std::byte{0};
  const bool nullB = (b[part.nullByte] & mask) != std::byte{0};
  if (!nullA && !nullB) return false;
  order = nullA == nullB ? 0 : (nullA ? -1 : 1);
  return true;
}

// CompareKeys for an index of one integer field compared by value (no
// helper of its own): the B-tree's inner loop without the general walk over
// the key's parts.
template <typename T>
int CompareOneIntegerKey(const void* context, const std::byte* a, const std::byte* b, std::uint32_t) {
  const auto& data = *static_cast<const TkvCompareData*>(context);
  const TkvKeyPart& part = data.Parts().front();
  // Returns before the direction is applied below, which keeps nulls first in a descending index
  // as well.
  if (int order = 0; NullOrder(part, a, b, order)) return order;
  const T x = LoadValue<T>(a + part.offset);
  const T y = LoadValue<T>(b + part.offset);
  // Compared rather than subtracted, because a difference such as -2147483648 - 1 does not fit in
  // 32 bits.
  const int r = x < y ? -1 : (y < x ? 1 : 0);
  return data.Ascending() ? r : -r;
}

// The same for an index of one short string (a length byte, then the
// characters): bytes compared unsigned, folding only a to z when the index
// ignores case, and a shorter text first when one is a prefix of the other.
int CompareOneShortStringKey(const void* context, const std::byte* a, const std::byte* b, std::uint32_t) {
  const auto& data = *static_cast<const TkvCompareData*>(context);
  const TkvKeyPart& part = data.Parts().front();
  if (int order = 0; NullOrder(part, a, b, order)) return order;
  if (part.length <= 1) return 0;
  const auto limit = static_cast<std::size_t>(part.length - 1);
  const auto* x = reinterpret_cast<const unsigned char*>(a + part.offset);
  const auto* y = reinterpret_cast<const unsigned char*>(b + part.offset);
  // The stored length is capped at the room in the field: in a field of 21 bytes a length byte of
  // 200 counts as 20, so the comparison stays inside the key.
  const std::size_t lengthX = std::min<std::size_t>(x[0], limit);
  const std::size_t lengthY = std::min<std::size_t>(y[0], limit);
  const std::size_t n = std::min(lengthX, lengthY);
  int r = 0;
  if (data.CaseInsensitive()) {
    for (std::size_t i = 1; i <= n && r == 0; ++i) {
      unsigned char cx = x[i];
      unsigned char cy = y[i];
      if (cx == cy) continue;
      if (cx >= 'a' && cx <= 'z') cx = static_cast<unsigned char>(cx - 32);
      if (cy >= 'a' && cy <= 'z') cy = static_cast<unsigned char>(cy - 32);
      if (cx != cy) r = cx < cy ? -1 : 1;
    }
  } else if (n > 0) {
    const int c = std::memcmp(x + 1, y + 1, n);
    r = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Reached with equal common parts: "AB" against "ABC" gives -1, which becomes 1 in a descending
  // index.
  if (r == 0) r = lengthX < lengthY ? -1 : (lengthX > lengthY ? 1 : 0);
  return data.Ascending() ? r : -r;
}

// The compare of a dictionary index: the general one, or a shortcut that
// answers exactly as it does.
TkvIndexCompare DictionaryCompare(const TkvCompareData& data) {
  // The result keeps the address of data, so data must outlive the tree that uses it; Bind holds
  // it in compares_. A field with a compare helper of its own, a key of several fields and a type
  // not listed below keep the general compare.
  TkvIndexCompare::Function function = &CompareDictionaryKeys;
  if (data.KeyKind() == TkvCompareData::Kind::Fields && data.Parts().size() == 1 &&
      data.Parts().front().helperCompare == nullptr) {
    switch (data.Parts().front().type) {
      case kvtInt32:
      case kvtStDate:
      case kvtStTime: function = &CompareOneIntegerKey<std::int32_t>; break;
      case kvtWord32:
      case kvtAutoInc: function = &CompareOneIntegerKey<std::uint32_t>; break;
      case kvtInt16: function = &CompareOneIntegerKey<std::int16_t>; break;
      case kvtWord16: function = &CompareOneIntegerKey<std::uint16_t>; break;
      case kvtComp:
      case kvtCurrency: function = &CompareOneIntegerKey<std::int64_t>; break;
      case kvtShortString: function = &CompareOneShortStringKey; break;
      default: break;
    }
  }
  return TkvIndexCompare{function, &data, false};
}

std::string FileNameOf(const std::string& folder, const std::string& table, const std::string& extension) {
  return os::JoinPath(folder, table + "." + extension);
}

}  // namespace

TkvTableStore::TkvTableStore(TkvBufferManager& bm, TkvDataDictionary dictionary)
    : bm_(bm), dictionary_(std::move(dictionary)) {}

TkvTableStore::~TkvTableStore() {
  try {
    Close();
  } catch (...) {
    // Closing cannot be reported from a destructor.
  }
}

// A name's place in the list is its file number, which Create and Open rely on. File 0 gets "KV2"
// whatever extension the dictionary gives; table "orders" with a second file "IDX" gives
// "orders.KV2" and "orders.IDX" in the folder.
std::vector<std::string> TkvTableStore::FileNames(const std::string& folder, const TkvDataDictionary& dictionary) {
  std::vector<std::string> names;
  for (std::int32_t f = 0; f < dictionary.FileCount(); ++f) {
    names.push_back(FileNameOf(folder, dictionary.TableName(), f == 0 ? "KV2" : dictionary.File(f).extension));
  }
  return names;
}

void TkvTableStore::DeleteFiles(const std::string& folder, const TkvDataDictionary& dictionary,
                                os::TkvFileSystem& fileSystem) {
  for (const std::string& name : FileNames(folder, dictionary)) {
    if (fileSystem.Exists(name)) TkvFileRecord::DeleteFile(fileSystem, name);
  }
}

TkvFileRecord& TkvTableStore::IndexFile(std::int32_t index) {
  return *files_.at(static_cast<std::size_t>(dictionary_.Index(index).fileNumber));
}

// Needs files_ complete and dictionary_ final. It replaces every tree, so a reference to a tree
// taken earlier is no longer valid afterwards. Tree i stands at trees_[i], but its compare data at
// compares_[i - 1], as index 0 has none.
void TkvTableStore::Bind() {
  records_ = std::make_unique<TkvRecordStore>(bm_, *files_.front(), dictionary_.TableName());
  blobs_ = MakeBLOBEngine(bm_, *files_.at(static_cast<std::size_t>(BlobFileNumber())), dictionary_.TableName());
  compares_.clear();
  trees_.clear();
  for (std::int32_t i = 0; i < dictionary_.IndexCount(); ++i) {
    TkvIndexCompare compare = TkvIndexCompare::References();
    if (i > 0) {
      // Each object is allocated on its own, so its address holds while compares_ grows and the
      // trees can keep pointing at it.
      compares_.push_back(std::make_unique<TkvCompareData>(dictionary_, i));
      compare = DictionaryCompare(*compares_.back());
    }
    trees_.push_back(std::make_unique<TkvBTree>(bm_, IndexFile(i), static_cast<std::uint32_t>(i), compare,
                                                dictionary_.TableName()));
  }
}

std::unique_ptr<TkvTableStore> TkvTableStore::Create(TkvBufferManager& bm, const std::string& folder,
                                                     const TkvDataDictionary& dictionary, TkvBlockTransaction& txn,
                                                     bool temporary, os::TkvFileSystem& fileSystem,
                                                     TkvShareMode share) {
  // The dictionary is checked and turned into its stream before the first file is made, so one
  // that fails here creates or truncates no file.
  dictionary.ValidateDictionary();
  std::vector<std::byte> stream = SaveDictionary(dictionary);
  std::unique_ptr<TkvTableStore> store(new TkvTableStore(bm, dictionary));
  store->dictionary_.SetBuilt(true);
  const TkvDataDictionary& dict = store->dictionary_;
  const std::vector<std::string> names = FileNames(folder, dict);
  const auto recordLength = static_cast<std::uint32_t>(dict.RecordLength());
  for (std::int32_t f = 0; f < dict.FileCount(); ++f) {
    std::unique_ptr<TkvFileRecord> file;
    std::uint32_t blockSize = static_cast<std::uint32_t>(dict.File(f).blockSize);
    if (temporary) {
      file = TkvFileRecord::MakeTemporary(names[static_cast<std::size_t>(f)], fileSystem);
      blockSize = kTemporaryBlockSize;
    } else {
      file = std::make_unique<TkvFileRecord>(names[static_cast<std::size_t>(f)], fileSystem);
      file->Create(share);
      file->SetSecondPad(UsesSecondPad(dict.TableName()));
    }
    TkvNewFileHeader values;
    values.blockSize = blockSize;
    values.encrypted = dict.Encrypted();
    values.recordLength = recordLength;
    values.indexCount = static_cast<std::uint32_t>(dict.IndexCount());
    values.fieldCount = static_cast<std::uint32_t>(dict.FieldCount());
    InitFileHeader(bm, *file, txn, values);
    store->files_.push_back(std::move(file));
  }
  SaveDictionaryStream(bm, *store->files_.front(), txn, stream);
  // Several indexes may share a file, but it gets one index header, made when the first of its
  // indexes comes up.
  std::vector<bool> hasHeader(static_cast<std::size_t>(dict.FileCount()), false);
  for (std::int32_t i = 0; i < dict.IndexCount(); ++i) {
    const TkvIndexDesc& index = dict.Index(i);
    TkvFileRecord& file = store->IndexFile(i);
    if (!hasHeader[static_cast<std::size_t>(index.fileNumber)]) {
      TkvBTree::CreateIndexHeader(bm, file, txn);
      hasHeader[static_cast<std::size_t>(index.fileNumber)] = true;
    }
    // Index 0 holds references, so its key length is 8 bytes; Open expects the same figure.
    TkvBTree::AddIndexToFile(bm, file, txn, static_cast<std::uint32_t>(i), i == 0, index.allowDuplicates,
                             static_cast<std::uint32_t>(i == 0 ? 8 : index.keyLength));
  }
  store->Bind();
  return store;
}

// The dictionary lies inside the first file, so that file is opened by the table name alone and
// the dictionary then names the others. The store owns each file once its header has been
// accepted, so a later failure closes it through the store's destructor.
std::unique_ptr<TkvTableStore> TkvTableStore::Open(TkvBufferManager& bm, const std::string& folder,
                                                   const std::string& tableName, TkvOpenMode mode, TkvShareMode share,
                                                   os::TkvFileSystem& fileSystem,
                                                   const TkvUserRoutineSource& userRoutines) {
  TkvDataDictionary dictionary;
  dictionary.SetTableName(tableName);
  std::unique_ptr<TkvTableStore> store(new TkvTableStore(bm, std::move(dictionary)));
  auto first = std::make_unique<TkvFileRecord>(FileNameOf(folder, tableName, "KV2"), fileSystem);
  first->SetSecondPad(UsesSecondPad(tableName));
  first->Open(mode, share);
  first->ReadHeader();
  store->files_.push_back(std::move(first));
  TkvFileRecord& file0 = *store->files_.front();
  const std::vector<std::byte> stream = LoadDictionaryStream(bm, file0, nullptr, tableName);
  LoadDictionary(store->dictionary_, stream);
  store->dictionary_.SetBuilt(true);
  if (userRoutines) {
    // The routines must be attached before Bind, which builds the compare data from the
    // dictionary. Index 0 is ordered by reference and has no use for them.
    for (std::int32_t i = 1; i < store->dictionary_.IndexCount(); ++i) {
      if (store->dictionary_.IndexIsUserDefined(i)) {
        store->dictionary_.SetUserKeyRoutines(i, userRoutines(store->dictionary_, i));
      }
    }
  }
  const TkvDataDictionary& dict = store->dictionary_;
  // The files must agree with the dictionary that describes them.
  if (file0.RecordLength() != static_cast<std::uint32_t>(dict.RecordLength()) ||
      file0.BlockSize() != static_cast<std::uint32_t>(dict.BlockSize())) {
    RaiseServerError(32, {file0.FullName()});
  }
  const std::vector<std::string> names = FileNames(folder, dict);
  for (std::int32_t f = 1; f < dict.FileCount(); ++f) {
    auto file = std::make_unique<TkvFileRecord>(names[static_cast<std::size_t>(f)], fileSystem);
    file->SetSecondPad(UsesSecondPad(tableName));
    file->Open(mode, share);
    const TkvFileHeaderInfo info = file->ReadHeader();
    if (info.blockSize != static_cast<std::uint32_t>(dict.File(f).blockSize)) {
      RaiseServerError(32, {file->FullName()});
    }
    store->files_.push_back(std::move(file));
  }
  for (std::int32_t i = 0; i < dict.IndexCount(); ++i) {
    TkvFileRecord& file = store->IndexFile(i);
    // The entry stored with the index must match the dictionary: a key length of 20 against 24, or
    // the reference flag on an index other than 0, is refused, since a tree read with the wrong
    // length would look for its keys in the wrong places.
    const TkvIndexHeaderEntry entry = TkvBTree::ReadIndexHeader(bm, file, nullptr, static_cast<std::uint32_t>(i));
    const std::uint32_t keyLength = i == 0 ? 8 : static_cast<std::uint32_t>(dict.Index(i).keyLength);
    const bool references = (entry.flags & kIndexFlagReferences) != 0;
    if (entry.keyLength != keyLength || references != (i == 0)) RaiseServerError(32, {file.FullName()});
  }
  store->Bind();
  return store;
}

// The trees, records and BLOBs go first because they refer to the files; the manager then drops
// the cached blocks of the files before the first is closed. The store is empty afterwards, so the
// destructor's own call finds nothing left to do.
void TkvTableStore::Close() {
  trees_.clear();
  records_.reset();
  blobs_.reset();
  for (auto& file : files_) {
    if (file->Manager() != nullptr) file->Manager()->RemoveFile(*file);
  }
  std::exception_ptr failure;
  for (auto& file : files_) {
    try {
      file->Close();
    } catch (...) {
      // The first failure is remembered and the rest still get closed, so one bad file does not
      // keep the others open.
      if (!failure) failure = std::current_exception();
    }
  }
  files_.clear();
  if (failure) std::rethrow_exception(failure);
}

// Writes the new dictionary to the files first and takes it over in memory last, so a failed write
// leaves the store working with the old one. The index count goes into the header of every file,
// including those without an index.
void TkvTableStore::StoreChangedDictionary(TkvBlockTransaction& txn, const TkvDataDictionary& changed) {
  TkvDataDictionary stored = changed;
  stored.SetBuilt(true);
  SaveDictionaryStream(bm_, *files_.front(), txn, SaveDictionary(stored));
  for (const auto& file : files_) {
    TkvBlockHandle header = bm_.GetHeaderBlock(*file, &txn, true);
    StoreU32(header.data() + kHdrIndexCount, static_cast<std::uint32_t>(stored.IndexCount()));
  }
  dictionary_ = std::move(stored);
  Bind();
}

// The new index must be the next one: with indexes 0 to 2 present, changed has 4 and the new
// number is 3. A changed number of files is refused as well, because the index goes into a file
// that is already open.
std::int32_t TkvTableStore::AddIndex(TkvBlockTransaction& txn, const TkvDataDictionary& changed) {
  const std::int32_t number = changed.IndexCount() - 1;
  if (number != IndexCount() || changed.FileCount() != FileCount()) {
    RaiseInternalError("an index added to " + TableName() + " does not extend its dictionary");
  }
  const TkvIndexDesc& desc = changed.Index(number);
  TkvFileRecord& file = *files_.at(static_cast<std::size_t>(desc.fileNumber));
  bool hasHeader = false;
  {
    TkvBlockHandle header = bm_.GetHeaderBlock(file, &txn, false);
    hasHeader = LoadU32(header.data() + kHdrIndexHeaderBlock) != 0;
  }
  if (!hasHeader) TkvBTree::CreateIndexHeader(bm_, file, txn);
  TkvBTree::AddIndexToFile(bm_, file, txn, static_cast<std::uint32_t>(number), false, desc.allowDuplicates,
                           static_cast<std::uint32_t>(desc.keyLength));
  // Comes before the filling loop, because Bind makes the new tree and BuildIndexKey needs the new
  // description.
  StoreChangedDictionary(txn, changed);
  TkvBTree& tree = *trees_.at(static_cast<std::size_t>(number));
  std::vector<std::byte> record(RecordLength());
  std::array<std::byte, kIndexMaxKeyLength> key;
  std::uint64_t ref = 0;
  for (;;) {
    ref = records_->NextRecord(&txn, ref, record);
    if (ref == 0) return result::Success;
    if (!BuildIndexKey(record, number, key)) continue;
    // A refused key ends the work without undoing it. Rolling back the transaction and returning
    // to the old dictionary, as RestoreDictionary does in memory, is left to the caller.
    if (!tree.InsertKey(txn, key.data(), ref)) return result::KeyViolation;
  }
}

void TkvTableStore::DropIndex(TkvBlockTransaction& txn, std::int32_t number) {
  // Index 0 cannot be dropped, since each insert and delete works on trees_[0].
  if (number < 1 || number >= IndexCount()) RaiseGeneralError(0x140, {TableName(), number});
  trees_.at(static_cast<std::size_t>(number))->ClearIndex(txn);
  // Every file that holds indexes numbers them alike: the entries above
  // move down one in each.
  for (const auto& file : files_) {
    bool hasHeader = false;
    {
      TkvBlockHandle header = bm_.GetHeaderBlock(*file, &txn, false);
      hasHeader = LoadU32(header.data() + kHdrIndexHeaderBlock) != 0;
    }
    if (hasHeader) TkvBTree::RemoveIndexFromFile(bm_, *file, txn, static_cast<std::uint32_t>(number));
  }
  // With indexes 0 to 4, dropping 2 makes 3 and 4 into 2 and 3. The copy is marked as not built
  // while it changes, and StoreChangedDictionary marks it built again.
  TkvDataDictionary changed = dictionary_;
  changed.SetBuilt(false);
  changed.RemoveIndex(number);
  // The attached routines of the indexes that stay move down with them.
  StoreChangedDictionary(txn, changed);
}

// Resets the memory side and writes nothing, so the files must already hold the state that this
// dictionary describes.
void TkvTableStore::RestoreDictionary(const TkvDataDictionary& dictionary) {
  dictionary_ = dictionary;
  dictionary_.SetBuilt(true);
  Bind();
}

// False means that the record has no entry in this index, which is no error; the callers then skip
// that index.
bool TkvTableStore::BuildIndexKey(std::span<const std::byte> record, std::int32_t index,
                                  std::span<std::byte> key) const {
  return BuildKey(dictionary_, record, index, key) != kNoKeyBuilt;
}

TkvChangeResult TkvTableStore::InsertRecord(TkvBlockTransaction& txn, std::span<std::byte> record) {
  return InsertPlacing(txn, record, -1, nullptr);
}

TkvChangeResult TkvTableStore::InsertRecord(TkvBlockTransaction& txn, std::span<std::byte> record,
                                            std::int32_t pathIndex, TkvKeyPath& path) {
  if (pathIndex < 0 || pathIndex >= IndexCount()) RaiseGeneralError(0x140, {TableName(), pathIndex});
  path.Reset();
  return InsertPlacing(txn, record, pathIndex, &path);
}

// Defaults and a drawn auto-increment number are written into the caller's record, and they stay
// there even when the insert is refused.
TkvChangeResult TkvTableStore::InsertPlacing(TkvBlockTransaction& txn, std::span<std::byte> record,
                                             std::int32_t pathIndex, TkvKeyPath* path) {
  if (record.size() != RecordLength()) RaiseGeneralError(0x152, {TableName(), 2});
  TkvChangeResult result;
  dictionary_.ApplyDefaults(record);
  if (!dictionary_.HasRequiredFields(record)) {
    result.result = result::FieldValueRequired;
    return result;
  }
  TkvChangeLevel level(bm_, txn);
  const std::int32_t autoInc = dictionary_.AutoIncField();
  if (autoInc >= 0) {
    // Null and 0 both ask for a new number. With the counter at 41, a given 100 sets it to 100,
    // while a given 30 is stored as it is and leaves the counter alone.
    std::byte value[4]{};
    const bool present = dictionary_.GetField(record, autoInc, value);
    const std::uint32_t given = LoadU32(value);
    if (!present || given == 0) {
      // The counter is 32-bit: past its largest value it would start again
      // at 0 and hand out numbers existing records carry.
      if (records_->ReadAutoIncrement(&txn) == kLastAutoIncValue) {
        result.result = result::AutoIncOutOfRange;
        result.keyIndex = -1;
        return result;
      }
      StoreU32(value, records_->NextAutoIncrement(txn));
      dictionary_.SetField(record, autoInc, value);
    } else if (given > records_->ReadAutoIncrement(&txn)) {
      // A value given by the caller moves the counter past it, so a later
      // number drawn from the counter cannot repeat it.
      records_->WriteAutoIncrement(txn, given);
    }
  }
  const std::uint64_t ref = records_->AddRecord(txn, record);
  std::array<std::byte, kIndexMaxKeyLength> key;
  for (std::int32_t i = 0; i < IndexCount(); ++i) {
    bool added = true;
    TkvKeyPath* placed = i == pathIndex ? path : nullptr;
    if (i == 0) {
      added = trees_[0]->InsertKey(txn, nullptr, ref, placed);
    } else if (BuildIndexKey(record, i, key)) {
      added = trees_[static_cast<std::size_t>(i)]->InsertKey(txn, key.data(), ref, placed);
    }
    if (!added) {
      // If index 2 refuses its key, the undo takes back the record and its entries in indexes 0
      // and 1, and keyIndex tells the caller 2.
      level.Undo();
      if (path != nullptr) path->Reset();
      result.result = result::KeyViolation;
      result.keyIndex = i;
      return result;
    }
  }
  level.Keep();
  // The indexes after the path's own changed the file since it was placed.
  if (path != nullptr && path->state != TkvPathState::None) {
    trees_[static_cast<std::size_t>(pathIndex)]->RestampPlacedPath(txn, *path);
  }
  result.reference = ref;
  return result;
}

// The reference stays the same, so index 0 is not touched. The index changes come before the
// record is written, and a refused key undoes those already made.
TkvChangeResult TkvTableStore::UpdateRecord(TkvBlockTransaction& txn, std::uint64_t ref,
                                            std::span<const std::byte> record) {
  if (record.size() != RecordLength()) RaiseGeneralError(0x152, {TableName(), 3});
  TkvChangeResult result;
  result.reference = ref;
  std::vector<std::byte> old(RecordLength());
  records_->ReadRecord(&txn, ref, old);
  if (!dictionary_.HasRequiredFields(record)) {
    result.result = result::FieldValueRequired;
    return result;
  }
  TkvChangeLevel level(bm_, txn);
  std::array<std::byte, kIndexMaxKeyLength> oldKey;
  std::array<std::byte, kIndexMaxKeyLength> newKey;
  for (std::int32_t i = 1; i < IndexCount(); ++i) {
    const bool hadKey = BuildIndexKey(old, i, oldKey);
    const bool hasKey = BuildIndexKey(record, i, newKey);
    const auto length = static_cast<std::size_t>(dictionary_.Index(i).keyLength);
    // Nothing to do when neither version has a key or both have the same bytes. The test is on
    // bytes, so "abc" changed to "ABC" replaces the entry even where the index ignores case.
    if (hadKey == hasKey && (!hasKey || std::memcmp(oldKey.data(), newKey.data(), length) == 0)) continue;
    TkvBTree& tree = *trees_[static_cast<std::size_t>(i)];
    // The old entry goes before the new one is added, or a change of case alone could clash with
    // the record's own key in an index without duplicates. If the old entry is missing, the index
    // no longer matches the record and error 84 is raised.
    if (hadKey && !tree.DeleteKey(txn, oldKey.data(), ref)) RaiseServerError(84);
    if (hasKey && !tree.InsertKey(txn, newKey.data(), ref)) {
      level.Undo();
      result.result = result::KeyViolation;
      result.keyIndex = i;
      return result;
    }
  }
  records_->UpdateRecord(txn, ref, record);
  level.Keep();
  return result;
}

void TkvTableStore::DeleteRecord(TkvBlockTransaction& txn, std::uint64_t ref) {
  std::vector<std::byte> record(RecordLength());
  // The keys and BLOB numbers come from the stored record, so it is read before anything is
  // removed and is itself deleted last.
  records_->ReadRecord(&txn, ref, record);
  TkvChangeLevel level(bm_, txn);
  std::array<std::byte, kIndexMaxKeyLength> key;
  for (std::int32_t i = IndexCount() - 1; i >= 1; --i) {
    if (BuildIndexKey(record, i, key) && !trees_[static_cast<std::size_t>(i)]->DeleteKey(txn, key.data(), ref)) {
      RaiseServerError(84);
    }
  }
  if (!trees_[0]->DeleteKey(txn, nullptr, ref)) RaiseServerError(84);
  for (std::int32_t f = 0; f < dictionary_.FieldCount(); ++f) {
    if (const std::optional<std::uint64_t> number = BlobNumberOf(record, f)) blobs_->DeleteBLOB(txn, *number);
  }
  records_->DeleteRecord(txn, ref);
  level.Keep();
}

std::optional<std::uint64_t> TkvTableStore::BlobNumberOf(std::span<const std::byte> record, std::int32_t field) const {
  if (!IsBlobType(dictionary_.FieldTypeOf(field)) || dictionary_.IsFieldNull(record, field)) return std::nullopt;
  std::byte value[8]{};
  dictionary_.GetField(record, field, value);
  const std::uint64_t number = LoadU64(value);
  // The lower 32 bits alone decide: when they equal kNoBlock the field names no BLOB, whatever the
  // upper half holds.
  if (static_cast<std::uint32_t>(number) == kNoBlock) return std::nullopt;
  return number;
}

void TkvTableStore::ReadRecord(TkvBlockTransaction* txn, std::uint64_t ref, std::span<std::byte> record) {
  records_->ReadRecord(txn, ref, record);
}

std::uint32_t TkvTableStore::RecordCount(TkvBlockTransaction* txn) { return records_->Info(txn).recordCount; }

bool TkvTableStore::NextKey(TkvBlockTransaction* txn, std::int32_t index, TkvKeyPath& path) {
  return Index(index).NextKey(txn, path);
}

bool TkvTableStore::PriorKey(TkvBlockTransaction* txn, std::int32_t index, TkvKeyPath& path) {
  return Index(index).PriorKey(txn, path);
}

TkvFindResult TkvTableStore::FindKey(TkvBlockTransaction* txn, std::int32_t index, std::span<const std::byte> key,
                                     std::uint64_t ref, TkvFindMode mode, TkvKeyPath& path, std::int32_t fields,
                                     std::int32_t partialLength) {
  TkvBTree& tree = Index(index);
  if (index == 0) return tree.FindKey(txn, nullptr, ref, mode, path);
  if (key.size() < static_cast<std::size_t>(dictionary_.Index(index).keyLength)) {
    RaiseGeneralError(0x152, {TableName(), 3});
  }
  const TkvIndexDesc& desc = dictionary_.Index(index);
  // In an index of three fields, fields = 2 is partial, while 0 or 3 asks for the whole key unless
  // partialLength is above 0.
  const bool partial = partialLength > 0 || (fields > 0 && fields < desc.fieldCount);
  if (!partial) return tree.FindKey(txn, key.data(), ref, mode, path);
  // Both objects live on the stack for this one search; the tree's own compare stays as it is. The
  // general compare is used because the shortcuts take no account of a partial length.
  const TkvCompareData data(dictionary_, index, fields, partialLength);
  const TkvIndexCompare search{&CompareDictionaryKeys, &data, true};
  return tree.FindKey(txn, key.data(), ref, mode, path, &search);
}

}  // namespace tabulon
