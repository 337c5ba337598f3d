/*
 * Runs the server as a child process and talks to it as a remote client. The process half learns
 * everything from outside: readiness and the TCP port from captured output, the end from waitpid,
 * whose result is kept because a child can be collected only once. The client half pairs a sending
 * transport with a remote engine and must connect, then open the SONGS table, before rows can be
 * written or read. Its calls return the engine's result code, 0 for success, and stop at the first
 * failure.
 */
#include "server_runner.h"

#include <csignal>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/elf_hash.h"
#include "base/result_codes.h"
#include "storage/dictionary_stream.h"
#include "support/child_process.h"

namespace tabulon::test {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps waits unaffected by changes of the system time. Fractions are kept to the
// millisecond, so 0.5 gives 500 ms, and 0 gives a deadline that has already come.
Clock::time_point Deadline(double seconds) {
  return Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

}  // namespace

ServerRun::ServerRun(const std::string& home, const std::vector<std::string>& args, const std::string& workDir,
                     Options options)
    : outPath_(workDir + "/" + options.tag + ".out"), errPath_(workDir + "/" + options.tag + ".err") {
  std::vector<std::string> all = {"--home", home};
  all.insert(all.end(), args.begin(), args.end());
  std::string program = TABULON_PATH;
  // The server's path becomes nohup's first argument, ahead of --home. nohup replaces itself with
  // the server, so pid_ is the server's own and signals reach it directly.
  if (options.viaNohup) {
    all.insert(all.begin(), program);
    program = "/usr/bin/nohup";
  }
  pid_ = SpawnCapturedWithDefaultSignals(program, all, outPath_, errPath_, options.environment);
}

ServerRun::~ServerRun() {
  if (!exit_ && pid_ > 0) Kill();
}

// Ready means that "stop with" appears in the output. A process that has ended returns false at
// once instead of using up the whole time.
bool ServerRun::WaitUp(double seconds) {
  const auto end = Deadline(seconds);
  while (Clock::now() < end) {
    if (Out().find("stop with") != std::string::npos) return true;
    if (!Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::uint16_t ServerRun::TcpPort() const {
  const std::string out = Out();
  constexpr std::string_view marker = "TCP/IP listening on ";
  const std::size_t at = out.find(marker);
  if (at == std::string::npos) return 0;
  const std::size_t end = out.find('\n', at);
  const std::size_t colon = out.rfind(':', end);
  if (colon == std::string::npos || colon < at) return 0;
  return static_cast<std::uint16_t>(std::stoi(out.substr(colon + 1, end - colon - 1)));
}

void ServerRun::Signal(int signal) const { ::kill(pid_, signal); }

void ServerRun::Kill() {
  ::kill(pid_, SIGKILL);
  WaitExit(30);
}

// The child is asked before the deadline is checked, so 0 seconds still makes one check. An exit
// code is returned as it is and a signal as 128 plus its number; no value means it is still
// running.
std::optional<int> ServerRun::WaitExit(double seconds) {
  if (exit_) return exit_;
  const auto end = Deadline(seconds);
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_;
    }
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Not const, because asking may collect the ended child and store its exit code.
bool ServerRun::Running() { return !WaitExit(0).has_value(); }

std::string ServerRun::Out() const { return ReadText(outPath_); }
std::string ServerRun::Err() const { return ReadText(errPath_); }

TkvDataDictionary SongsLayout() {
  TkvDataDictionary d(4096);
  d.SetTableName("SONGS");
  d.AddFieldDesc("ID", "", kvtInt32, 0, 0, true);
  d.AddFieldDesc("Title", "", kvtShortString, 20, 0, false);
  // The index key is given by field number: 0 is ID, the first field added above.
  const std::int32_t byId[] = {0};
  d.AddCompositeIndex("ByID", "", 0, byId, {}, false, true, false);
  return d;
}

// Looks only at the folder itself, for both spellings of the ending; a name that consists of the
// ending alone does not count.
bool JournalLeft(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && (name.ends_with(".KV$") || name.ends_with(".kv$"))) return true;
  }
  return false;
}

// The transport is configured completely before its Startup, and the engine gets it as a plain
// pointer only once it has been started.
RemoteSession::RemoteSession(TkvTransportProtocol protocol, const std::string& serverName, TkvProtocolOptions options) {
  transport_ = std::make_unique<TkvLegacyTransport>();
  transport_->SetProtocol(protocol);
  transport_->SetProtocolOptions(std::move(options));
  transport_->SetMode(TkvTransportMode::kvtmSend);
  if (!serverName.empty()) transport_->SetServerName(serverName);
  transport_->SetEventLogOptions(kvtpLogErrors);
  transport_->SetEnabled(true);
  transport_->Startup();
  engine_ = std::make_unique<TkvRemoteServerEngine>();
  engine_->SetTransport(transport_.get());
  engine_->Startup();
}

std::unique_ptr<RemoteSession> RemoteSession::Tcp(std::uint16_t port) {
  return std::unique_ptr<RemoteSession>(
      new RemoteSession(TkvTransportProtocol::TcpIp, "127.0.0.1:" + std::to_string(port), TkvProtocolOptions{}));
}

std::unique_ptr<RemoteSession> RemoteSession::SingleUser(const std::string& localSocketFolder) {
  TkvProtocolOptions options;
  options.localSocketFolder = localSocketFolder;
  return std::unique_ptr<RemoteSession>(new RemoteSession(TkvTransportProtocol::SingleUser, "", options));
}

RemoteSession::~RemoteSession() {
  // An ID of 0 means that no login succeeded. Removing the client still needs engine and
  // transport, so the engine is released next and the transport last.
  if (clientId_ != 0) engine_->ClientRemove(Caller(), clientId_);
  engine_.reset();
  transport_->Destroy();
}

std::int32_t RemoteSession::Connect(const std::string& user, const std::string& password) {
  // The engine is given a hash of the password, not its text.
  std::uint32_t hash = ElfHash(password);
  return engine_->ClientAdd("process test", user, 10000, clientId_, hash);
}

std::int32_t RemoteSession::OpenSongs(const std::string& alias) {
  std::int32_t code = engine_->DatabaseOpen(Caller(), clientId_, alias, kOpenReadWrite, kShareShared, 0, database_);
  if (code != 0) return code;
  bool exists = false;
  code = engine_->DatabaseTableExists(Caller(), database_, "SONGS", exists);
  if (code != 0) return code;
  // The first client to open a fresh folder creates the table; later ones find it and open it with
  // its rows.
  if (!exists) {
    code = engine_->BuildTable(Caller(), database_, false, SaveDictionary(SongsLayout()), "SONGS");
    if (code != 0) return code;
  }
  std::vector<std::byte> dictionary;
  std::uint32_t index = 0;
  return engine_->OpenTable(Caller(), database_, "SONGS", "ByID", 0, kOpenReadWrite, kShareShared, 0, cursor_,
                            dictionary, index);
}

std::int32_t RemoteSession::Insert(std::uint32_t id) {
  static const TkvDataDictionary layout = SongsLayout();
  std::vector<std::byte> record(static_cast<std::size_t>(layout.RecordLength()));
  layout.ClearRecord(record);
  std::byte number[4];
  std::memcpy(number, &id, 4);
  layout.SetField(record, 0, number);
  const std::string title = "Song " + std::to_string(id);
  std::vector<std::byte> text(title.size() + 1);
  // A short string is a length byte followed by the text: "Song 7" becomes 6 and six characters, 7
  // bytes in all. Even the largest ID gives only 15 characters, within the field's 20.
  text[0] = static_cast<std::byte>(title.size());
  std::memcpy(text.data() + 1, title.data(), title.size());
  layout.SetField(record, 1, text);
  return engine_->RecordInsert(Caller(), cursor_, kLockNone, record);
}

std::int32_t RemoteSession::InsertCommitted(std::uint32_t id) {
  std::int32_t code = engine_->StartTransaction(Caller(), database_, false);
  if (code != 0) return code;
  code = Insert(id);
  if (code != 0) {
    // Rolling back leaves no open transaction to disturb the next attempt. The insert's own code
    // is returned, whatever the rollback says.
    engine_->EndTransactionRollback(Caller(), database_);
    return code;
  }
  return engine_->EndTransactionCommit(Caller(), database_);
}

std::int32_t RemoteSession::ReadIds(std::set<std::uint32_t>& ids) {
  static const TkvDataDictionary layout = SongsLayout();
  ids.clear();
  std::int32_t code = engine_->SetToBegin(Caller(), cursor_);
  if (code != 0) return code;
  // The limit of a million reads keeps a cursor that never reports the end from hanging the test;
  // -1 tells that apart from success. After an error, ids holds what was read up to then.
  for (int guard = 0; guard < 1000000; ++guard) {
    std::vector<std::byte> record;
    code = engine_->RecordGetNext(Caller(), cursor_, kLockNone, record);
    if (code == result::AtEndOfTable) return 0;
    if (code != 0) return code;
    std::byte number[4];
    layout.GetField(record, 0, number);
    std::uint32_t id = 0;
    std::memcpy(&id, number, 4);
    ids.insert(id);
  }
  return -1;
}

}  // namespace tabulon::test
