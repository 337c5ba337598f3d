/*
 * Moves the server between down and up on the main thread, with state_ deciding what a request may
 * do. Activate settles the settings and ends in Down; from there BringUp and TakeDown walk the
 * engine manager through start and stop inside RunBusy, and Enter records each new state and tells
 * the notice. Requests come in through Dispatch, which queues them while a walk runs, or through
 * RunCommand, which the constructor hangs into the manager as its router. The two atomic flags let
 * the manager's command gate refuse work during a take-down without a lock.
 */
#include "app/server_console.h"

#include <charconv>

#include "app/activation_settings.h"
#include "app/database_list.h"
#include "app/engine_manager.h"
#include "base/ini_file.h"
#include "net/base_comms_protocol.h"
#include "net/tcpip_protocol.h"
#include "os/file_system.h"
#include "os/network.h"
#include "os/system_info.h"
#include "os/thread.h"

namespace tabulon {

namespace {

// Maps -2 to 2 onto the named priorities. Zero and values outside that range, such as 5, leave the
// default Normal. The call acts on the calling thread, so it has to be made on the main one.
void SetMainThreadPriority(std::int32_t priority) {
  os::TkvThreadPriority value = os::TkvThreadPriority::Normal;
  switch (priority) {
    case -2:
      value = os::TkvThreadPriority::Lowest;
      break;
    case -1:
      value = os::TkvThreadPriority::BelowNormal;
      break;
    case 1:
      value = os::TkvThreadPriority::AboveNormal;
      break;
    case 2:
      value = os::TkvThreadPriority::Highest;
      break;
    default:
      break;
  }
  os::SetCurrentThreadPriority(value);
}

// TCPInterface is a position in the adapter list here, not a host index; ApplySettings therefore
// sets the protocol's interface index from hostInterface_ afterwards.
TkvStoredNetSettings StoredNetSettingsOf(const TkvGeneralSettings& general) {
  TkvStoredNetSettings stored;
  stored.TCPPort = general.TCPPort;
  stored.UDPPortSr = general.UDPPortSr;
  stored.UDPPortCl = general.UDPPortCl;
  stored.IPXSocketSr = general.IPXSocketSr;
  stored.IPXSocketCl = general.IPXSocketCl;
  stored.SPXSocket = general.SPXSocket;
  stored.LstMsgIntvl = general.LstMsgIntvl;
  stored.KAInterval = general.KAInterval;
  stored.KARetries = general.KARetries;
  stored.TCPInterface = general.TCPInterface;
  return stored;
}

// The host address index an entry "Adapter %d: ..." of the interface list
// names; -1 when the entry is not one.
std::int32_t AdapterIndexOf(std::string_view entry) {
  constexpr std::string_view prefix = "Adapter ";
  // An entry shorter than the prefix is fine: substr gives what there is and the comparison fails.
  if (entry.substr(0, prefix.size()) != prefix) return -1;
  entry.remove_prefix(prefix.size());
  std::int32_t index = -1;
  // Parsing stops at the first character that is not a digit, so "Adapter 12: eth0" gives 12.
  // Without digits, or with a number too large for 32 bits, error is set and the answer is -1.
  const auto [end, error] = std::from_chars(entry.data(), entry.data() + entry.size(), index);
  return error == std::errc() ? index : -1;
}

}  // namespace

std::string_view RunStateName(TkvConsoleRunState state) {
  switch (state) {
    case TkvConsoleRunState::Initial:
      return "Initial";
    case TkvConsoleRunState::Down:
      return "Down";
    case TkvConsoleRunState::Starting:
      return "Starting";
    case TkvConsoleRunState::Up:
      return "Up";
    case TkvConsoleRunState::UpMinimized:
      return "UpMinimized";
  }
  // Reached for a value outside the enumeration only; the switch covers the named ones.
  return "";
}

// fs_ and network_ are chosen from options_, not from the parameter, which has been moved from by
// then. This relies on options_ being declared before them in the class.
TkvServerConsole::TkvServerConsole(TKVEngineManager& manager, TkvConsoleOptions options)
    : manager_(manager),
      options_(std::move(options)),
      fs_(options_.fileSystem != nullptr ? *options_.fileSystem : os::TkvFileSystem::Default()),
      network_(options_.network != nullptr ? *options_.network : os::TkvNetwork::Default()) {
  SetEventLog(&manager_.EventLog());
  // Empty physicalMemory and setPriority are filled in once here, so Activate and ApplySettings
  // call them untested. post and quit may stay empty and are tested where they are used.
  if (!options_.physicalMemory) options_.physicalMemory = [] { return os::PhysicalMemoryBytes(); };
  if (!options_.setPriority) options_.setPriority = SetMainThreadPriority;
  manager_.SetCommandRouter([this](std::uint32_t message) { return RunCommand(message); });
  manager_.SetCommandGate([this](std::uint32_t message, std::string& why) { return MayTakeCommand(message, why); });
}

// The router and the gate capture this, and the manager outlives the console, so both must be
// taken out before the console goes. The event log belongs to the manager as well.
TkvServerConsole::~TkvServerConsole() {
  manager_.SetCommandRouter(nullptr);
  manager_.SetCommandGate(nullptr);
  SetEventLog(nullptr);
}

void TkvServerConsole::Report(const std::string& text) const { WriteErrorLine(text); }

// During a system shutdown the check passes without using up the one-time pass. Otherwise
// loginPassedOnce_ lets a single call through and is cleared, so the next call asks loginCheck_
// again. No check set counts as passed.
bool TkvServerConsole::LoginPasses() {
  if (systemShutdown_.load(std::memory_order_acquire)) return true;
  if (loginPassedOnce_) {
    loginPassedOnce_ = false;
    return true;
  }
  return !loginCheck_ || loginCheck_();
}

bool TkvServerConsole::TcpEnabled() const {
  return options_.forceTcp || manager_.ServerEngine().Configuration().General().UseTCPIP;
}

// Settles two different numbers: the position in the adapter list, which goes back into the
// settings to be saved, and the host's own index read from that entry's text, which is returned
// for the transports.
std::int32_t TkvServerConsole::ChooseInterface(TkvGeneralSettings& general) {
  std::vector<std::string> list = TkvTCPIPProtocol::InterfaceList(network_);
  if (!list.empty()) list.erase(list.begin());  // "<ALL INTERFACES>"
  std::int32_t index = general.TCPInterface;
  if (index < 0) index = 0;
  // A stored position that no longer exists falls back to the first adapter: with two adapters, 5
  // becomes 0. With no adapter both numbers become -1. Negative values were raised to 0 above, so
  // the cast to size_t cannot wrap.
  if (static_cast<std::size_t>(index) >= list.size()) index = list.empty() ? -1 : 0;
  general.TCPInterface = index;
  return index < 0 ? -1 : AdapterIndexOf(list[static_cast<std::size_t>(index)]);
}

bool TkvServerConsole::Activate() {
  TkvServerEngine& engine = manager_.ServerEngine();
  TkvServerConfiguration& configuration = engine.Configuration();
  // With AutoMini the first activation skips the login check. The state test limits this to a
  // console that has not been activated before.
  if (configuration.General().AutoMini && state_ == TkvConsoleRunState::Initial) loginPassedOnce_ = true;
  if (!LoginPasses()) {
    Report("The log-on at activation failed; the server ends.");
    return false;
  }

  std::string error;
  counts_ = RegisterStationAliases(configuration, options_.home, error);
  if (!error.empty()) Report("Registering the station aliases: " + error);

  const std::uint64_t memory = options_.physicalMemory();
  TkvGeneralSettings general;
  // The forced values are set before the interface is chosen, and the copy is taken last, so the
  // rest of activation works with exactly what was stored. hostInterface_ must be known before
  // ApplySettings uses it.
  configuration.ChangeGeneral([&](TkvGeneralSettings& settings) {
    ForceGeneralSettings(settings, memory);
    hostInterface_ = ChooseInterface(settings);
    general = settings;
  });
  // A failed save, by result or by exception, is reported and activation goes on with the settings
  // held in memory.
  try {
    const std::int32_t saved = configuration.SaveGeneralSettings();
    if (saved != 0) Report("Saving the general settings failed (result " + std::to_string(saved) + ").");
  } catch (const std::exception& e) {
    Report(std::string("Saving the general settings failed: ") + e.what());
  }
  // This copy is what DispatchNow tests for a remote start, so a server without a name cannot be
  // started that way; the AutoUp test below keeps to the same rule.
  serverName_ = general.ServerName;
  ApplySettings(general);

  if (general.AutoUp && !serverName_.empty()) Post({kMsgBringUp, 0, 0});
  if (general.AutoMini) Post({kMsgMinimize, 0, 0});
  Enter(TkvConsoleRunState::Down);
  return true;
}

void TkvServerConsole::ApplySettings(const TkvGeneralSettings& general) {
  manager_.ServerEngine().SetMaxRAM(general.MaxRAM);
  TkvProtocolOptions protocol = ProtocolOptionsFor(manager_.NetSettings(), StoredNetSettingsOf(general), options_.home);
  protocol.interfaceIndex = hostInterface_;
  // Only an inactive transport takes new options; one that is already running keeps those it has.
  for (TkvLegacyTransport* transport : manager_.Transports()) {
    if (transport->State() == TkvComponentState::Inactive) transport->SetProtocolOptions(protocol);
  }
  options_.setPriority(general.Priority);
}

void TkvServerConsole::Post(const os::TkvPostedItem& item) {
  if (options_.post) {
    options_.post(item);
  } else {
    Dispatch(item);
  }
}

void TkvServerConsole::Enter(TkvConsoleRunState state) {
  // The state changes before the file and the notice, so a notice handler that asks RunState sees
  // the new value. A halted file that cannot be written is reported and does not hold up the
  // change.
  state_ = state;
  if (state == TkvConsoleRunState::Down) {
    // Entering Down puts the debug-log setting in force (activation forces
    // it off), and "halted.ini" is there exactly while the server is down.
    manager_.SetLogging(manager_.ServerEngine().Configuration().General().DebugLog);
    std::string error;
    if (!WriteHaltedFile(fs_, options_.home, error)) Report(error);
  }
  if (notice_) notice_(state);
}

// Runs one walk with busy_ set, then works off what Dispatch queued meanwhile. If the action
// throws, busy_ is cleared so that the console is not stuck, and queued items wait for the next
// walk that ends normally.
void TkvServerConsole::RunBusy(const std::function<void()>& action) {
  busy_ = true;
  try {
    action();
  } catch (...) {
    busy_ = false;
    throw;
  }
  busy_ = false;
  while (!busy_ && !busyQueue_.empty()) {
    // The item is copied before pop_front, which destroys the original. Running it may start
    // another walk that drains the same queue, so the loop tests the queue afresh each time round.
    const os::TkvPostedItem item = busyQueue_.front();
    busyQueue_.pop_front();
    DispatchNow(item);
  }
}

void TkvServerConsole::Dispatch(const os::TkvPostedItem& item) {
  if (busy_) {
    busyQueue_.push_back(item);
    return;
  }
  DispatchNow(item);
}

void TkvServerConsole::DispatchNow(const os::TkvPostedItem& item) {
  // Both conditions are worked out when the item runs, not when it was queued: a remote stop
  // queued during a start finds the server Up and is carried out.
  const bool startEnabled = state_ == TkvConsoleRunState::Down && !serverName_.empty();
  const bool stopEnabled = state_ == TkvConsoleRunState::Up || state_ == TkvConsoleRunState::UpMinimized;
  switch (item.message) {
    case kMsgBringUp:
      // No test is needed here because BringUp looks at the state itself.
      BringUp();
      break;
    case kMsgMinimize:
      // Without a window there is nothing to minimise.
      break;
    case kMsgRemoteStart:
      if (item.wParam == kMsgRemoteStart && item.lParam == kMsgRemoteStart && startEnabled && !modalOpen_) BringUp();
      break;
    case kMsgRemoteStop:
      if (item.wParam == kMsgRemoteStop && item.lParam == kMsgRemoteStop && stopEnabled && !modalOpen_) TakeDown();
      break;
    case kMsgMaintenance:
      // The maintenance routine attaches with the maintenance wave; a
      // request is dropped until then, as one is while the server is down.
      break;
    case kMsgTerminate:
      if (item.lParam == kMsgTerminate) SystemShutdown();
      break;
    default:
      break;
  }
}

// Sets up the three transports from the current settings and then starts the manager. The enabled
// flag is set on each of them, even one that is still running.
void TkvServerConsole::PrepareTransports() {
  const TkvGeneralSettings general = manager_.ServerEngine().Configuration().General();
  const auto prepare = [&](TkvLegacyTransport& transport, bool enabled, const bool* broadcasts) {
    transport.SetEnabled(enabled);
    // One that still serves (the engines were stopped, not shut down)
    // keeps its properties.
    if (!enabled || transport.State() != TkvComponentState::Inactive) return;
    // The properties are set as one update. If one of them throws, the update is cancelled and
    // reported, and the other transports are still prepared.
    try {
      transport.BeginUpdate();
      transport.SetServerName(general.ServerName);
      if (broadcasts != nullptr) transport.SetRespondToBroadcasts(*broadcasts);
      transport.SetMode(TkvTransportMode::kvtmListen);
      transport.EndUpdate();
    } catch (const std::exception& e) {
      transport.CancelUpdate();
      Report("Preparing the " + transport.TransportName() + " transport: " + e.what());
    }
  };
  prepare(manager_.SUPTransport(), general.UseSingleUser, nullptr);
  prepare(manager_.IPXSPXTransport(), general.UseIPXSPX, &general.IPXSPXLFB);
  prepare(manager_.TCPIPTransport(), TcpEnabled(), &general.TCPIPLFB);
  TkvLegacyTransport& tcp = manager_.TCPIPTransport();
  // Replaces only the interface index and keeps the other protocol options, again only while the
  // transport is inactive.
  if (tcp.Enabled() && tcp.State() == TkvComponentState::Inactive) {
    TkvProtocolOptions protocol = tcp.ProtocolOptions();
    protocol.interfaceIndex = hostInterface_;
    tcp.SetProtocolOptions(protocol);
  }
  // Comes last, so that the transports have their mode and server name before anything starts.
  manager_.Startup();
}

// From Down it runs a full start. When already up it starts nothing but still removes the halted
// file and writes the status file again. From Initial it does nothing.
void TkvServerConsole::BringUp() {
  RunBusy([&] {
    if (state_ == TkvConsoleRunState::Down) {
      Enter(TkvConsoleRunState::Starting);
      try {
        PrepareTransports();
        // Startup may return without an exception although the engine is not running. The throw
        // sends that case down the same path as a failed start.
        if (manager_.ServerEngine().State() != TkvComponentState::Started) {
          throw std::runtime_error("the server engine did not reach Started");
        }
        Enter(TkvConsoleRunState::Up);
        Report("Server started.");
      } catch (const std::exception& e) {
        Report(std::string("Server start failed: ") + e.what());
        Enter(TkvConsoleRunState::Down);
      }
    }
    // Tested again rather than put in an else branch, so that a start that has just succeeded gets
    // here too, while a failed one, now Down, does not.
    if (state_ == TkvConsoleRunState::Up || state_ == TkvConsoleRunState::UpMinimized) {
      std::string error;
      if (!RemoveHaltedFile(fs_, options_.home, error)) Report(error);
      WriteStatus();
    }
  });
}

void TkvServerConsole::WriteStatus() {
  TkvStatusFacts facts;
  facts.netName = manager_.TCPIPTransport().NetworkAddress();
  facts.onlyLocal = !TcpEnabled();
  facts.counts = counts_;
  TkvIniFile settings;
  std::string error;
  if (!TkvIniFile::Load(fs_, os::JoinPath(options_.home, kSettingsFileName), settings, error)) {
    Report("Reading " + std::string(kSettingsFileName) + ": " + error + "; the database list is empty.");
    // Drops whatever a failed load may have left behind. The status file is still written, with an
    // empty database list.
    settings = TkvIniFile{};
  }
  facts.databases = LoadDatabaseList(settings);
  const std::vector<std::string> groups = StatusFileGroups(facts);
  error.clear();
  // Fewer groups written than asked for counts as a failure even when no error text came back.
  if (WriteStatusFile(fs_, options_.home, groups, error) != groups.size() || !error.empty()) {
    Report("Writing " + std::string(kStatusFileName) + ": " + error);
  }
}

void TkvServerConsole::TakeDown() {
  RunBusy([&] {
    if (state_ == TkvConsoleRunState::Up || state_ == TkvConsoleRunState::UpMinimized) {
      // Raised for the length of the shutdown, so that MayTakeCommand turns client messages away.
      // It is lowered after a failed shutdown too; otherwise commands would be refused for good.
      takingDown_.store(true, std::memory_order_release);
      try {
        manager_.Shutdown();
      } catch (const std::exception& e) {
        Report(std::string("Server shut-down failed: ") + e.what());
      }
      takingDown_.store(false, std::memory_order_release);
      for (TkvLegacyTransport* transport : manager_.Transports()) transport->ResetMessageCount();
      Report("Server stopped.");
      // Down is entered even when Shutdown threw, so the operator can try a new start.
      Enter(TkvConsoleRunState::Down);
    } else if (state_ == TkvConsoleRunState::Down) {
      // Already down: the halted file is written again, in case it has gone missing.
      std::string error;
      if (!WriteHaltedFile(fs_, options_.home, error)) Report(error);
    }
  });
}

void TkvServerConsole::SystemShutdown() {
  // The exchange sets the flag and tells whether it was set before in one step, so only the first
  // call goes on.
  if (systemShutdown_.exchange(true, std::memory_order_acq_rel)) return;
  // Manager messages still on their way are dropped from here on.
  takingDown_.store(true, std::memory_order_release);
  if (state_ != TkvConsoleRunState::Down) {
    // TakeDown cannot be nested in a running walk. The stop item carries 0x706 three times because
    // DispatchNow ignores it unless both parameters match, and it runs when the outer RunBusy
    // drains its queue.
    if (state_ == TkvConsoleRunState::Starting || busy_) {
      // A walk is running below this call: it ends first, then the take-down.
      busyQueue_.push_back({kMsgRemoteStop, kMsgRemoteStop, kMsgRemoteStop});
    } else {
      TakeDown();
    }
  }
  // Set a second time because TakeDown clears the flag when it ends.
  takingDown_.store(true, std::memory_order_release);
  if (options_.quit) options_.quit();
}

bool TkvServerConsole::MayTakeCommand(std::uint32_t, std::string& why) const {
  if (takingDown_.load(std::memory_order_acquire) || systemShutdown_.load(std::memory_order_acquire)) {
    why = "the server is being taken down";
    return false;
  }
  return true;
}

bool TkvServerConsole::RunCommand(std::uint32_t message) {
  // The range test relies on the four manager messages being consecutive numbers, with restart the
  // lowest and stop the highest.
  if (message < kMsgEngineManagerRestart || message > kMsgEngineManagerStop) return false;
  std::string why;
  if (!MayTakeCommand(message, why)) {
    WriteErrorFormattedLine("Engine manager message %x dropped: %s", {message, why});
    // A dropped message still answers true: it was a manager message, and false would say it was
    // not.
    return true;
  }
  WriteErrorFormattedLine("Engine manager message %x from a client.", {message});
  switch (message) {
    case kMsgEngineManagerRestart:
      // If the server is already down, TakeDown only rewrites the halted file, so a restart then
      // works as a plain start.
      TakeDown();
      BringUp();
      break;
    case kMsgEngineManagerShutdown:
      TakeDown();
      break;
    case kMsgEngineManagerStartup:
      BringUp();
      break;
    case kMsgEngineManagerStop:
      RunBusy([&] {
        // Returning here leaves only the action; RunBusy still drains the queue and RunCommand
        // answers true.
        if (state_ != TkvConsoleRunState::Up && state_ != TkvConsoleRunState::UpMinimized) return;
        takingDown_.store(true, std::memory_order_release);
        try {
          manager_.Stop();
        } catch (const std::exception& e) {
          Report(std::string("Server stop failed: ") + e.what());
        }
        takingDown_.store(false, std::memory_order_release);
        Report("Server stopped (the transports keep listening).");
        Enter(TkvConsoleRunState::Down);
      });
      break;
    default:
      break;
  }
  return true;
}

std::vector<std::string> TkvServerConsole::StartLines() const {
  std::vector<std::string> lines;
  const bool up = state_ == TkvConsoleRunState::Up || state_ == TkvConsoleRunState::UpMinimized;
  lines.push_back("tabulon: " + std::string(up ? "serving " : "not serving ") + options_.home);
  for (TkvLegacyTransport* transport : manager_.Transports()) {
    // A disabled transport is left out unless it has failed, which the operator should hear about.
    if (!transport->Enabled() && transport->State() != TkvComponentState::Failed) continue;
    const std::string name = transport->TransportName();
    if (transport->State() != TkvComponentState::Started) {
      lines.push_back("tabulon: " + name + " is not serving (" + std::string(ComponentStateText(transport->State())) +
                      "; see " + std::string(kEventLogFileName) + ")");
    } else if (transport->Protocol() == TkvTransportProtocol::SingleUser) {
      lines.push_back("tabulon: " + name + " socket " +
                      LocalSocketPath(transport->ProtocolOptions().localSocketFolder, kSingleUserSocketName));
    } else {
      std::string host = transport->NetworkAddress();
      // An address with colons is IPv6 and needs brackets to keep it apart from the port: "::1"
      // with port 5000 prints as "[::1]:5000".
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      lines.push_back("tabulon: " + name + " listening on " + host + ":" + std::to_string(transport->ListenPort()));
    }
  }
  return lines;
}

}  // namespace tabulon
