// A shared object loaded at run time (user-defined index libraries), with
// its routines looked up by name.
#pragma once

#include <memory>
#include <string>

namespace tabulon::os {

class TkvDynamicLibrary {
 public:
  ~TkvDynamicLibrary();
  TkvDynamicLibrary(const TkvDynamicLibrary&) = delete;
  TkvDynamicLibrary& operator=(const TkvDynamicLibrary&) = delete;

  // Loads the library (dlopen, every symbol bound now, kept local); a name
  // without "/" is searched on the library path. Null with the loader's
  // text in error on failure.
  static std::unique_ptr<TkvDynamicLibrary> Load(const std::string& path, std::string& error);

  // The address of a routine or variable; null with the loader's text in
  // error when the library has no such name.
  void* Symbol(const std::string& name, std::string& error) const;

  // A routine of a known C signature, e.g. Function<int(const void*, int)>.
  template <typename Signature>
  Signature* Function(const std::string& name, std::string& error) const {
    return reinterpret_cast<Signature*>(Symbol(name, error));
  }

  const std::string& Path() const { return path_; }

  // Only Load can make the token this takes.
  class Token {
    friend class TkvDynamicLibrary;
    Token() = default;
  };
  TkvDynamicLibrary(Token, void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}

 private:
  void* handle_;
  std::string path_;
};

}  // namespace tabulon::os
