/*
 * Starts a rebuild through the engine and then watches it from the calling thread, reading its
 * status at short intervals until the status says finished. The id the start call gives back ties
 * the later calls together: both the status reads and the cancel use it. The last status read
 * decides the outcome, its error code choosing between the summary and the two kinds of failure
 * message. For a restructure, the map texts are prepared beforehand, so that an impossible pair of
 * fields is refused before a run begins.
 */
#include "rebuild_runner.h"

#include <chrono>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include "engine/api/wire_records.h"
#include "engine/rebuild_field_map.h"
#include "exit_codes.h"
#include "os/code_page.h"
#include "os/interrupt.h"
#include "os/terminal.h"
#include "progress.h"
#include "table_session.h"

namespace tabulon::kvtool {

namespace {

// How often the status is looked at.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

const char* Done(TkvRebuildCommand command) {
  switch (command) {
    case TkvRebuildCommand::Pack: return "packed";
    case TkvRebuildCommand::Reindex: return "reindexed";
    case TkvRebuildCommand::Restructure: return "restructured";
  }
  // Reached only for a value outside the enumerators; the switch has no default.
  return "rebuilt";
}

std::string Seconds(std::chrono::steady_clock::duration elapsed) {
  // Two fixed decimals: 1534 milliseconds become "1.53 s".
  std::ostringstream out;
  out << std::fixed << std::setprecision(2) << std::chrono::duration<double>(elapsed).count() << " s";
  return out.str();
}

}  // namespace

// Names are compared and kept in their stored Windows-1252 bytes, and turned back into UTF-8 for
// messages. map is filled before the pairs are judged, so after a false answer its content must
// not be used.
bool RestructureMap(const TkvDataDictionary& oldLayout, const TkvDataDictionary& newLayout, bool byName,
                    const std::vector<std::string>& explicitMap, std::vector<std::string>& map, std::string& why) {
  std::vector<std::pair<std::string, std::string>> pairs;  // new field, text
  if (byName) {
    for (const TkvFieldDesc& field : newLayout.Fields()) {
      // A new field the old layout lacks gets no pair here. It is no error: without an explicit
      // text the field stays null.
      if (oldLayout.FindField(field.name) >= 0) pairs.emplace_back(field.name, field.name + "=");
    }
  }
  for (const std::string& typed : explicitMap) {
    std::string text;
    if (!os::Utf8ToCp1252(typed, text).ok) {
      why = "the map \"" + os::EscapeControls(typed) + "\" has a character without a Windows-1252 form";
      return false;
    }
    // The first equals sign divides the text. "A=B=C" has the target A, and the whole text is
    // passed on for the map's own parser to judge.
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
      why = "the map \"" + os::EscapeControls(typed) + "\" is not of the form NEW=OLD";
      return false;
    }
    const std::string target = text.substr(0, equals);
    bool replaced = false;
    // An explicit text takes over the place of the pair it replaces. If --map-by-name gave "City="
    // and the operator typed "City=Town", the list holds just "City=Town" in the same position.
    for (auto& [field, existing] : pairs) {
      if (NamesEqual(field, target)) {
        existing = text;
        replaced = true;
      }
    }
    if (!replaced) pairs.emplace_back(target, text);
  }
  map.clear();
  for (const auto& [field, text] : pairs) map.push_back(text);
  // The engine judges the map again; judged here too, its refusal can name
  // the fields.
  TkvSrFieldMapList judged;
  std::string fault;
  // An empty map is valid and is not built: it asks for the records to be copied as they are. A
  // fault from Build comes in stored bytes, hence the conversion.
  if (!map.empty() && judged.Build(oldLayout, newLayout, map, fault) != result::Success) {
    why = os::EscapeControls(os::Cp1252ToUtf8(fault));
    return false;
  }
  if (const TkvSrFieldMapListItem* refused = judged.FirstRefusedPair()) {
    why = "the field " + os::EscapeControls(os::Cp1252ToUtf8(refused->source.desc.name)) + " (" +
          std::string(FieldTypeName(refused->source.desc.type)) + ") cannot be copied into the field " +
          os::EscapeControls(os::Cp1252ToUtf8(refused->target.desc.name)) + " (" +
          std::string(FieldTypeName(refused->target.desc.type)) + "): incompatible field types";
    return false;
  }
  return true;
}

