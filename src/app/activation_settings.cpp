/*
 * Works out what an activation imposes on the configuration: a RAM limit derived from physical
 * memory, a fixed group of general settings, and a freshly built alias list. The RAM figure feeds
 * the general settings, while the alias names are generated here and turned into folders below the
 * home folder. The functions keep no state of their own and change only the objects passed in.
 */
#include "app/activation_settings.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/read_write_portal.h"
#include "base/result_codes.h"
#include "engine/server_configuration.h"
#include "os/file_system.h"

namespace tabulon {

std::uint32_t ForcedMaxRam(std::uint64_t physicalBytes) {
  // The division leaves at most 2^44 - 1, so neither the signed type nor 2 * mb below can
  // overflow.
  const auto mb = static_cast<std::int64_t>(std::min<std::uint64_t>(physicalBytes / (1024 * 1024),
                                                                    std::numeric_limits<std::int64_t>::max() / 4));
  // 1024 MB gives min(768, 682) = 682, and 600 MB gives min(344, 400) = 344; the two terms meet at
  // 768 MB. The arithmetic is signed because less than 256 MB makes the first term negative: 200
  // MB gives -56, which the floor lifts to 50.
  std::int64_t ram = std::min(mb - 256, 2 * mb / 3);
  ram = std::max<std::int64_t>(ram, kMinForcedMaxRamMb);
  ram = std::min<std::int64_t>(ram, std::numeric_limits<std::int32_t>::max());
  return static_cast<std::uint32_t>(ram);
}

void ForceGeneralSettings(TkvGeneralSettings& settings, std::uint64_t physicalBytes) {
  settings.ServerName = std::string(kForcedServerName);
  settings.MaxRAM = ForcedMaxRam(physicalBytes);
  settings.UseSingleUser = true;
  settings.UseIPXSPX = false;
  settings.IPXSPXLFB = false;
  settings.TCPIPLFB = true;
  settings.AutoUp = true;
  settings.DebugLog = false;
  settings.LstMsgIntvl = 30000;
  settings.KAInterval = 5000;
  settings.KARetries = 30;
  settings.Priority = 0;
}

std::size_t MaxHomeLength() { return TkvAliasItem::kMaxPathLength - kLongestStationFolder; }

namespace {

std::vector<std::string> StationAliasNames() {
  std::vector<std::string> names = {"TABULON",   "STANDATA",  "ROTADATA",  "BLOKDATA",  "LOGDATA",   "BOOKDATA",
                                    "JOURDATA",  "ROTADATA2", "BOOKDATA2", "BLOKDATA2", "LOGDATA2",  "JOURDATA2",
                                    "STANDATA2", "STANDATA3", "STANDATA4", "ROTADATA3", "ROTADATA4", "BOOKDATA3",
                                    "BOOKDATA4", "BLOKDATA3", "BLOKDATA4", "LOGDATA3",  "LOGDATA4",  "JOURDATA3",
                                    "JOURDATA4"};
  // Sets 5 to 20 add 16 * 6 = 96 names to the 25 above, 121 in all.
  for (int n = 5; n <= 20; ++n) {
    for (std::string_view kind : {"STANDATA", "ROTADATA", "BLOKDATA", "LOGDATA", "BOOKDATA", "JOURDATA"}) {
      names.push_back(std::string(kind) + std::to_string(n));
    }
  }
  return names;
}

}  // namespace

TkvStationCounts RegisterStationAliases(TkvServerConfiguration& configuration, const std::string& home,
                                        std::string& error) {
  try {
    TkvAliasList& aliases = configuration.Aliases();
    {
      // Held from the clearing to the last addition, so that other holders of the portal's lock do
      // not meet a half-filled list; the inner block releases it before the save.
      TkvPortalWriteLock lock(aliases.Portal());
      aliases.ClearLocked();
      configuration.ChangeGeneral([](TkvGeneralSettings& general) { general.UseEncrypt = false; });
      for (const std::string& name : StationAliasNames()) {
        TkvAliasItem item;
        item.name = name;
        item.path = name == "TABULON" ? home : os::JoinPath(home, name);
        item.checkDisk = true;
        const std::int32_t code = aliases.AddLocked(std::move(item));
        // Only the first failure is kept, and the loop goes on to the remaining aliases. The
        // caller must pass error in empty, or nothing is recorded.
        if (code != result::Success && error.empty()) {
          error = "the alias " + name + " was refused (result " + std::to_string(code) + ")";
        }
      }
    }
    const std::int32_t saved = configuration.SaveAliases();
    if (saved != result::Success && error.empty()) error = "saving the aliases failed (result " + std::to_string(saved) + ")";
  } catch (const std::exception& e) {
    if (error.empty()) error = e.what();
  }
  return TkvStationCounts::Registered();
}

}  // namespace tabulon
