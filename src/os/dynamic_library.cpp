#include "os/dynamic_library.h"

#include <dlfcn.h>
#include <mutex>

namespace tabulon::os {

namespace {
// dlerror keeps one message per thread, but a call from another library on
// the same thread between the failure and the read would lose it; the
// lock keeps our own calls paired.
std::mutex loaderMutex;

std::string LastError(const char* fallback) {
  const char* text = ::dlerror();
  return text ? std::string(text) : std::string(fallback);
}
}  // namespace

TkvDynamicLibrary::~TkvDynamicLibrary() {
  std::lock_guard lock(loaderMutex);
  ::dlclose(handle_);
}

std::unique_ptr<TkvDynamicLibrary> TkvDynamicLibrary::Load(const std::string& path, std::string& error) {
  std::lock_guard lock(loaderMutex);
  error.clear();
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    error = LastError("cannot load the library");
    return nullptr;
  }
  return std::make_unique<TkvDynamicLibrary>(Token{}, handle, path);
}

void* TkvDynamicLibrary::Symbol(const std::string& name, std::string& error) const {
  std::lock_guard lock(loaderMutex);
  error.clear();
  ::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  // A symbol may legitimately have the address null; only dlerror tells.
  if (const char* text = ::dlerror()) {
    error = text;
    return nullptr;
  }
  if (!address) error = "symbol " + name + " is null";
  return address;
}

}  // namespace tabulon::os
