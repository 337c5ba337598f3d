/*
 * Turns the record of a table swap into checksummed bytes, stores them in a folder under a name
 * built from the temporary table, and reads them back. CheckSwapRecord is the common gate:
 * encoding refuses a record that fails it, and decoding runs it after length, checksum and names
 * have been verified. Writer and Reader must agree field by field, since the names carry no tags
 * and only their order tells them apart. A record reaches its final name through a synced pending
 * file and a rename, and removal clears both names.
 */
#include "txn/swap_record.h"

#include <cerrno>
#include <cstring>

#include "base/crc32c.h"
#include "base/exceptions.h"
#include "storage/data_dictionary.h"
#include "storage/file_header.h"

namespace tabulon {

namespace {

constexpr std::byte kSignature[4] = {std::byte{'K'}, std::byte{'V'}, std::byte{'R'}, std::byte{'R'}};
constexpr std::string_view kRecordSuffix = ".RUN.KVR";
constexpr std::string_view kPendingSuffix = ".RUN.KVR.NEW";
// The length and the checksum are filled in last, over the zeros the header starts with; the
// checksum covers the length too, so the length has to be stored first.
constexpr std::size_t kCrcOffset = 12;
constexpr std::size_t kLengthOffset = 8;

// Folds ASCII letters only, so the result does not depend on the locale.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (Upper(tail[i]) != Upper(suffix[i])) return false;
  }
  return true;
}

// The extension of "<table>.<extension>" when the name has that form for
// table; empty otherwise.
std::string_view ExtensionOf(std::string_view file, std::string_view table) {
  // Splits at the first dot. No dot, another table's name or an unacceptable extension all give an
  // empty view, which CheckPairs treats as a refusal.
  const std::size_t dot = file.find('.');
  if (dot == std::string_view::npos || !NamesEqual(file.substr(0, dot), table)) return {};
  const std::string_view extension = file.substr(dot + 1);
  if (!IsValidName(extension, kMaxExtensionLength) || !IsValidTableName(extension)) return {};
  return extension;
}

// Checks two parallel lists in which from[i] is renamed to to[i]. Each pair must keep its
// extension: with tables A and S, "A.DAT" -> "S.DAT" passes and "A.DAT" -> "S.IDX" is refused.
bool CheckPairs(const std::vector<std::string>& from, std::string_view fromTable, const std::vector<std::string>& to,
                std::string_view toTable, const char* what, std::string& why) {
  // Must come first: the loop below indexes both lists with the same i.
  if (from.size() != to.size()) {
    why = std::string(what) + ": the lists differ in length";
    return false;
  }
  if (from.size() > kSwapRecordMaxFiles) {
    why = std::string(what) + ": more than 256 files";
    return false;
  }
  for (std::size_t i = 0; i < from.size(); ++i) {
    const std::string_view a = ExtensionOf(from[i], fromTable);
    const std::string_view b = ExtensionOf(to[i], toTable);
    if (a.empty() || b.empty()) {
      why = std::string(what) + ": \"" + from[i] + "\" -> \"" + to[i] + "\" is not a file of its table";
      return false;
    }
    if (!NamesEqual(a, b)) {
      why = std::string(what) + ": \"" + from[i] + "\" -> \"" + to[i] + "\" changes the extension";
      return false;
    }
    // Searching one list is enough. Every name in to shares its table and has the extension of its
    // partner, so a repeated target would mean a repeated source as well.
    for (std::size_t j = 0; j < i; ++j) {
      if (NamesEqual(from[j], from[i])) {
        why = std::string(what) + ": \"" + from[i] + "\" is named twice";
        return false;
      }
    }
  }
  return true;
}

// Appends to the caller's vector, low byte first: 258 is written as 02 01. The vector may move as
// it grows, so pointers into it have to be fetched again after writing.
class Writer {
 public:
  explicit Writer(std::vector<std::byte>& out) : out_(out) {}
  void U8(std::uint8_t v) { out_.push_back(static_cast<std::byte>(v)); }
  void U16(std::uint16_t v) {
    U8(static_cast<std::uint8_t>(v & 0xFF));
    U8(static_cast<std::uint8_t>(v >> 8));
  }
  // The length is a single byte, so a name may have at most 255 bytes; that is not tested here.
  void Name(std::string_view name) {
    U8(static_cast<std::uint8_t>(name.size()));
    for (char c : name) out_.push_back(static_cast<std::byte>(c));
  }
  void Names(const std::vector<std::string>& names) {
    U16(static_cast<std::uint16_t>(names.size()));
    for (const std::string& name : names) Name(name);
  }

