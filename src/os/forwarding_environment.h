// An environment that hands every call to another one, so that a wrapper
// (a test's, mostly) overrides only the parts it replaces.
#pragma once

#include "os/environment.h"

namespace tabulon::os {

class TkvForwardingEnvironment : public TkvEnvironment {
 public:
  // base must outlive this environment.
  explicit TkvForwardingEnvironment(TkvEnvironment& base) : base_(base) {}

  TkvFileSystem& FileSystem() override { return base_.FileSystem(); }
  TkvClock& Clock() override { return base_.Clock(); }
  std::thread StartThread(std::function<void()> body) override { return base_.StartThread(std::move(body)); }
  void SleepMs(std::uint32_t ms) override { base_.SleepMs(ms); }
  TkvNetwork& Network() override { return base_.Network(); }
  std::unique_ptr<TkvEventLoop> CreateEventLoop(int& error) override { return base_.CreateEventLoop(error); }
  bool RandomBytes(std::span<std::byte> out) override { return base_.RandomBytes(out); }

 protected:
  TkvEnvironment& Base() const { return base_; }

 private:
  TkvEnvironment& base_;
};

}  // namespace tabulon::os
