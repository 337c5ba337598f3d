/*
 * Works out the file names for swapping a table with a temporary one and puts them in a swap
 * record. The free-name functions list the folder and leave the choice to SmallestFreeTableName;
 * MakeSwapRecord then derives the names of old, saved, temporary and new files. Nothing is created
 * or reserved here, so a free name stays free only while the caller keeps others from making
 * files.
 */
#include "engine/rebuild_names.h"

#include "storage/table_store.h"
#include "txn/table_swap.h"

namespace tabulon {

namespace {

// The part of "<table>.<extension>" after the table.
std::string ExtensionPart(const std::string& file) {
  // Cuts at the first dot, as TablePart does, so the two parts fit together again: "a.b.c" gives
  // "a" and "b.c".
  const std::size_t dot = file.find('.');
  return dot == std::string::npos ? std::string() : file.substr(dot + 1);
}

std::string TablePart(const std::string& file) {
  const std::size_t dot = file.find('.');
  return dot == std::string::npos ? file : file.substr(0, dot);
}

}  // namespace

std::vector<std::string> LayoutExtensions(const TkvDataDictionary& layout) {
  std::vector<std::string> extensions = {"KV2"};
  // Starts at 1 because file 0 is the main file, which "KV2" stands for.
  for (std::int32_t f = 1; f < layout.FileCount(); ++f) extensions.push_back(layout.File(f).extension);
  return extensions;
}

std::vector<std::string> FolderEntryNames(os::TkvFileSystem& fs, const std::string& folder) {
  std::vector<os::TkvFolderEntry> entries;
  std::vector<std::string> names;
  if (!fs.ListFolder(folder.empty() ? "." : folder, entries).ok()) return names;
  for (const os::TkvFolderEntry& entry : entries) names.push_back(entry.name);
  return names;
}

std::string StoredFileName(os::TkvFileSystem& fs, const std::string& folder, const std::string& name) {
  std::string actual;
  const os::TkvNameMatch match = fs.FindName(folder.empty() ? "." : folder, name, actual);
  // Any other match gives name back unchanged, so the answer does not tell whether the file
  // exists.
  return match == os::TkvNameMatch::Exact || match == os::TkvNameMatch::Folded ? actual : name;
}

std::string FreeTemporaryName(os::TkvFileSystem& fs, const std::string& folder, std::string_view prefix,
                              const TkvDataDictionary& layout) {
  // Names in the folder's swap records are passed along with the listed files, so a name can count
  // as taken before its file exists.
  return SmallestFreeTableName(FolderEntryNames(fs, folder), prefix, LayoutExtensions(layout),
                               NamesOfSwapRecords(fs, folder));
}

std::string FreeSavedName(os::TkvFileSystem& fs, const std::string& folder, std::string_view prefix,
                          const std::vector<std::string>& sourceFiles) {
  std::vector<std::string> extensions;
  for (const std::string& file : sourceFiles) extensions.push_back(ExtensionPart(file));
  return SmallestFreeTableName(FolderEntryNames(fs, folder), prefix, extensions, NamesOfSwapRecords(fs, folder));
}

std::vector<std::string> SavedFileNames(const std::vector<std::string>& sourceFiles, const std::string& saved) {
  std::vector<std::string> names;
  // Keeps the order of sourceFiles, so saved name i belongs to source file i: with saved "old1",
  // "Orders.KV2" becomes "old1.KV2".
  for (const std::string& file : sourceFiles) names.push_back(saved + "." + ExtensionPart(file));
  return names;
}

TkvSwapRecord MakeSwapRecord(TkvSwapKind kind, const std::vector<std::string>& sourceFiles,
                             const std::string& temporary, const TkvDataDictionary& temporaryLayout,
                             const std::string& saved) {
  TkvSwapRecord record;
  record.kind = kind;
  record.phase = TkvSwapPhase::Copying;
  // The new files take the main file's spelling of the table's name.
  record.sourceTable = TablePart(sourceFiles.front());
  record.temporaryTable = temporary;
  record.savedTable = saved;
  record.sourceFiles = sourceFiles;
  record.savedFiles = SavedFileNames(sourceFiles, saved);
  // A copy takes the temporary name, so the caller's layout stays as it was.
  TkvDataDictionary named = temporaryLayout;
  named.SetBuilt(false);
  named.SetTableName(temporary);
  // Both lists grow in step, so entry i of one belongs to entry i of the other: "tmp1.KV2" is
  // paired with "Orders.KV2" when the source table is "Orders".
  for (const std::string& path : TkvTableStore::FileNames("", named)) {
    const std::string file = os::NameOf(path);
    record.temporaryFiles.push_back(file);
    record.targetFiles.push_back(record.sourceTable + "." + ExtensionPart(file));
  }
  return record;
}

}  // namespace tabulon