 private:
  std::vector<std::byte>& out_;
};

// Walks the bytes behind the header. The span must hold at least the header, which
// DecodeSwapRecord checks first; from then on at_ does not pass the end, so the unsigned
// subtractions cannot wrap. A method that returns false may already have moved at_, so reading
// must stop there.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}
  bool U16(std::uint16_t& v) {
    if (bytes_.size() - at_ < 2) return false;
    v = LoadU16(bytes_.data() + at_);
    at_ += 2;
    return true;
  }
  bool Name(std::string& name) {
    if (at_ >= bytes_.size()) return false;
    const auto length = static_cast<std::size_t>(bytes_[at_++]);
    // at_ is already past the length byte here. A length of 5 with 3 bytes left is refused before
    // anything is copied.
    if (bytes_.size() - at_ < length) return false;
    name.assign(reinterpret_cast<const char*>(bytes_.data() + at_), length);
    at_ += length;
    return true;
  }
  bool Names(std::vector<std::string>& names) {
    std::uint16_t count = 0;
    if (!U16(count) || count > kSwapRecordMaxFiles) return false;
    names.clear();
    for (std::uint16_t i = 0; i < count; ++i) {
      std::string name;
      if (!Name(name)) return false;
      names.push_back(std::move(name));
    }
    return true;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  std::span<const std::byte> bytes_;
  std::size_t at_ = kSwapRecordHeaderSize;
};

// An empty folder means the current directory, which needs a real name when it is synced.
std::string FolderArg(const std::string& folder) { return folder.empty() ? "." : folder; }

}  // namespace

std::string_view SwapPhaseName(TkvSwapPhase phase) {
  switch (phase) {
    case TkvSwapPhase::Copying: return "copying";
    case TkvSwapPhase::MovingAside: return "moving aside";
    case TkvSwapPhase::MovingIn: return "moving in";
    case TkvSwapPhase::Cleaning: return "cleaning";
  }
  // Reached when a phase holds a number outside the enumeration, as a cast from a raw byte can
  // produce.
  return "unknown";
}

// "T1" gives "T1.RUN.KVR".
std::string SwapRecordFileName(std::string_view temporaryTable) {
  return std::string(temporaryTable) + std::string(kRecordSuffix);
}

std::string SwapRecordPendingName(std::string_view temporaryTable) {
  return std::string(temporaryTable) + std::string(kPendingSuffix);
}

// Ignores case in the suffix and returns the stem as it is spelled in the name. "T1.RUN.KVR.NEW"
// does not match, so a pending file is not taken for a record. temporaryTable may be null and is
// left untouched on false.
bool IsSwapRecordFileName(std::string_view name, std::string* temporaryTable) {
  if (!EndsWithNoCase(name, kRecordSuffix)) return false;
  const std::string_view stem = name.substr(0, name.size() - kRecordSuffix.size());
  if (!IsValidTableName(stem)) return false;
  if (temporaryTable != nullptr) *temporaryTable = std::string(stem);
  return true;
}

bool IsSwapRecordPendingName(std::string_view name) {
  if (!EndsWithNoCase(name, kPendingSuffix)) return false;
  return IsValidTableName(name.substr(0, name.size() - kPendingSuffix.size()));
}

// Decoding casts raw bytes to the kind and phase enumerations, so their ranges are tested here
// before anyone relies on them. why is set only on failure.
bool CheckSwapRecord(const TkvSwapRecord& record, std::string& why) {
  const auto kind = static_cast<std::uint8_t>(record.kind);
  if (kind < 1 || kind > 3) {
    why = "unknown kind " + std::to_string(kind);
    return false;
  }
  const auto phase = static_cast<std::uint8_t>(record.phase);
  if (phase < 1 || phase > 4) {
    why = "unknown phase " + std::to_string(phase);
    return false;
  }
  for (const std::string* name : {&record.sourceTable, &record.temporaryTable, &record.savedTable}) {
    if (!IsValidTableName(*name)) {
      why = "\"" + *name + "\" is not a table name";
      return false;
    }
  }
  // The three names must differ pairwise, otherwise files moved aside and files moved in would
  // claim the same names.
  if (NamesEqual(record.sourceTable, record.temporaryTable) || NamesEqual(record.sourceTable, record.savedTable) ||
      NamesEqual(record.temporaryTable, record.savedTable)) {
    why = "a table is named twice";
    return false;
  }
  if (record.sourceFiles.empty() || record.temporaryFiles.empty()) {
    why = "a table without files";
    return false;
  }
  // Source files go to the saved table's name and temporary files to the source table's name: for
  // A, T and S that is "A.DAT" -> "S.DAT" and "T.DAT" -> "A.DAT". Equal list lengths also make the
  // saved and target lists non-empty.
  return CheckPairs(record.sourceFiles, record.sourceTable, record.savedFiles, record.savedTable, "source files",
                    why) &&
         CheckPairs(record.temporaryFiles, record.temporaryTable, record.targetFiles, record.sourceTable,
                    "temporary files", why);
}

