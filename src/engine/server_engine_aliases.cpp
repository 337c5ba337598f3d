// Alias operations of the server engine. Every change runs under the alias
// list's write lock, the save included; lists and lookups under its read
// lock. Paths that clients give are canonical and confined (path_policy.h);
// the engine's own callers (the operator's tools, the server's registration
// of its databases) are not confined.
#include <string>
#include <vector>

#include "engine/path_policy.h"
#include "engine/api/wire_records.h"
#include "engine/security_monitor.h"
#include "engine/server_engine.h"

namespace tabulon {

namespace {

// Reads the list through ItemsLocked, so the caller must already hold the portal; both callers
// here hold it for writing. The result feeds CanonicalDatabasePath, which gets the folders of the
// existing aliases along with the path to check.
std::vector<std::string> AliasFoldersLocked(const TkvAliasList& aliases) {
  std::vector<std::string> folders;
  for (const TkvAliasItem& item : aliases.ItemsLocked()) folders.push_back(item.path);
  return folders;
}

// Builds the whole list in a local buffer and moves it into entries at the end, so earlier content
// is replaced rather than appended to, and an empty alias list gives an empty buffer. The
// reservation is one kAliasListEntrySize per item, so three aliases reserve three entry sizes up
// front.
void WriteAliasEntries(const std::vector<TkvAliasItem>& items, std::vector<std::byte>& entries) {
  std::vector<std::byte> out;
  out.reserve(items.size() * kAliasListEntrySize);
  TkvAliasListWriter writer(out);
  for (const TkvAliasItem& item : items) writer.Write({item.name, item.path});
  entries = std::move(out);
}

}  // namespace

std::int32_t TkvServerEngine::DatabaseAddAlias(const TkvCaller& caller, std::uint32_t clientId, std::string_view alias,
                                               std::string_view path, bool checkDisk) {
  return RunOperation<TkvSrClient>(
      caller, clientId, TkvFrame{}.Action(engine_action::AliasAdd, engine_action::AliasAddFailed),
      [&](TkvSrClient& client) -> std::int32_t {
        TkvAliasList& aliases = configuration_->Aliases();
        // Taken before the path is resolved, because resolving reads the alias folders. Holding it
        // until the lambda returns makes check, insert and save one step for other users of the
        // list.
        TkvPortalWriteLock lock(aliases.Portal());
        std::string canonical;
        std::int32_t code = CanonicalDatabasePath(*configuration_, path, !caller.IsInternal(),
                                                  AliasFoldersLocked(aliases), canonical);
        // Runs only for an accepted path, so code holds whichever step failed first and one branch
        // below reports both. The entry stores the canonical path, not the caller's spelling.
        if (code == result::Success) code = aliases.AddLocked(TkvAliasItem{std::string(alias), canonical, checkDisk});
        if (code != result::Success) {
          Notify(client, engine_action::AliasAddFailed);
          return code;
        }
        // A failed save is reported by the configuration's log; the running
        // server keeps the alias.
        configuration_->SaveAliases();
        return result::Success;
      });
}

std::int32_t TkvServerEngine::DatabaseAliasList(const TkvCaller& caller, std::uint32_t clientId,
                                                std::vector<std::byte>& entries) {
  return RunOperation<TkvSrClient>(caller, clientId, TkvFrame{}.Action(engine_action::ClientRead),
                                   [&](TkvSrClient&) {
                                     // Items() is called with no portal held here; ItemsLocked()
                                     // is the form for code that already holds it.
                                     WriteAliasEntries(configuration_->Aliases().Items(), entries);
                                     return result::Success;
                                   });
}

std::int32_t TkvServerEngine::RecoveryAliasList(const TkvCaller& caller, std::uint32_t clientId,
                                                std::vector<std::byte>& entries) {
  // Differs from DatabaseAliasList only in its frame, which starts from TkvFrame::ForClosing();
  // the entries are written the same way.
  return RunOperation<TkvSrClient>(caller, clientId, TkvFrame::ForClosing().Action(engine_action::ClientRead),
                                   [&](TkvSrClient&) {
                                     WriteAliasEntries(configuration_->Aliases().Items(), entries);
                                     return result::Success;
                                   });
}

namespace {

// What a change of an alias asks for.
struct AliasChange {
  // The three views borrow the caller's text, so an AliasChange must not outlive the call it was
  // built for.
  std::string_view alias;
  std::string_view newName;  // empty: keep
  std::string_view newPath;  // empty: keep (or refuse, when pathRequired)
  // Has no "keep" setting: a rename that passes false stores false even if the old entry had true.
  bool checkDisk = false;
  bool pathRequired = false;
};

}  // namespace

// "DatabaseModifyAlias" and "DatabaseChgAliasPath": both ask action 32 (fail
// 33) before and 34 (fail 35) before the new entry goes in, so that a client
// without "Delete" and "Insert" cannot re-point an alias. A change that
// fails after the old entry was taken out puts it back, so a refused change
// never loses the alias.
static std::int32_t ChangeAlias(TkvServerConfiguration& configuration, const TkvCaller& caller,
                                const std::function<std::int32_t(int, int)>& notify, const AliasChange& change) {
  TkvAliasList& aliases = configuration.Aliases();
  TkvPortalWriteLock lock(aliases.Portal());
  // Asked before the lookup, so a refused client gets the same answer whether or not the alias
  // exists.
  const std::int32_t refused = notify(kChangeAliasPathActions[0][0], kChangeAliasPathActions[0][1]);
  if (refused != result::Success) return refused;
  // A copy, not a reference into the list: it must survive RemoveLocked to be put back on failure.
  const std::optional<TkvAliasItem> old = aliases.FindLocked(change.alias);
  if (!old) {
    notify(engine_action::AliasDeleteFailed, engine_action::Failed);
    return result::UnknownDatabase;
  }
  TkvAliasItem item{change.newName.empty() ? old->name : std::string(change.newName), old->path, change.checkDisk};
  // Skipped when a modify gives no new path: the stored path is then kept as it is, without being
  // resolved again.
  if (!change.newPath.empty() || change.pathRequired) {
    std::string canonical;
    // Resolved while the old entry is still in the list, so a rejected path returns with nothing
    // to undo.
    const std::int32_t code = CanonicalDatabasePath(configuration, change.newPath, !caller.IsInternal(),
                                                    AliasFoldersLocked(aliases), canonical);
    if (code != result::Success) {
      notify(engine_action::AliasAddFailed, engine_action::Failed);
      return code;
    }
    item.path = std::move(canonical);
  }
  // The old entry leaves first because the new one may carry the same name, as in every pure path
  // change.
  if (!aliases.RemoveLocked(old->name)) {
    notify(engine_action::AliasDeleteFailed, engine_action::Failed);
    return result::UnknownDatabase;
  }
  // A refusal here skips the insert and falls through to the restore below, with the refusal as
  // the returned code.
  std::int32_t code = notify(kChangeAliasPathActions[1][0], kChangeAliasPathActions[1][1]);
  if (code == result::Success) {
    code = aliases.AddLocked(item);
    if (code != result::Success) notify(engine_action::AliasAddFailed, engine_action::Failed);
  }
  // Both a refusal and a failed insert end here. If renaming A to B fails in AddLocked, A goes
  // back in and the insert's code is returned without a save. The write lock, held since before
  // the lookup, keeps others from seeing the list without A.
  if (code != result::Success) {
    aliases.AddLocked(*old);
    return code;
  }
  configuration.SaveAliases();
  return result::Success;
}

std::int32_t TkvServerEngine::DatabaseChgAliasPath(const TkvCaller& caller, std::uint32_t clientId,
                                                   std::string_view alias, std::string_view newPath, bool checkDisk) {
  // The frame names no action, since ChangeAlias asks for its two actions itself through the
  // callback.
  return RunOperation<TkvSrClient>(caller, clientId, {}, [&](TkvSrClient& client) {
    // The empty new name keeps the alias's name, and pathRequired sends even an empty path through
    // the path check.
    return ChangeAlias(*configuration_, caller,
                       [&](int action, int fail) { return Notify(client, action, fail); },
                       AliasChange{alias, {}, newPath, checkDisk, true});
  });
}

std::int32_t TkvServerEngine::DatabaseModifyAlias(const TkvCaller& caller, std::uint32_t clientId,
                                                  std::string_view alias, std::string_view newName,
                                                  std::string_view newPath, bool checkDisk) {
  return RunOperation<TkvSrClient>(caller, clientId, {}, [&](TkvSrClient& client) {
    // With pathRequired false, an empty name or path leaves that part unchanged; if both are
    // empty, only checkDisk can change.
    return ChangeAlias(*configuration_, caller,
                       [&](int action, int fail) { return Notify(client, action, fail); },
                       AliasChange{alias, newName, newPath, checkDisk, false});
  });
}

std::int32_t TkvServerEngine::DatabaseDeleteAlias(const TkvCaller& caller, std::uint32_t clientId,
                                                  std::string_view alias) {
  return RunOperation<TkvSrClient>(
      caller, clientId, TkvFrame{}.Action(engine_action::AliasDelete, engine_action::AliasDeleteFailed),
      [&](TkvSrClient& client) -> std::int32_t {
        TkvAliasList& aliases = configuration_->Aliases();
        TkvPortalWriteLock lock(aliases.Portal());
        // Lookup and removal are one call, so an unknown alias is reported from its result and the
        // save is reached only after a real removal.
        if (!aliases.RemoveLocked(alias)) {
          Notify(client, engine_action::AliasDeleteFailed);
          return result::UnknownDatabase;
        }
        configuration_->SaveAliases();
        return result::Success;
      });
}

std::int32_t TkvServerEngine::DatabaseGetAliasPath(const TkvCaller& caller, std::uint32_t clientId,
                                                   std::string_view alias, std::string& path) {
  return RunOperation<TkvSrClient>(caller, clientId, TkvFrame{}.Action(engine_action::ClientRead),
                                   [&](TkvSrClient&) {
                                     // The result of Path is handed on unchecked, so Success alone
                                     // does not tell the caller that the alias was found.
                                     path = configuration_->Aliases().Path(alias);
                                     return result::Success;
                                   });
}

}  // namespace tabulon
