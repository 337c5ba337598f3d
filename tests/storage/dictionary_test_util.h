// Small helpers shared by the dictionary, key and conversion tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/exceptions.h"
#include "storage/data_dictionary.h"

namespace tabulon::testing {

using Bytes = std::vector<std::byte>;

// The little-endian bytes of a value.
template <typename T>
Bytes ValueBytes(T v, std::size_t size = sizeof(T)) {
  Bytes b(size);
  std::memcpy(b.data(), &v, std::min(size, sizeof v));
  return b;
}

inline Bytes ExtendedBytes(long double v) {
  Bytes b(10);
  std::memcpy(b.data(), &v, 10);
  return b;
}

// A kvtShortString / kvtShortAnsiStr value of a field length bytes long.
inline Bytes ShortBytes(std::string_view text, std::size_t length) {
  Bytes b(length);
  b[0] = static_cast<std::byte>(text.size());
  std::memcpy(b.data() + 1, text.data(), std::min(text.size(), length - 1));
  return b;
}

// A zero-terminated single-byte text in a field of length bytes.
inline Bytes NullBytes(std::string_view text, std::size_t length) {
  Bytes b(length);
  std::memcpy(b.data(), text.data(), std::min(text.size(), length));
  return b;
}

// A zero-terminated UTF-16 text in a field of length bytes.
inline Bytes WideBytes(std::u16string_view text, std::size_t length) {
  Bytes b(length);
  std::memcpy(b.data(), text.data(), std::min(text.size() * 2, length));
  return b;
}

inline Bytes ToBytes(std::string_view s) {
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

// Runs f and answers the error number of the EkvException it raised, or -1
// when it raised none. server tells whether it was an EkvServerException.
struct TkvRaised {
  int number = -1;
  bool server = false;
  std::string message;
};

inline TkvRaised Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const EkvServerException& e) {
    return {e.ErrorNumber(), true, e.what()};
  } catch (const EkvException& e) {
    return {e.ErrorNumber(), false, e.what()};
  }
  return {};
}

}  // namespace tabulon::testing
