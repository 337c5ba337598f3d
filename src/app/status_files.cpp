/*
 * Formats the station's status text from a facts record and puts it into the home folder, and
 * keeps the empty marker file beside it. StatusFileGroups touches no file: it turns the facts into
 * an ordered list of text blocks. WriteStatusFile takes such a list, writes it to a temporary file
 * block by block, then renames that over the final name. Failures come back through the return
 * value and the error text, which is assigned only on failure, so callers should pass it in empty.
 */
#include "app/status_files.h"

#include <cerrno>

#include "os/file_system.h"

namespace tabulon {

namespace {

constexpr std::string_view kEol = "\r\n";
// Lies in the same folder as its target, so the rename never has to cross file systems.
constexpr std::string_view kStatusTempName = ".tabhost.ini.new";

void Line(std::string& text, std::string_view key, const std::string& value) {
  text.append(key).append("=").append(value).append(kEol);
}

// A status file is made afresh, readable by the server's group, never
// through a link or onto a FIFO.
os::TkvOpenOptions StatusFileOptions(bool writeThrough) {
  os::TkvOpenOptions options;
  options.create = os::TkvFileCreate::CreateAlways;
  options.writeThrough = writeThrough;
  options.mode = 0640;
  options.noFollow = true;
  // Under POSIX, opening a FIFO for writing without a reader would otherwise block the caller.
  options.nonBlocking = true;
  return options;
}

std::string Numbered(std::string_view key, std::size_t n) { return std::string(key) + std::to_string(n); }

}  // namespace

TkvStationCounts TkvStationCounts::Base() {
  TkvStationCounts counts;
  counts.kinds.fill(kBaseCount);
  counts.blocks.fill(1);
  for (std::size_t i = 0; i < 4; ++i) counts.blocks[i] = kBaseCount;
  return counts;
}

TkvStationCounts TkvStationCounts::Registered() {
  TkvStationCounts counts;
  counts.kinds.fill(kBaseCount + 16);
  counts.blocks.fill(kBaseCount + 16);
  return counts;
}

// The order of the groups matters: the writer stops at the first failure, so a cut file holds a
// leading part of this list.
std::vector<std::string> StatusFileGroups(const TkvStatusFacts& facts) {
  std::vector<std::string> groups;
  groups.push_back(std::string("[System]").append(kEol));
  std::string net;
  // A local-only server writes the key with an empty value, even when netName is filled in.
  Line(net, "NetName", facts.onlyLocal ? std::string() : facts.netName);
  groups.push_back(std::move(net));
  groups.push_back(std::string(facts.onlyLocal ? "Local=1" : "Local=0").append(kEol));
  groups.push_back(std::string("FailSafe=0").append(kEol));

  std::string counts;
  // The kind indexes both the name table and the counters, so the two must keep the same order.
  // With the base counts, kStan gives "STANDATACOUNT=4".
  const auto count = [&](TkvStationKind kind) {
    Line(counts, std::string(kStationKinds[kind]) + "COUNT", std::to_string(facts.counts.kinds[kind]));
  };
  count(kStan);
  count(kRota);
  count(kBlok);
  count(kLog);
  count(kBook);
  // One block count per booking set; there are no more booking sets than
  // block counters.
  const std::int32_t bookings = facts.counts.kinds[kBook];
  // Keys count from 1 and the array from 0: BOOKBLOKCOUNT5 shows blocks[4]. The second test keeps
  // the index inside the array when the booking count exceeds 20; a count of zero or less writes
  // no line.
  for (std::int32_t n = 1; n <= bookings && static_cast<std::size_t>(n) <= TkvStationCounts::kBookingSets; ++n) {
    Line(counts, Numbered("BOOKBLOKCOUNT", static_cast<std::size_t>(n)),
         std::to_string(facts.counts.blocks[static_cast<std::size_t>(n - 1)]));
  }
  count(kJour);
  groups.push_back(std::move(counts));

  std::string list;
  Line(list, "DCount", std::to_string(facts.databases.entries.size()));
  std::size_t n = 0;
  for (const TDatabaseItem& item : facts.databases.entries) {
    ++n;
    Line(list, Numbered("DName", n), item.name);
    Line(list, Numbered("DStan", n), std::to_string(item.stan));
    Line(list, Numbered("DLog", n), std::to_string(item.log));
    Line(list, Numbered("DBook", n), std::to_string(item.book));
    Line(list, Numbered("DRota", n), std::to_string(item.rota));
    Line(list, Numbered("DBlok", n), std::to_string(item.blok));
    Line(list, Numbered("DJour", n), std::to_string(item.jour));
    Line(list, Numbered("DBookBlok", n), std::to_string(item.bookBlok));
    Line(list, Numbered("DCentral", n), std::to_string(item.central));
    std::size_t m = 0;
    // Modules are numbered afresh for each database: the second module of the third database gets
    // the key "E3_2". A database without modules has only its "EAntal" line, with 0.
    for (const std::string& module : item.modules) {
      ++m;
      Line(list, "E" + std::to_string(n) + "_" + std::to_string(m), module);
    }
    Line(list, Numbered("EAntal", n), std::to_string(item.modules.size()));
  }
  groups.push_back(std::move(list));
  return groups;
}

// The count alone does not prove success: six groups written followed by a failed rename answers 6
// with error set.
std::size_t WriteStatusFile(os::TkvFileSystem& fs, const std::string& home, std::span<const std::string> groups,
                            std::string& error) {
  const std::string temp = os::JoinPath(home, kStatusTempName);
  const std::string path = os::JoinPath(home, kStatusFileName);
  os::TkvIoStatus status;
  std::unique_ptr<os::TkvFile> file = fs.Open(temp, StatusFileOptions(false), status);
  if (file == nullptr) {
    error = "cannot create " + temp + ": " + os::ErrorText(status.error);
    return 0;
  }
  std::size_t written = 0;
  std::uint64_t offset = 0;
  for (const std::string& group : groups) {
    status = file->Write(offset, {reinterpret_cast<const std::byte*>(group.data()), group.size()});
    // A write that reports success but took fewer bytes also counts as failed, and is reported as
    // EIO because it has no error code of its own.
    if (!status.ok() || status.bytes != group.size()) {
      error = "writing " + temp + " stopped after " + std::to_string(written) + " of " + std::to_string(groups.size()) +
              " groups: " + os::ErrorText(status.ok() ? EIO : status.error);
      // A short write leaves part of the group: the file ends after the
      // last group written in full.
      file->SetEnd(offset);
      break;
    }
    // Moves on only after a full group. If the 10 bytes of "[System]" with its line end are
    // written and the next group stops halfway, offset is still 10 and the file is cut there.
    offset += group.size();
    ++written;
  }
  // What was written is the file, complete or not: readers never see a
  // file being written, only the old one or this.
  file->Sync();
  file->Close();
  file.reset();
  // Comes after the sync, so that the final name is not given to data still waiting to be written
  // out.
  status = fs.Rename(temp, path, false);
  if (!status.ok()) {
    error = "cannot rename " + temp + " to " + path + ": " + os::ErrorText(status.error);
    fs.Remove(temp);
    return written;
  }
  // The rename changes the folder rather than the file, so the folder needs a sync of its own.
  fs.SyncFolder(home);
  return written;
}

// Needs no temporary file: the message is the file's existence, so there is no content a reader
// could see half written.
bool WriteHaltedFile(os::TkvFileSystem& fs, const std::string& home, std::string& error) {
  const std::string path = os::JoinPath(home, kHaltedFileName);
  os::TkvIoStatus status;
  std::unique_ptr<os::TkvFile> file = fs.Open(path, StatusFileOptions(true), status);
  if (file == nullptr) {
    error = "cannot create " + path + ": " + os::ErrorText(status.error);
    return false;
  }
  file->Close();
  fs.SyncFolder(home);
  return true;
}

bool RemoveHaltedFile(os::TkvFileSystem& fs, const std::string& home, std::string& error) {
  const std::string path = os::JoinPath(home, kHaltedFileName);
  if (!fs.Exists(path)) return true;
  const os::TkvIoStatus status = fs.Remove(path);
  // The file may vanish between the Exists test and this call; ENOENT then means the wanted result
  // is already there.
  if (!status.ok() && status.error != ENOENT) {
    error = "cannot remove " + path + ": " + os::ErrorText(status.error);
    return false;
  }
  fs.SyncFolder(home);
  return true;
}

}  // namespace tabulon