// A record that fails the check is a caller's error and raises, so no bytes are produced that
// decoding would refuse on its content.
std::vector<std::byte> EncodeSwapRecord(const TkvSwapRecord& record) {
  std::string why;
  if (!CheckSwapRecord(record, why)) RaiseInternalError("swap record refused: " + why);
  std::vector<std::byte> out(kSwapRecordHeaderSize);
  std::memcpy(out.data(), kSignature, 4);
  StoreU16(out.data() + 4, kSwapRecordVersion);
  out[6] = static_cast<std::byte>(record.kind);
  out[7] = static_cast<std::byte>(record.phase);
  Writer writer(out);
  writer.Name(record.sourceTable);
  writer.Name(record.temporaryTable);
  writer.Name(record.savedTable);
  writer.Names(record.sourceFiles);
  writer.Names(record.savedFiles);
  writer.Names(record.temporaryFiles);
  writer.Names(record.targetFiles);
  StoreU32(out.data() + kLengthOffset, static_cast<std::uint32_t>(out.size()));
  // The checksum field is still zero at this point; DecodeSwapRecord has to zero it again to get
  // the same sum.
  StoreU32(out.data() + kCrcOffset, Crc32c(out));
  return out;
}

// Fills a local record and moves it out at the end, so the caller's record is unchanged on every
// failure. The size test comes first because the header fields are read without further bounds
// checks.
bool DecodeSwapRecord(std::span<const std::byte> bytes, TkvSwapRecord& record, std::string& why) {
  if (bytes.size() < kSwapRecordHeaderSize) {
    why = "shorter than its header";
    return false;
  }
  if (std::memcmp(bytes.data(), kSignature, 4) != 0) {
    why = "not a run record";
    return false;
  }
  if (LoadU16(bytes.data() + 4) != kSwapRecordVersion) {
    why = "version " + std::to_string(LoadU16(bytes.data() + 4)) + " is unknown";
    return false;
  }
  // Equality is required, so both a truncated file and one with bytes appended fail here.
  if (LoadU32(bytes.data() + kLengthOffset) != bytes.size()) {
    why = "its length field does not match the file";
    return false;
  }
  // The input is read-only, so the checksum field is zeroed in a copy.
  std::vector<std::byte> copy(bytes.begin(), bytes.end());
  StoreU32(copy.data() + kCrcOffset, 0);
  if (Crc32c(copy) != LoadU32(bytes.data() + kCrcOffset)) {
    why = "its checksum does not match";
    return false;
  }
  TkvSwapRecord decoded;
  decoded.kind = static_cast<TkvSwapKind>(bytes[6]);
  decoded.phase = static_cast<TkvSwapPhase>(bytes[7]);
  Reader reader(bytes);
  if (!reader.Name(decoded.sourceTable) || !reader.Name(decoded.temporaryTable) ||
      !reader.Name(decoded.savedTable) || !reader.Names(decoded.sourceFiles) || !reader.Names(decoded.savedFiles) ||
      !reader.Names(decoded.temporaryFiles) || !reader.Names(decoded.targetFiles)) {
    why = "its names run past its end";
    return false;
  }
  if (!reader.AtEnd()) {
    why = "bytes follow its last name";
    return false;
  }
  // A matching checksum shows only that the bytes are as written, not that the names fit together.
  if (!CheckSwapRecord(decoded, why)) return false;
  record = std::move(decoded);
  return true;
}

