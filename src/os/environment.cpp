/*
 * Forwards each operation of the environment to the process-wide defaults or free functions of
 * this layer, so the single shared instance holds no state of its own.
 */
#include "os/environment.h"

#include "os/random.h"
#include "os/thread.h"

namespace tabulon::os {

namespace {

class TkvProcessEnvironment final : public TkvEnvironment {
 public:
  TkvFileSystem& FileSystem() override { return TkvFileSystem::Default(); }
  TkvClock& Clock() override { return TkvClock::Default(); }
  std::thread StartThread(std::function<void()> body) override { return std::thread(std::move(body)); }
  // The os:: qualifier picks the free function; the bare name would find this method and recurse.
  void SleepMs(std::uint32_t ms) override { os::SleepMs(ms); }
  TkvNetwork& Network() override { return TkvNetwork::Default(); }
  std::unique_ptr<TkvEventLoop> CreateEventLoop(int& error) override { return TkvEventLoop::Create(error); }
  bool RandomBytes(std::span<std::byte> out) override { return FillRandom(out); }
};

}  // namespace

TkvEnvironment& TkvEnvironment::Default() {
  static TkvProcessEnvironment environment;
  return environment;
}

}  // namespace tabulon::os