int RunRebuild(TkvServerEngine& engine, const TkvCaller& caller, std::uint32_t clientId, std::uint32_t databaseId,
               const TkvRebuildRequest& request, const std::string& command, const std::string& display) {
  const auto report = [&](const std::string& message) {
    // Standard output is flushed first so that text already printed there appears ahead of the
    // message.
    std::cout.flush();
    std::cerr << "kvtool " << command << ": " << message << "\n";
  };
  // A steady clock, so a change of the system time during a long run does not distort the elapsed
  // time.
  const auto started = std::chrono::steady_clock::now();
  std::uint32_t id = kNoRebuild;
  std::int32_t code = result::Success;
  switch (request.command) {
    case TkvRebuildCommand::Pack:
      code = engine.PackTable(caller, databaseId, request.table, id);
      break;
    case TkvRebuildCommand::Reindex:
      code = engine.ReindexTable(caller, databaseId, request.table, request.index, 0, id);
      break;
    case TkvRebuildCommand::Restructure:
      code = engine.RestructureTable(caller, databaseId, request.table, request.dictionary, request.map, id);
      break;
  }
  // A refused start leaves no run to follow, so this returns before the polling begins.
  if (code != result::Success) {
    report(display + ": the run could not start: " + TkvTableSession::ResultText(code));
    return kExitError;
  }

  // Ctrl-C asks the run to stop; a pack or restructure that has begun its
  // swap finishes it.
  os::TkvInterruptWatch interrupt;
  // Set at the first Ctrl-C so that the cancel is sent once. The loop goes on polling afterwards,
  // because the run is over only when its status says so.
  bool cancelled = false;
  const bool terminal = os::StandardErrorIsTerminal();
  std::unique_ptr<TkvProgressBar> withTotal;
  std::uint32_t nextTenth = 1;
  TkvRebuildStatusRecord status;
  for (;;) {
    std::vector<std::byte> bytes;
    bool present = false;
    code = engine.GetRebuildStatus(caller, id, clientId, bytes, present);
    if (code != result::Success || !present) {
      report(display + ": the run's status was lost" +
             (code != result::Success ? ": " + TkvTableSession::ResultText(code) : std::string()));
      return kExitError;
    }
    status = ReadRebuildStatus(bytes).value_or(TkvRebuildStatusRecord{});
    if (terminal) {
      // The total may still be 0 in the first polls. The bar takes its total at construction, so
      // it is made once a status gives one; a run over an empty table gets no bar.
      if (withTotal == nullptr && status.totalRecords > 0) {
        withTotal = std::make_unique<TkvProgressBar>(command, status.totalRecords);
      }
      if (withTotal != nullptr) withTotal->Update(status.recordsRead, status.recordsRead);
    } else if (status.totalRecords > 0) {
      // A loop, since progress can pass several tenths between two polls. A first reading of 37
      // percent prints 10, 20 and 30 and leaves nextTenth at 4. A finished run prints no further
      // tenths; the summary or the error follows at once.
      while (nextTenth <= 10 && status.percentDone >= nextTenth * 10 && !status.finished) {
        std::cerr << "kvtool " << command << ": " << display << ": " << nextTenth * 10 << "% ("
                  << status.recordsRead << " of " << status.totalRecords << " records)" << std::endl;
        ++nextTenth;
      }
    }
    // Tested ahead of the interrupt, so a run that has already ended is not sent a cancel.
    if (status.finished) break;
    if (!cancelled && interrupt.Requested()) {
      cancelled = true;
      engine.CancelRebuild(caller, id);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  if (withTotal != nullptr) withTotal->Clear();
  const std::string counts = std::to_string(status.recordsRead) + " records read, " +
                             std::to_string(status.recordsWritten) +
                             (request.command == TkvRebuildCommand::Reindex ? " keys added" : " written");
  // The status decides, not the cancelled flag: a run that completed in spite of Ctrl-C is
  // reported as a success. This test comes before the general one because a cancel is an error
  // code too.
  if (status.errorCode == result::OperationCancelled) {
    report(display + ": interrupted after " + counts + "; the table is left as it was" +
           (request.command == TkvRebuildCommand::Reindex ? " but for the index, which a new reindex completes"
                                                          : ""));
    return kExitError;
  }
  if (status.errorCode != result::Success) {
    report(display + ": the run failed after " + counts + ": " + TkvTableSession::ResultText(status.errorCode));
    return kExitError;
  }
  // The time covers the start call and the polling, so it can include up to about one poll
  // interval after the real end.
  std::cout << display << ": " << Done(request.command) << ": " << counts << " in "
            << Seconds(std::chrono::steady_clock::now() - started) << "\n";
  return kExitSuccess;
}

}  // namespace tabulon::kvtool
