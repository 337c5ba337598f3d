/*
 * Builds and runs the server engine: it wires the buffer manager, configuration, caches, rebuild
 * list and object lists together, walks them through start and shutdown, and frees clients,
 * sessions, databases and cursors. Each client's objects form a tree guarded by that client's tree
 * mutex. Whoever marks an object freed under that mutex owns the job of calling FreeTree on it,
 * outside the mutex. Freeing starts from a close call, from the end of an operation
 * (TkvActivation), from garbage collection or from shutdown. Configuration must load before
 * recovery, because recovery walks the alias list.
 */
#include "engine/server_engine.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/event_log.h"
#include "base/exceptions.h"
#include "base/temp_storage.h"
#include "engine/folder.h"
#include "engine/rebuild_list.h"
#include "engine/simple_table.h"
#include "engine/table_cache.h"
#include "os/file_system.h"
#include "storage/buffer_manager.h"
#include "txn/recovery_engine.h"

namespace tabulon {

namespace {

// How often the shut-down wait looks at the clock while it waits for the
// last client to go (the clock may be a test's, which moves in steps).
constexpr std::uint32_t kWaitSliceMs = 10;
// Shortest interval the collection timer is given.
constexpr std::uint32_t kMinCollectIntervalMs = 10;

// Cuts by bytes and leaves shorter text alone: "abcdef" with length 4 becomes "abcd".
std::string Cut(std::string text, std::size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

// The given environment, or the process's, which lives for the process.
std::shared_ptr<os::TkvEnvironment> EnvironmentOrProcess(std::shared_ptr<os::TkvEnvironment> given) {
  if (given != nullptr) return given;
  // The empty deleter lets the shared pointer refer to the process's environment without owning
  // it, so dropping the last copy destroys nothing.
  return std::shared_ptr<os::TkvEnvironment>(&os::TkvEnvironment::Default(), [](os::TkvEnvironment*) {});
}

}  // namespace

// ---- Construction ---------------------------------------------------------------

TkvServerEngine::TkvServerEngine() : TkvServerEngine(TkvServerEngineOptions{}) {}

// The order of the body matters. The buffer manager needs the folder and the environment's file
// layer, and the configuration keeps a reference to the buffer manager, so each is made after what
// it uses.
TkvServerEngine::TkvServerEngine(TkvServerEngineOptions options)
    : environment_(EnvironmentOrProcess(std::move(options.environment))),
      clock_(environment_->Clock()),
      utcNow_(options.utcNow ? std::move(options.utcNow) : [] { return std::chrono::system_clock::now(); }),
      shutdownWaitMs_(options.shutdownWaitMs),
      ownQueue_(std::make_unique<TkvMainThreadQueue>()),
      mainQueue_(ownQueue_.get()),
      lifeToken_(std::make_shared<TkvServerEngine*>(this)) {
  settings_.configDir = Cut(std::move(options.configDir), kMaxConfigDirLength);
  // Copied here because options.configuration is moved into the configuration further down;
  // RunRecovery reads the recovery policy from this copy.
  txnSettings_ = options.configuration.txnSettings;
  folders_ = std::make_unique<TkvSrFolderList>();
  tables_ = std::make_unique<TkvSrTableList>();
  bufferManager_ = std::make_unique<TkvBufferManager>(settings_.configDir.empty() ? "." : settings_.configDir,
                                                      environment_->FileSystem(), clock_);
  // The configuration takes a plain pointer. The engine's shared pointer environment_ keeps the
  // environment alive for it.
  options.configuration.environment = environment_.get();
  configuration_ = std::make_unique<TkvServerConfiguration>(*bufferManager_, std::move(options.configuration));
  configuration_->SetConfigDir(settings_.configDir);
  // The configuration reports through the engine's log writer, which stays
  // silent while the server is read-only.
  configuration_->SetLog([this](std::string_view text) { LogLine(text); });
  // The configuration tables are not read yet, so this is the record's starting value; Load hands
  // the stored limit to the buffer manager later.
  bufferManager_->SetMaxRAM(configuration_->General().MaxRAM);
  // The simple tables park their pages in temporary storage of their own,
  // of the configured size, beside the buffer manager's.
  simpleSpace_ = std::make_unique<TkvSimpleTableSpace>(
      [this]() -> std::unique_ptr<TkvBaseTempStorage> {
        const std::string dir = ConfigDir();
        // The size is widened to 64 bits before the multiplication: 2048 MB is 2,147,483,648
        // bytes, one more than a signed 32-bit number holds. A setting of 0 or less counts as 1
        // MB.
        return std::make_unique<TkvTempStorageMM>(
            dir.empty() ? "." : dir, TkvSimpleTableSpace::kPageSize,
            static_cast<std::uint64_t>(std::max(configuration_->General().TempStoreSize, 1)) * 1'048'576,
            configuration_->FileSystem());
      },
      options.simpleTableRamBytes);
  sqlTraceFile_ = std::move(options.sqlTraceFile);
  rebuildProbe_ = options.rebuildProbe;
  // The list gives a rebuild's id back through this callback, so rebuild ids come from the same
  // pool as the ids of engine objects.
  rebuilds_ = std::make_unique<TkvSrRebuildList>([this](std::uint32_t id) { ids_.Release(id); });
}

TkvServerEngine::~TkvServerEngine() {
  // No rebuild runs on beyond this point: they use the clients, tables and
  // buffer manager freed below.
  rebuilds_->CancelAndJoinAll();
  // The walk to Inactive shuts down as usual (timer, SQL engine, clients).
  Destroy();
  StopGcTimer();
  // Collection notices still waiting in a main thread queue hold only a weak reference to this
  // token. Once it is gone they return without touching the engine.
  lifeToken_.reset();
  SetSQLEngine(nullptr);
  // Whatever is left (an engine destroyed without ever being walked down
  // while clients were attached) goes now.
  for (const TkvServerObject::Ptr& client : clients_.Snapshot()) {
    // The client is marked freed without asking ShouldCloseLocked, as ForceOutClients does,
    // because no later operation end or collection will come to free it.
    bool claimed = false;
    {
      std::lock_guard tree(client->Client().TreeMutex());
      if (!client->FreedLocked()) {
        client->ForceCloseLocked();
        client->MarkFreedLocked();
        claimed = true;
      }
    }
    if (claimed) FreeTree(client);
  }
  // Tables close before their folders, and both before the configuration
  // and the buffer manager they use.
  tables_->Clear();
  folders_->Clean();
}

// ---- Properties -------------------------------------------------------------------

bool TkvServerEngine::CollectGarbageEnabled() const { return configuration_->General().CollectEnabld; }

// The change runs under the configuration's lock and only notes whether the value differed. The
// timer restart and the save read the settings again, so they wait until that lock is released.
// Setting the same value does neither.
void TkvServerEngine::SetCollectGarbage(bool value) {
  bool changed = false;
  configuration_->ChangeGeneral([&](TkvGeneralSettings& general) {
    changed = general.CollectEnabld != value;
    general.CollectEnabld = value;
  });
  if (!changed) return;
  RestartGcTimerIfRunning();
  SaveGeneralSettings();
}

// A negative stored frequency reads as 0; StartGcTimer then raises it to its own minimum.
std::uint32_t TkvServerEngine::CollectFrequency() const {
  return static_cast<std::uint32_t>(std::max(configuration_->General().CollectFreq, 0));
}

// Values above the signed range are capped, not wrapped: 3,000,000,000 is stored as 2,147,483,647.
// As in SetCollectGarbage, an unchanged value neither restarts the timer nor saves.
void TkvServerEngine::SetCollectFrequency(std::uint32_t ms) {
  // The stored field is a signed 32-bit number.
  const auto stored = static_cast<std::int32_t>(std::min<std::uint32_t>(ms, 0x7FFF'FFFFu));
  bool changed = false;
  configuration_->ChangeGeneral([&](TkvGeneralSettings& general) {
    changed = general.CollectFreq != stored;
    general.CollectFreq = stored;
  });
  if (!changed) return;
  RestartGcTimerIfRunning();
  SaveGeneralSettings();
}

std::uint32_t TkvServerEngine::MaxRAM() const { return configuration_->General().MaxRAM; }

// Unlike the collection setters, this applies the limit and asks for a save even when the value is
// the same. The buffer manager keeps its own limit, so changing the record alone would have no
// effect on it.
void TkvServerEngine::SetMaxRAM(std::uint32_t megabytes) {
  configuration_->ChangeGeneral([&](TkvGeneralSettings& general) { general.MaxRAM = megabytes; });
  bufferManager_->SetMaxRAM(megabytes);
  SaveGeneralSettings();
}

std::string TkvServerEngine::ServerName() const { return configuration_->General().ServerName; }

// Changes the record in memory only; the name reaches the table with the next save of the general
// settings.
void TkvServerEngine::SetServerName(std::string name) {
  std::string cut = Cut(std::move(name), TkvSrClient::kMaxNameLength);
  configuration_->ChangeGeneral([&](TkvGeneralSettings& general) { general.ServerName = std::move(cut); });
}

bool TkvServerEngine::IsReadOnly() const { return configuration_->IsReadOnly(); }

// Takes effect at once for LogError and ConvertException, which ask for the flag at each call.
// Nothing is saved here.
void TkvServerEngine::SetReadOnly(bool value) {
  configuration_->ChangeGeneral([&](TkvGeneralSettings& general) { general.ReadOnly = value; });
}

bool TkvServerEngine::NoAutoSaveCfg() const { return configuration_->NoAutoSaveCfg(); }

void TkvServerEngine::SetNoAutoSaveCfg(bool value) {
  configuration_->ChangeGeneral([&](TkvGeneralSettings& general) { general.NoAutoSaveCfg = value; });
}

std::string TkvServerEngine::ConfigDir() const {
  std::lock_guard lock(settingsMutex_);
  return settings_.configDir;
}

// The folder is kept twice: in the engine's settings and in the configuration. The settings lock
// is released before the configuration is called, so the two locks are not held together here.
void TkvServerEngine::SetConfigDir(std::string dir) {
  std::string cut = Cut(std::move(dir), kMaxConfigDirLength);
  {
    std::lock_guard lock(settingsMutex_);
    settings_.configDir = cut;
  }
  configuration_->SetConfigDir(std::move(cut));
}

std::string TkvServerEngine::ScriptFile() const {
  std::lock_guard lock(settingsMutex_);
  return settings_.scriptFile;
}

void TkvServerEngine::SetScriptFile(const std::string& path) {
  std::lock_guard lock(settingsMutex_);
  settings_.scriptFile = Cut(path, kMaxScriptFileLength);
}

void TkvServerEngine::SetSQLEngine(TkvBaseSqlEngine* engine) {
  // The exchange hands the old engine to exactly one caller, so two threads replacing it cannot
  // both detach it. Setting the same engine again does not detach it, and null only detaches.
  TkvBaseSqlEngine* old = sqlEngine_.exchange(engine, std::memory_order_acq_rel);
  if (old != nullptr && old != engine) old->EngineDetached(*this);
}

void TkvServerEngine::SetMainThreadQueue(TkvMainThreadQueue* queue) {
  // Null goes back to the engine's own queue, so the stored pointer is never null.
  mainQueue_.store(queue != nullptr ? queue : ownQueue_.get(), std::memory_order_release);
}

std::uint32_t TkvServerEngine::ClientCount() const { return static_cast<std::uint32_t>(clients_.Count()); }
std::uint32_t TkvServerEngine::SessionListCount() const { return static_cast<std::uint32_t>(sessions_.Count()); }
std::uint32_t TkvServerEngine::DatabaseCount() const { return static_cast<std::uint32_t>(databases_.Count()); }
std::uint32_t TkvServerEngine::CursorCount() const { return static_cast<std::uint32_t>(cursors_.Count()); }

// ---- Frame helpers ----------------------------------------------------------------

bool TkvServerEngine::TkvActivation::Begin(TkvServerObject::Ptr object) {
  // An activation used a second time first gives up the object it holds; otherwise that object's
  // padlock would stay locked.
  End();
  TkvSrClient& client = object->Client();
  // The padlock is taken before the tree mutex and held for the whole activation, which lets one
  // activated operation at a time run on a client. The tree mutex is held just long enough to
  // change the object's state.
  client.Padlock().Lock();
  bool active;
  {
    std::lock_guard tree(client.TreeMutex());
    active = object->ActivateLocked();
  }
  if (!active) {
    // On refusal object_ stays empty, so End would do nothing; the padlock has to be given back
    // here.
    client.Padlock().Unlock();
    return false;
  }
  object_ = std::move(object);
  return true;
}

// Harmless to call twice, since the first call empties object_. The local pointer keeps the object
// alive until its padlock is unlocked. Freeing comes last, outside the tree mutex, because
// FreeIfMayClose locks that mutex itself. A close that was put off while the operation ran is
// completed there.
void TkvServerEngine::TkvActivation::End() noexcept {
  if (object_ == nullptr) return;
  TkvServerObject::Ptr object = std::move(object_);
  object_.reset();
  TkvSrClient& client = object->Client();
  bool tryFree;
  {
    std::lock_guard tree(client.TreeMutex());
    tryFree = object->DeactivateLocked();
  }
  // The padlock goes before the object does.
  client.Padlock().Unlock();
  if (tryFree) engine_.FreeIfMayClose(object);
}

// Statements have no unknown-id code of their own here and share InvalidHandle with values outside
// the enumeration.
std::int32_t TkvServerEngine::UnknownCode(TkvServerObjectKind kind) {
  switch (kind) {
    case TkvServerObjectKind::Client:
      return result::UnknownClientId;
    case TkvServerObjectKind::Session:
      return result::UnknownSessionId;
    case TkvServerObjectKind::Database:
      return result::UnknownDatabaseId;
    case TkvServerObjectKind::Cursor:
      return result::UnknownCursorId;
    case TkvServerObjectKind::Statement:
      break;
  }
  return result::InvalidHandle;
}

TkvServerObjectList& TkvServerEngine::ListOf(TkvServerObjectKind kind) const {
  switch (kind) {
    case TkvServerObjectKind::Client:
      return clients_;
    case TkvServerObjectKind::Session:
      return sessions_;
    case TkvServerObjectKind::Database:
      return databases_;
    case TkvServerObjectKind::Cursor:
      return cursors_;
    case TkvServerObjectKind::Statement:
      break;
  }
  RaiseInternalError("server engine: statements are listed by the SQL engine");
}

// While the server is read-only the error is still turned into its result code; it is just not
// written to the event log.
std::int32_t TkvServerEngine::ConvertException(std::exception_ptr error) noexcept {
  TkvBaseLog* log = IsReadOnly() ? nullptr : EventLog();
  return ExceptionToResult(std::move(error), log);
}

std::int32_t TkvServerEngine::Notify(TkvServerObject& object, int action, int failAction) {
  return NotifyExtenders(object.Extenders(), object, action, failAction);
}

void TkvServerEngine::LogError(std::string_view format, std::initializer_list<TkvFormatArg> args) const {
  if (IsReadOnly()) return;
  if (TkvBaseLog* log = EventLog()) log->WriteFormattedLine(format, args);
}

// Lets callers use the SQL engine without a null check: with none attached, server error 191 is
// raised with the server's name.
TkvBaseSqlEngine& TkvServerEngine::RequireSqlEngine() const {
  TkvBaseSqlEngine* sql = SQLEngine();
  if (sql == nullptr) RaiseServerError(191, {Name()});
  return *sql;
}

// ---- Objects ----------------------------------------------------------------------

void TkvServerEngine::PrepareObject(TkvServerObject& object, const char* context) {
  // The id comes first so that a monitor making its extender sees an object that already has one.
  object.SetId(ids_.Issue());
  ForEachMonitor([&](TkvBaseEngineMonitor& monitor) {
    if (!monitor.Interest().Holds(object.Kind())) return;
    // Caught for each monitor separately: one that fails is logged and leaves the object without
    // its extender, while the others still get their turn and the object is still made.
    try {
      object.AttachExtender(monitor.MakeExtender(object));
    } catch (...) {
      LogError("Monitor [%s] exception, %s: %s", {monitor.ClassName(), context, CurrentExceptionText()});
    }
  });
}

// True means the object is freed, now or earlier. False means it could not close yet: the request
// is recorded, and the end of an activation or a garbage collection frees it later.
bool TkvServerEngine::CloseObject(const TkvServerObject::Ptr& object) {
  bool claimed = false;
  {
    std::lock_guard tree(object->Client().TreeMutex());
    if (object->FreedLocked()) return true;
    if (object->MayCloseLocked(true)) {
      // This mark is the claim. It is set under the tree mutex after testing FreedLocked, so of
      // several threads closing the same object only one goes on to FreeTree.
      object->MarkFreedLocked();
      claimed = true;
    } else {
      object->RequestCloseLocked();
    }
  }
  if (claimed) FreeTree(object);
  return claimed;
}

void TkvServerEngine::FreeIfMayClose(const TkvServerObject::Ptr& object) noexcept {
  // The object first, then each parent that was only waiting for it, up to
  // the client.
  TkvServerObject::Ptr current = object;
  while (current != nullptr) {
    TkvServerObject::Ptr parent;
    bool claimed = false;
    {
      std::lock_guard tree(current->Client().TreeMutex());
      // The parent is read before FreeTree, which takes the object out of its parent. Example: the
      // last cursor of a closing database is freed, then the database; if the session above is not
      // closing, the loop stops there.
      parent = current->ParentLocked();
      if (!current->FreedLocked() && current->StateLocked() == TkvServerObjectState::Closing &&
          current->MayCloseLocked(true)) {
        current->MarkFreedLocked();
        claimed = true;
      }
    }
    if (!claimed) return;
    FreeTree(current);
    current = std::move(parent);
  }
}

// The caller must already have marked root freed. The tree is listed under the mutex, each object
// is released without it, and the links are cut under it again at the end. Releasing runs
// notifications and storage work, which would otherwise block the whole client. A failing release
// is logged and the rest still goes.
void TkvServerEngine::FreeTree(const TkvServerObject::Ptr& root) noexcept {
  std::vector<TkvServerObject::Ptr> tree;
  TkvSrClient& client = root->Client();
  {
    std::lock_guard lock(client.TreeMutex());
    root->CollectTreeLocked(tree);
  }
  for (const TkvServerObject::Ptr& object : tree) {
    try {
      ReleaseObject(*object);
    } catch (...) {
      LogError("Exception freeing engine object: %s", {CurrentExceptionText()});
    }
    // Whatever the release did, the entry goes, and it goes only once.
    if (object->Kind() != TkvServerObjectKind::Statement) ListOf(object->Kind()).Remove(*object);
    // Given back only after a listed object has left its list, so an id that is issued again
    // cannot meet the old entry.
    ids_.Release(object->Id());
  }
  {
    std::lock_guard lock(client.TreeMutex());
    if (TkvServerObject::Ptr parent = root->ParentLocked()) parent->RemoveChildLocked(*root);
    for (const TkvServerObject::Ptr& object : tree) {
      // A client must not keep a freed session as its current one, so the default session takes
      // its place.
      if (object->Kind() == TkvServerObjectKind::Session && client.CurrentSessionLocked().get() == object.get()) {
        client.SetCurrentSessionLocked(client.DefaultSessionLocked());
      }
      object->ClearChildrenLocked();
    }
    if (root->Kind() == TkvServerObjectKind::Client) client.ForgetSessionsLocked();
  }
  try {
    // Tables are cleaned before folders, since closing tables can leave folders unused. A freed
    // client also wakes the shutdown wait. Freeing just a cursor cleans nothing here; its table
    // stays cached until a later cleaning.
    switch (root->Kind()) {
      case TkvServerObjectKind::Client:
        CleanTableCache();
        CleanFolderList();
        ClientGone();
        break;
      case TkvServerObjectKind::Session:
      case TkvServerObjectKind::Database:
        CleanTableCache();
        break;
      default:
        break;
    }
  } catch (...) {
    LogError("Exception removing unused table: %s", {CurrentExceptionText()});
  }
}

void TkvServerEngine::ReleaseObject(TkvServerObject& object) {
  if (object.Kind() == TkvServerObjectKind::Database || object.Kind() == TkvServerObjectKind::Cursor) {
    ReleaseStorageObject(object);
    return;
  }
  // Sessions and statements need no release work of their own here. A client that was never fully
  // added skips the steps below, so the extenders hear of a removal only for clients that were
  // added.
  if (object.Kind() != TkvServerObjectKind::Client) return;
  auto& client = static_cast<TkvSrClient&>(object);
  if (!client.Added()) return;
  Notify(client, engine_action::ClientRemoved, engine_action::Failed);
  DropRebuildStatuses(client.Id());
  if (TkvBaseSqlEngine* sql = SQLEngine()) sql->RemoveForClient(client.Id());
}

void TkvServerEngine::ClientGone() {
  { std::lock_guard lock(shutdownMutex_); }
  // The empty lock above closes a gap. WaitForClients counts under the same mutex, so by now it
  // either has yet to count, and sees the client gone, or is already waiting and gets this signal.
  shutdownSignal_.notify_all();
}

void TkvServerEngine::DropRebuildStatuses(std::uint32_t clientId) { rebuilds_->DropClient(clientId); }


void TkvServerEngine::DeepClean() { bufferManager_->ReleaseMemory(); }

// ---- Configuration seams ----------------------------------------------------------

void TkvServerEngine::LoadConfiguration() {
  if (configuration_->Loaded()) return;
  // The engine's current folder is handed over again right before the load, because the
  // configuration expects it to be set by then. The server's name selects the sections of the
  // script file that apply.
  configuration_->SetConfigDir(ConfigDir());
  configuration_->Load(ScriptFile(), Name());
}

void TkvServerEngine::SaveGeneralSettings() {
  // Values set before loading are the starting point of the load; the
  // configuration's own log line tells of a failed save.
  if (!configuration_->Loaded() || configuration_->Loading()) return;
  configuration_->SaveGeneralSettings();
}

bool TkvServerEngine::IsSecure() const { return configuration_->IsSecure(); }

// When false is returned, rights is left as the caller had it.
bool TkvServerEngine::ClientRights(std::uint32_t clientId, std::uint8_t& rights) const {
  const std::shared_ptr<TkvSrClient> client = Resolve<TkvSrClient>(TkvCaller::Internal(), clientId);
  if (client == nullptr) return false;
  rights = client->Rights();
  return true;
}

// Works on a copy of the user's entry, so later changes to the list do not reach entry. An unknown
// user leaves entry untouched.
bool TkvServerEngine::FindUser(std::string_view userId, TkvUserEntry& entry) const {
  const std::optional<TkvUserItem> user = configuration_->Users().Find(userId);
  if (!user) return false;
  entry.userId = user->userId;
  entry.lastName = user->lastName;
  entry.firstName = user->firstName;
  entry.passwordHash = user->pwdHash;
  entry.rights = user->rights;
  return true;
}

void TkvServerEngine::RunRecovery() {
  // The configuration folder was recovered when the configuration loaded;
  // now the alias folders, in the order of the alias list. Folders that do
  // not exist are skipped; one whose lock another process holds is left to
  // that process.
  std::vector<TkvRecoveryFolder> folders;
  for (const TkvAliasItem& alias : configuration_->Aliases().Items()) folders.push_back({alias.name, alias.path});
  if (folders.empty()) return;
  // Passes recovery's lines to the engine's log and swallows whatever the log raises, so a line
  // that cannot be written does not interrupt recovery.
  class EngineLog final : public TkvLogSink {
   public:
    explicit EngineLog(TkvServerEngine& engine) : engine_(engine) {}
    void WriteLine(std::string_view text) override {
      try {
        engine_.LogLine(text);
      } catch (...) {
      }
    }

   private:
    TkvServerEngine& engine_;
  } log(*this);
  TkvRecoveryEngine recovery(configuration_->FileSystem(), txnSettings_.recoveryPolicy, &log);
  recovery.RecoverJournals(folders);
}

// ---- Garbage collection -----------------------------------------------------------

void TkvServerEngine::CollectGarbage() {
  // The timer and the shutdown can both ask for a collection; this lock lets one run at a time.
  // Closing objects are freed first because they may be the last users of cached tables, and
  // tables go before the folders they lie in.
  std::lock_guard gc(gcMutex_);
  try {
    if (TkvBaseSqlEngine* sql = SQLEngine()) sql->CollectGarbage();
    FreeClosingObjects();
    PostCollectNotice();
    CleanTableCache();
    CleanFolderList();
    const std::uint64_t now = clock_.TickMs();
    if (now - lastDeepCleanTick_.load() >= kDeepCleanIntervalMs) {
      DeepClean();
      lastDeepCleanTick_.store(now);
    }
  } catch (const EkvException& e) {
    LogError("Error in garbage collection: %s", {e.what()});
  }
  gcRuns_.fetch_add(1, std::memory_order_acq_rel);
}

// The caller holds the client's tree mutex. The search stops at the topmost object that should
// close: FreeTree takes everything below it along, and listing a child as well would free it
// twice.
void TkvServerEngine::CollectClosingLocked(TkvServerObject& parent, std::vector<TkvServerObject::Ptr>& out) {
  for (const TkvServerObject::Ptr& child : parent.ChildrenLocked()) {
    if (child->ShouldCloseLocked()) {
      child->MarkFreedLocked();
      out.push_back(child);
    } else {
      CollectClosingLocked(*child, out);
    }
  }
}

// Objects are claimed under the tree mutex but freed after it is released, because FreeTree locks
// it again. If the client itself should close, it is the only root.
void TkvServerEngine::FreeClosingObjects() {
  std::vector<TkvServerObject::Ptr> clients = clients_.Snapshot();
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    const TkvServerObject::Ptr& client = *it;
    std::vector<TkvServerObject::Ptr> roots;
    {
      std::lock_guard tree(client->Client().TreeMutex());
      if (client->FreedLocked()) continue;
      if (client->ShouldCloseLocked()) {
        client->MarkFreedLocked();
        roots.push_back(client);
      } else {
        CollectClosingLocked(*client, roots);
      }
    }
    for (const TkvServerObject::Ptr& root : roots) FreeTree(root);
  }
}

void TkvServerEngine::PostCollectNotice() {
  std::weak_ptr<TkvServerEngine*> token = lifeToken_;
  MainThreadQueue().Post([token] {
    std::shared_ptr<TkvServerEngine*> alive = token.lock();
    if (alive == nullptr) return;
    TkvServerEngine& engine = **alive;
    if (!engine.onCollectGarbage_) return;
    try {
      // The handler is called through a copy, so it may replace or clear the event while it runs.
      const TkvEngineEvent handler = engine.onCollectGarbage_;
      handler(engine);
    } catch (...) {
      // The handler's failures do not concern the engine.
    }
  });
}

void TkvServerEngine::StartGcTimer() {
  std::lock_guard lock(timerMutex_);
  // A running timer keeps its interval; a new frequency needs the stop and start done by
  // RestartGcTimerIfRunning.
  if (gcTimer_ != nullptr) return;
  // A frequency of 0 gives a collection every 10 ms, not a timer without a pause; 300000 is used
  // as it is.
  const std::uint32_t interval = std::max(CollectFrequency(), kMinCollectIntervalMs);
  gcTimer_ = std::make_unique<TkvTimerThread>(*environment_, interval, false, 0, [this](std::uint32_t) {
    // Nothing may escape into the timer's thread, so whatever CollectGarbage lets through is
    // logged here.
    try {
      CollectGarbage();
    } catch (...) {
      LogError("Error in garbage collection: %s", {CurrentExceptionText()});
    }
  });
}

void TkvServerEngine::StopGcTimer() {
  std::unique_ptr<TkvTimerThread> timer;
  {
    std::lock_guard lock(timerMutex_);
    timer = std::move(gcTimer_);
  }
  // Joined outside the lock: a collection under way finishes first.
  timer.reset();
}

bool TkvServerEngine::CollectTimerActive() const {
  std::lock_guard lock(timerMutex_);
  return gcTimer_ != nullptr;
}

void TkvServerEngine::RestartGcTimerIfRunning() {
  // In the other states no timer is started, so changing a setting on a stopped server affects
  // only the record.
  switch (State()) {
    case TkvComponentState::Initializing:
    case TkvComponentState::Starting:
    case TkvComponentState::Started:
      StopGcTimer();
      if (CollectGarbageEnabled()) StartGcTimer();
      break;
    default:
      break;
  }
}

// ---- Life cycle -------------------------------------------------------------------

void TkvServerEngine::EnterInitializing() {
  LogLine("KV Server initializing...");
  LogFormattedLine("  Version: %5.4f %s", {kServerVersion / 10000.0, "(Tabulon, Linux)"});
  LoadConfiguration();
  LogLine("Performing recovery check...");
  // A recovery handler replaces the built-in recovery of the alias folders; it does not run in
  // addition to it.
  if (onRecoveryCheck_) {
    onRecoveryCheck_(*this);
  } else {
    RunRecovery();
  }
  LogLine("Finished recovery check...");
  if (CollectGarbageEnabled()) StartGcTimer();
  lastDeepCleanTick_.store(clock_.TickMs());
}

void TkvServerEngine::EnterStarting() {
  LogLine("KV Server started.");
  startTick_.store(clock_.TickMs());
  everStarted_.store(true);
  // Each start gets a new GUID. It is made before the lock is taken, so readers wait only for the
  // assignment.
  const TkvGuid guid = NewGuid();
  std::lock_guard lock(guidMutex_);
  serverGuid_ = guid;
}

void TkvServerEngine::EnterShuttingDown() {
  LogLine("KV Server preparing for shutdown.");
  // Every rebuild stops (a swap under way completes) before clients,
  // tables and folders go.
  rebuilds_->CancelAndJoinAll();
  StopGcTimer();
  if (TkvBaseSqlEngine* sql = SQLEngine()) sql->Shutdown();
  // This last collection frees clients that are already closing, so the wait below is spent only
  // on those still in use.
  if (ClientCount() > 0) {
    try {
      CollectGarbage();
    } catch (...) {
      LogError("Error in garbage collection: %s", {CurrentExceptionText()});
    }
  }
  // Dependents hear now, before the wait, that the engine goes down, so
  // that they can let their clients go.
  NotifyStateChange(State());
  // With no clients left, neither the wait nor the forcing happens. Clients are forced out only
  // when the wait ran out of time.
  if (ClientCount() > 0 && !WaitForClients(shutdownWaitMs_)) ForceOutClients();
}

void TkvServerEngine::EnterInactive() { LogLine("KV Server shutting down."); }

// True as soon as no client is left, false once ms have passed; with ms 0 and a client present it
// answers false at once. The Done guard resets the waiting flag on every way out.
bool TkvServerEngine::WaitForClients(std::uint32_t ms) {
  const std::uint64_t start = clock_.TickMs();
  waitingForClients_ = true;
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{waitingForClients_};
  std::unique_lock lock(shutdownMutex_);
  for (;;) {
    if (clients_.Count() == 0) return true;
    // A clock reading before start counts as start. Otherwise, with start 1000 and a reading of
    // 990, the unsigned difference would wrap to a huge number and end the wait at once.
    const std::uint64_t now = std::max(clock_.TickMs(), start);
    if (now - start >= ms) return false;
    const std::uint64_t left = ms - (now - start);
    // Sleeps at most 10 ms at a time and never past the limit: with ms 25 and 20 already gone, it
    // waits 5.
    shutdownSignal_.wait_for(lock, std::chrono::milliseconds(std::min<std::uint64_t>(left, kWaitSliceMs)));
  }
}

void TkvServerEngine::ForceOutClients() {
  std::vector<TkvServerObject::Ptr> clients = clients_.Snapshot();
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    const TkvServerObject::Ptr& client = *it;
    clients_.Unregister(client->Id());
    bool claimed = false;
    {
      std::lock_guard tree(client->Client().TreeMutex());
      // Someone else has already claimed this client and is freeing it; leaving the block also
      // releases the tree mutex.
      if (client->FreedLocked()) continue;
      client->ForceCloseLocked();
      // A client with an operation still running stays until that
      // operation ends; its end frees the client.
      if (client->ShouldCloseLocked()) {
        client->MarkFreedLocked();
        claimed = true;
      }
    }
    if (claimed) FreeTree(client);
  }
}

}  // namespace tabulon
