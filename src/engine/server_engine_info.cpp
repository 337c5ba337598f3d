// Server information: time, GUIDs, statistics.
#include <memory>
#include <mutex>
#include <random>

#include "base/component_state.h"
#include "engine/api/wire_records.h"
#include "engine/server_engine.h"
#include "storage/buffer_manager.h"

namespace tabulon {

namespace {

// The operating system's entropy source; one per process, used under a
// lock because a random_device is not safe for concurrent calls.
std::uint32_t RandomWord() {
  static std::mutex mutex;
  // The device is made by the first caller under the language's own guard for static locals, so
  // two first calls cannot make two devices. If both constructors throw, the exception reaches the
  // caller and the next call tries again.
  static std::unique_ptr<std::random_device> device = [] {
    try {
      // The token is known only to some standard libraries and platforms; where it is refused the
      // constructor throws and the default device is used instead.
      return std::make_unique<std::random_device>("getentropy");
    } catch (...) {
      return std::make_unique<std::random_device>();
    }
  }();
  std::lock_guard lock(mutex);
  return static_cast<std::uint32_t>((*device)());
}

}  // namespace

// Four random words give 128 bits, of which six are overwritten by the version and variant marks,
// leaving 122 random ones.
TkvGuid TkvServerEngine::NewGuid() {
  // Version 4 (random): the version sits in the high nibble of the third
  // field, the variant in the top bits of the fourth.
  TkvGuidFields fields;
  fields.data1 = RandomWord();
  const std::uint32_t second = RandomWord();
  fields.data2 = static_cast<std::uint16_t>(second & 0xFFFF);
  // The upper half of the second word loses its top four bits to the version: for 0xABCD1234,
  // data2 becomes 0x1234 and data3 becomes 0x0BCD | 0x4000 = 0x4BCD.
  fields.data3 = static_cast<std::uint16_t>(((second >> 16) & 0x0FFF) | 0x4000);
  const std::uint32_t third = RandomWord();
  const std::uint32_t fourth = RandomWord();
  // Both words are spread lowest byte first: 0x11223344 as the third word puts 0x44, 0x33, 0x22,
  // 0x11 into data4[0] to data4[3].
  for (std::size_t i = 0; i < 4; ++i) {
    fields.data4[i] = static_cast<std::uint8_t>((third >> (8 * i)) & 0xFF);
    fields.data4[4 + i] = static_cast<std::uint8_t>((fourth >> (8 * i)) & 0xFF);
  }
  // This has to follow the loop, which would overwrite it. The two top bits become binary 10, so
  // the byte ends between 0x80 and 0xBF; 0x44 becomes 0x84.
  fields.data4[0] = static_cast<std::uint8_t>((fields.data4[0] & 0x3F) | 0x80);
  return GuidOf(fields);
}

std::int32_t TkvServerEngine::GetServerDateTime(double& dateTime) {
  dateTime = clock_.Now();
  return result::Success;
}

std::int32_t TkvServerEngine::GetServerSystemTime(std::vector<std::byte>& systemTime) {
  using namespace std::chrono;
  // The clock is read once and all fields are derived from that reading; separate readings could
  // straddle midnight and pair one day's date with the next day's time.
  const system_clock::time_point now = utcNow_();
  const sys_days day = floor<days>(now);
  const year_month_day date{day};
  // Because the day was rounded down, the remainder is never negative and stays below 24 hours.
  // Fractions of a millisecond are dropped, not rounded up.
  const hh_mm_ss<milliseconds> time{floor<milliseconds>(now - day)};
  TkvSystemTimeRecord record;
  record.year = static_cast<std::uint16_t>(static_cast<int>(date.year()));
  record.month = static_cast<std::uint16_t>(static_cast<unsigned>(date.month()));
  // The encoding counts from Sunday as 0 to Saturday as 6.
  record.dayOfWeek = static_cast<std::uint16_t>(weekday{day}.c_encoding());
  record.day = static_cast<std::uint16_t>(static_cast<unsigned>(date.day()));
  record.hour = static_cast<std::uint16_t>(time.hours().count());
  record.minute = static_cast<std::uint16_t>(time.minutes().count());
  record.second = static_cast<std::uint16_t>(time.seconds().count());
  record.millisecond = static_cast<std::uint16_t>(time.subseconds().count());
  std::vector<std::byte> out;
  out.reserve(kSystemTimeSize);
  TkvSystemTimeWriter(out).Write(record);
  systemTime = std::move(out);
  return result::Success;
}

std::int32_t TkvServerEngine::GetServerGUID(TkvGuid& guid) {
  guid = NewGuid();
  return result::Success;
}

std::int32_t TkvServerEngine::GetServerID(TkvGuid& guid) {
  // The identifier is copied under its mutex, so a caller cannot see one half changed. Unlike
  // GetServerGUID, which makes a new value for each call, this answers the stored one.
  std::lock_guard lock(guidMutex_);
  guid = serverGuid_;
  return result::Success;
}

std::uint32_t TkvServerEngine::UptimeSeconds() const {
  if (!everStarted_.load()) return 0;
  const std::uint64_t start = startTick_.load();
  const std::uint64_t now = clock_.TickMs();
  // Whole seconds are counted, so 2,999 ms answers 2. A clock reading at or before the start tick
  // answers 0, since the unsigned subtraction would otherwise wrap to a huge number.
  return now > start ? static_cast<std::uint32_t>((now - start) / 1000) : 0;
}

std::int32_t TkvServerEngine::ServerStatistics(std::vector<std::byte>& record) {
  return Guarded([&]() -> std::int32_t {
    // The figures are gathered one after another, so under load they may belong to slightly
    // different moments.
    TkvServerStatisticsRecord statistics;
    statistics.serverName = ServerName();
    statistics.version = kServerVersion;
    statistics.state = ComponentStateText(State());
    statistics.clients = ClientCount();
    statistics.sessions = SessionListCount();
    statistics.databases = DatabaseCount();
    statistics.tables = OpenTableCount();
    statistics.cursors = CursorCount();
    statistics.ramInUseMb = static_cast<std::uint32_t>(bufferManager_->RAMInUseMB());
    // Bytes become whole megabytes with the rest dropped: a limit of 1,572,864 bytes is shown as
    // 1.
    statistics.ramLimitMb = static_cast<std::uint32_t>(bufferManager_->MaxRAMBytes() / 1'048'576);
    statistics.uptimeSeconds = UptimeSeconds();
    statistics.commandHandlers = CommandHandlerCount();
    std::vector<std::byte> out;
    out.reserve(kServerStatisticsSize);
    TkvServerStatisticsWriter(out).Write(statistics);
    record = std::move(out);
    return result::Success;
  });
}

std::int32_t TkvServerEngine::CmdHandlerStatistics(std::uint32_t handlerIndex, std::uint32_t& transportCount) {
  std::uint32_t count = 0;
  const bool found =
      WithCommandHandler(handlerIndex, [&](TkvEngineCommandHandler& handler) { count = handler.TransportCount(); });
  // The count went into a local, so the caller's variable keeps its value when the handler does
  // not exist.
  if (!found) return result::ObjectNotFound;
  transportCount = count;
  return result::Success;
}

std::int32_t TkvServerEngine::TransportStatistics(std::uint32_t handlerIndex, std::uint32_t transportIndex,
                                                  std::vector<std::byte>& record) {
  return Guarded([&]() -> std::int32_t {
    TkvTransportFigures figures;
    bool transportFound = false;
    const bool handlerFound = WithCommandHandler(handlerIndex, [&](TkvEngineCommandHandler& handler) {
      transportFound = handler.TransportFigures(transportIndex, figures);
    });
    // A missing handler and a missing transport get the same code; a caller cannot tell which
    // index was wrong.
    if (!handlerFound || !transportFound) return result::ObjectNotFound;
    const std::uint32_t uptime = UptimeSeconds();
    // This is the average since the server started, not the current rate: 600 messages in 120
    // seconds give 5.0. During the first second the uptime is still 0, and the rate is answered as
    // 0.0 instead of dividing by it.
    const double perSecond = uptime == 0 ? 0.0 : static_cast<double>(figures.messageCount) / uptime;
    TkvTransportStatisticsRecord statistics;
    statistics.name = figures.name;
    statistics.state = figures.stateText;
    statistics.address = figures.address;
    statistics.clientCount = figures.clientCount;
    statistics.messageCount = figures.messageCount;
    statistics.messagesPerSecond = perSecond;
    std::vector<std::byte> out;
    out.reserve(kTransportStatisticsSize);
    TkvTransportStatisticsWriter(out).Write(statistics);
    record = std::move(out);
    return result::Success;
  });
}

}  // namespace tabulon