// The order matters: the content is synced under the pending name before the rename, so a crash
// cannot leave a half-written record under the final name. Any failure raises and may leave the
// pending file behind, which RemoveSwapRecord also deletes.
void WriteSwapRecord(os::TkvFileSystem& fs, const std::string& folder, const TkvSwapRecord& record) {
  const std::vector<std::byte> bytes = EncodeSwapRecord(record);
  const std::string pending = os::JoinPath(folder, SwapRecordPendingName(record.temporaryTable));
  const std::string path = os::JoinPath(folder, SwapRecordFileName(record.temporaryTable));
  os::TkvOpenOptions options;
  options.access = os::TkvFileAccess::ReadWrite;
  options.share = os::TkvFileShare::Exclusive;
  options.create = os::TkvFileCreate::CreateAlways;
  options.noFollow = true;
  options.mode = 0600;
  os::TkvIoStatus status;
  std::unique_ptr<os::TkvFile> file = fs.Open(pending, options, status);
  if (file == nullptr) RaiseServerError(1, {pending, status.error, os::ErrorText(status.error)});
  status = file->Write(0, bytes);
  if (!status.ok()) RaiseServerError(6, {pending, status.error, os::ErrorText(status.error)});
  status = file->Sync();
  if (!status.ok()) RaiseServerError(9, {pending, status.error, os::ErrorText(status.error)});
  // Windows refuses to rename a file that is held open without shared delete access, so the handle
  // is closed first.
  file->Close();
  status = fs.Rename(pending, path, false);
  if (!status.ok()) RaiseGeneralError(0x112, {status.error, pending + " -> " + path});
  // The rename survives a crash only once the folder itself is synced.
  status = fs.SyncFolder(FolderArg(folder));
  if (!status.ok()) RaiseServerError(9, {folder, status.error, os::ErrorText(status.error)});
}

// Reports failures through why and false instead of raising a server error, so the caller decides
// what an unreadable record means.
bool ReadSwapRecord(os::TkvFileSystem& fs, const std::string& path, TkvSwapRecord& record, std::string& why) {
  os::TkvOpenOptions options;
  options.access = os::TkvFileAccess::ReadOnly;
  options.share = os::TkvFileShare::Shared;
  options.noFollow = true;
  os::TkvIoStatus status;
  std::unique_ptr<os::TkvFile> file = fs.Open(path, options, status);
  if (file == nullptr) {
    why = "cannot open it: " + os::ErrorText(status.error);
    return false;
  }
  std::uint64_t size = 0;
  status = file->Size(size);
  // A record names at most four lists of 256 short names.
  constexpr std::uint64_t kLargest = kSwapRecordHeaderSize + 3 * 256 + 4 * (2 + kSwapRecordMaxFiles * 256);
  // Tested before the buffer is allocated, so an oversized file costs no memory. A name takes at
  // most 1 + 255 bytes and a list 2 more for its count; with 256 files per list the limit is 768 +
  // 4 * 65538 = 262920 bytes plus the header.
  if (!status.ok() || size > kLargest) {
    why = status.ok() ? "too large for a run record" : "cannot read its size: " + os::ErrorText(status.error);
    return false;
  }
  std::vector<std::byte> bytes(static_cast<std::size_t>(size));
  status = file->Read(0, bytes);
  file->Close();
  // A file that shrank after its size was taken gives a short read. An empty file passes here and
  // is refused by DecodeSwapRecord as shorter than its header.
  if (!status.ok() || status.bytes != bytes.size()) {
    why = status.ok() ? "it ended while it was read" : "cannot read it: " + os::ErrorText(status.error);
    return false;
  }
  return DecodeSwapRecord(bytes, record, why);
}

// Can be repeated: missing files are skipped, and the folder is synced even when nothing was
// deleted.
void RemoveSwapRecord(os::TkvFileSystem& fs, const std::string& folder, std::string_view temporaryTable) {
  for (const std::string& name : {SwapRecordPendingName(temporaryTable), SwapRecordFileName(temporaryTable)}) {
    const std::string path = os::JoinPath(folder, name);
    if (!fs.Exists(path)) continue;
    const os::TkvIoStatus status = fs.Remove(path);
    // The file may disappear between the existence test and the removal; that is the wanted
    // result, not an error.
    if (!status.ok() && status.error != ENOENT) RaiseGeneralError(0x111, {status.error, path});
  }
  // Without this sync a crash could bring the deleted record back, and recovery would act on a
  // swap that is already over.
  const os::TkvIoStatus status = fs.SyncFolder(FolderArg(folder));
  if (!status.ok()) RaiseServerError(9, {folder, status.error, os::ErrorText(status.error)});
}

}  // namespace tabulon
