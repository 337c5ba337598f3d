// TkvServerConsole: the console's logic without a window. It owns the
// server's run state as the operator sees it, activates the server once per
// start, brings it up and takes it down, keeps the two status files and
// dispatches the main loop's numbered messages:
//
//   0x701  bring the server up (posted by activation when AutoUp is on)
//   0x702  minimise (posted by activation when AutoMini is on; without a
//          window it does nothing)
//   0x705  remote start, both parameters 0x705 \  only while Start (Stop) is
//   0x706  remote stop, both parameters 0x706  /  possible and no modal
//                                                 window is open
//   0x707  maintenance request, wParam 0x707, lParam 1 to 3 (internal; the
//          maintenance routine attaches later)
//   0x708  terminate, lParam 0x708: the system shuts down (a stop signal or
//          the control socket's shutdown): take the server down and quit
//
// A message whose parameters do not match is ignored. The engine manager's
// four messages (0x0A00 to 0x0A03, from clients) run through RunCommand, so
// that the run state and the status files follow the engines; one that
// arrives while the server is being taken down is dropped and logged.
//
// While an action runs (a start or stop walk) the console is busy: a
// message dispatched meanwhile (from a notice, a nested loop) waits in the
// busy queue and runs, in order, once the action has ended.
//
// The places the console window (later) attaches: the modal gate, the
// run-state notice, the login check (the control issue's; until then it
// passes) and the list refresh.
//
// Main thread only, except MayTakeCommand (any thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "app/status_files.h"
#include "base/loggable_component.h"
#include "os/event_loop.h"

namespace tabulon {

namespace os {
class TkvFileSystem;
class TkvNetwork;
}  // namespace os

class TKVEngineManager;
struct TkvGeneralSettings;

inline constexpr std::uint32_t kMsgTrayNotice = 0x700;
inline constexpr std::uint32_t kMsgBringUp = 0x701;
inline constexpr std::uint32_t kMsgMinimize = 0x702;
inline constexpr std::uint32_t kMsgRemoteStart = 0x705;
inline constexpr std::uint32_t kMsgRemoteStop = 0x706;
inline constexpr std::uint32_t kMsgMaintenance = 0x707;
inline constexpr std::uint32_t kMsgTerminate = 0x708;
inline constexpr std::uint32_t kMsgPresence = 0x709;

enum class TkvConsoleRunState : std::uint8_t { Initial, Down, Starting, Up, UpMinimized };
std::string_view RunStateName(TkvConsoleRunState state);

// What the console takes from its surroundings; tests give their own.
struct TkvConsoleOptions {
  // The canonical home folder.
  std::string home;
  // --tcp: TCP/IP serves whatever UseTCPIP says, and counts as UseTCPIP for
  // "Only Local" and the status file (nothing is saved).
  bool forceTcp = false;
  // Null: the process's.
  os::TkvFileSystem* fileSystem = nullptr;
  os::TkvNetwork* network = nullptr;
  // Bytes of memory the process may use; null: os::PhysicalMemoryBytes().
  std::function<std::uint64_t()> physicalMemory;
  // Sets the main thread's priority (-2 to 2); null: the process's nice.
  std::function<void(std::int32_t priority)> setPriority;
  // Queues a message to the main loop (activation's 0x701 and 0x702); null:
  // the message is dispatched at once.
  std::function<void(const os::TkvPostedItem& item)> post;
  // Ends the main loop (after 0x708).
  std::function<void()> quit;
};

class TkvServerConsole : public TkvLoggableComponent {
 public:
  using RunStateNotice = std::function<void(TkvConsoleRunState state)>;
  using LoginCheck = std::function<bool()>;

  TkvServerConsole(TKVEngineManager& manager, TkvConsoleOptions options);
  ~TkvServerConsole() override;
  TkvServerConsole(const TkvServerConsole&) = delete;
  TkvServerConsole& operator=(const TkvServerConsole&) = delete;

  // Activation: the login check, the station aliases, the forced settings,
  // the interface choice, the save, the settings applied to the buffer
  // manager, the transports and the main thread, then 0x701 (AutoUp) and
  // 0x702 (AutoMini) posted; ends Down. The configuration must be loaded.
  // False when the login check failed (the caller ends the process).
  bool Activate();

  // Dispatches one main-loop message (see above).
  void Dispatch(const os::TkvPostedItem& item);

  // The Start and Stop actions (0x701, the remote start and stop, the
  // manager messages come here).
  void BringUp();
  void TakeDown();
  // The system shuts down: takes the server down and quits the loop; a
  // second call does nothing.
  void SystemShutdown();
  bool SystemShuttingDown() const { return systemShutdown_.load(std::memory_order_acquire); }

  // The manager messages, on the main thread: 0x0A00 restart (down, up),
  // 0x0A01 take down, 0x0A02 bring up, 0x0A03 stop the engines (down, the
  // transports keep listening). Answers whether message was one.
  bool RunCommand(std::uint32_t message);
  // Any thread: false (and why) while the server is being taken down.
  bool MayTakeCommand(std::uint32_t message, std::string& why) const;

  TkvConsoleRunState RunState() const { return state_; }
  const std::string& ServerName() const { return serverName_; }
  const TkvStationCounts& StationCounts() const { return counts_; }
  // Whether TCP/IP serves ("Only Local" is its opposite).
  bool TcpEnabled() const;

  // ---- places for the console window ----------------------------------
  // A modal window is open: remote start and stop do nothing meanwhile.
  void SetModalOpen(bool open) { modalOpen_ = open; }
  bool ModalOpen() const { return modalOpen_; }
  void SetRunStateNotice(RunStateNotice notice) { notice_ = std::move(notice); }
  void SetLoginCheck(LoginCheck check) { loginCheck_ = std::move(check); }
  std::size_t BusyQueueLength() const { return busyQueue_.size(); }

  // The lines the operator sees once the server is up: where it serves,
  // its sockets, how to stop it.
  std::vector<std::string> StartLines() const;

 private:
  void Enter(TkvConsoleRunState state);
  void Post(const os::TkvPostedItem& item);
  void RunBusy(const std::function<void()>& action);
  void DispatchNow(const os::TkvPostedItem& item);
  void PrepareTransports();
  void ApplySettings(const TkvGeneralSettings& general);
  void WriteStatus();
  void Report(const std::string& text) const;
  bool LoginPasses();
  std::int32_t ChooseInterface(TkvGeneralSettings& general);

  TKVEngineManager& manager_;
  TkvConsoleOptions options_;
  os::TkvFileSystem& fs_;
  os::TkvNetwork& network_;
  TkvConsoleRunState state_ = TkvConsoleRunState::Initial;
  std::string serverName_;
  TkvStationCounts counts_ = TkvStationCounts::Base();
  std::int32_t hostInterface_ = -1;
  bool loginPassedOnce_ = false;
  bool modalOpen_ = false;
  bool busy_ = false;
  std::deque<os::TkvPostedItem> busyQueue_;
  std::atomic<bool> takingDown_{false};
  std::atomic<bool> systemShutdown_{false};
  RunStateNotice notice_;
  LoginCheck loginCheck_;
};

}  // namespace tabulon
