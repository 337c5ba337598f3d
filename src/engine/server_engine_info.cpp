// Server information: time, GUIDs, statistics.
#include <memory>
#include <mutex>
#include <random>

#include "base/component_state.h"
#include "engine/api/record_writer.h"
#include "engine/server_engine.h"
#include "storage/buffer_manager.h"

namespace tabulon {

namespace {

// The operating system's entropy source; one per process, used under a
// lock because a random_device is not safe for concurrent calls.
std::uint32_t RandomWord() {
  static std::mutex mutex;
  static std::unique_ptr<std::random_device> device = [] {
    try {
      return std::make_unique<std::random_device>("getentropy");
    } catch (...) {
      return std::make_unique<std::random_device>();
    }
  }();
  std::lock_guard lock(mutex);
  return static_cast<std::uint32_t>((*device)());
}

void PutLE(TkvGuid& guid, std::size_t offset, std::uint32_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) guid[offset + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
}

}  // namespace

TkvGuid TkvServerEngine::NewGuid() {
  // Version 4 (random): the version sits in the high nibble of the third
  // field, the variant in the top bits of the fourth; the first three
  // fields are little-endian as the messages carry them.
  TkvGuid guid{};
  PutLE(guid, 0, RandomWord(), 4);
  const std::uint32_t second = RandomWord();
  PutLE(guid, 4, second & 0xFFFF, 2);
  PutLE(guid, 6, ((second >> 16) & 0x0FFF) | 0x4000, 2);
  PutLE(guid, 8, RandomWord(), 4);
  PutLE(guid, 12, RandomWord(), 4);
  guid[8] = (guid[8] & std::byte{0x3F}) | std::byte{0x80};
  return guid;
}

std::int32_t TkvServerEngine::GetServerDateTime(double& dateTime) {
  dateTime = clock_.Now();
  return result::Success;
}

std::int32_t TkvServerEngine::GetServerSystemTime(std::vector<std::byte>& systemTime) {
  using namespace std::chrono;
  const system_clock::time_point now = utcNow_();
  const sys_days day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{floor<milliseconds>(now - day)};
  std::vector<std::byte> out;
  out.reserve(kSystemTimeSize);
  TkvRecordWriter writer(out);
  writer.UInt16(static_cast<std::uint16_t>(static_cast<int>(date.year())));
  writer.UInt16(static_cast<std::uint16_t>(static_cast<unsigned>(date.month())));
  writer.UInt16(static_cast<std::uint16_t>(weekday{day}.c_encoding()));
  writer.UInt16(static_cast<std::uint16_t>(static_cast<unsigned>(date.day())));
  writer.UInt16(static_cast<std::uint16_t>(time.hours().count()));
  writer.UInt16(static_cast<std::uint16_t>(time.minutes().count()));
  writer.UInt16(static_cast<std::uint16_t>(time.seconds().count()));
  writer.UInt16(static_cast<std::uint16_t>(time.subseconds().count()));
  systemTime = std::move(out);
  return result::Success;
}

std::int32_t TkvServerEngine::GetServerGUID(TkvGuid& guid) {
  guid = NewGuid();
  return result::Success;
}

std::int32_t TkvServerEngine::GetServerID(TkvGuid& guid) {
  std::lock_guard lock(guidMutex_);
  guid = serverGuid_;
  return result::Success;
}

std::uint32_t TkvServerEngine::UptimeSeconds() const {
  if (!everStarted_.load()) return 0;
  const std::uint64_t start = startTick_.load();
  const std::uint64_t now = clock_.TickMs();
  return now > start ? static_cast<std::uint32_t>((now - start) / 1000) : 0;
}

std::int32_t TkvServerEngine::ServerStatistics(std::vector<std::byte>& record) {
  return Guarded([&]() -> std::int32_t {
    std::vector<std::byte> out;
    out.reserve(kServerStatisticsSize);
    TkvRecordWriter writer(out);
    writer.ShortString(ServerName(), 32);
    writer.UInt32(kServerVersion);
    writer.ShortString(ComponentStateText(State()), 256);
    writer.UInt32(ClientCount());
    writer.UInt32(SessionListCount());
    writer.UInt32(DatabaseCount());
    writer.UInt32(OpenTableCount());
    writer.UInt32(CursorCount());
    writer.UInt32(static_cast<std::uint32_t>(bufferManager_->RAMInUseMB()));
    writer.UInt32(static_cast<std::uint32_t>(bufferManager_->MaxRAMBytes() / 1'048'576));
    writer.UInt32(UptimeSeconds());
    writer.UInt32(CommandHandlerCount());
    record = std::move(out);
    return result::Success;
  });
}

std::int32_t TkvServerEngine::CmdHandlerStatistics(std::uint32_t handlerIndex, std::uint32_t& transportCount) {
  std::uint32_t count = 0;
  const bool found =
      WithCommandHandler(handlerIndex, [&](TkvEngineCommandHandler& handler) { count = handler.TransportCount(); });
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
    if (!handlerFound || !transportFound) return result::ObjectNotFound;
    const std::uint32_t uptime = UptimeSeconds();
    const double perSecond = uptime == 0 ? 0.0 : static_cast<double>(figures.messageCount) / uptime;
    std::vector<std::byte> out;
    out.reserve(kTransportStatisticsSize);
    TkvRecordWriter writer(out);
    writer.ShortString(figures.name, 32);
    writer.ShortString(figures.stateText, 256);
    writer.ShortString(figures.address, 64);
    writer.UInt32(figures.clientCount);
    writer.UInt32(figures.messageCount);
    writer.Float64(perSecond);
    record = std::move(out);
    return result::Success;
  });
}

}  // namespace tabulon
