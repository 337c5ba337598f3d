// What kvtool's pack, reindex and restructure share, in the file form and
// in the --home form: the run started through an engine in this process,
// its status followed (a progress bar on a terminal, a plain line at each
// tenth otherwise), Ctrl-C turned into a cancel, and a summary line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/server_engine.h"
#include "storage/data_dictionary.h"

namespace tabulon::kvtool {

enum class TkvRebuildCommand { Pack, Reindex, Restructure };

struct TkvRebuildRequest {
  TkvRebuildCommand command = TkvRebuildCommand::Pack;
  std::string table;                  // stored bytes
  std::string index;                  // reindex: the index's name (stored bytes)
  std::vector<std::byte> dictionary;  // restructure: the new layout's stream form
  std::vector<std::string> map;       // restructure: "NEW=OLD" texts (stored bytes)
};

// The texts of a restructure's map: with byName "NAME=" for every field of
// newLayout that oldLayout has too; then each of explicit ("NEW=OLD", as
// the operator typed them, UTF-8), which replaces a text for the same new
// field. why is set (and false answered) for a text without "=" or without
// a Windows-1252 form, a name neither layout has, a field named twice, or a
// pair of fields whose types no value can be converted between.
bool RestructureMap(const TkvDataDictionary& oldLayout, const TkvDataDictionary& newLayout, bool byName,
                    const std::vector<std::string>& explicitMap, std::vector<std::string>& map, std::string& why);

// Runs the rebuild of request on the database; display names the table in
// messages. Prints progress to stderr and the summary to stdout; answers
// the exit code (0 when the run succeeded, 2 when it could not start,
// failed or was cancelled, with the status's error on stderr).
int RunRebuild(TkvServerEngine& engine, const TkvCaller& caller, std::uint32_t clientId, std::uint32_t databaseId,
               const TkvRebuildRequest& request, const std::string& command, const std::string& display);

}  // namespace tabulon::kvtool
