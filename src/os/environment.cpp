#include "os/environment.h"

#include "os/thread.h"

namespace tabulon::os {

namespace {

class TkvProcessEnvironment final : public TkvEnvironment {
 public:
  TkvFileSystem& FileSystem() override { return TkvFileSystem::Default(); }
  TkvClock& Clock() override { return TkvClock::Default(); }
  std::thread StartThread(std::function<void()> body) override { return std::thread(std::move(body)); }
  void SleepMs(std::uint32_t ms) override { os::SleepMs(ms); }
};

}  // namespace

TkvEnvironment& TkvEnvironment::Default() {
  static TkvProcessEnvironment environment;
  return environment;
}

}  // namespace tabulon::os
