// Fuzz target for the text parsers of the os layer that read outside input:
// ISO 8601 dates and times (kvtool load), UTF-8 to Windows-1252 conversion,
// the log-line escape and the control-group files. Besides not crashing,
// each checks its round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "os/clock.h"
#include "os/code_page.h"
#include "os/system_info.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulon::os;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto v = ParseIsoDateTime(text)) Check(ParseIsoDateTime(FormatIsoDateTime(*v)) == v);
  if (auto v = ParseIsoDate(text)) Check(ParseIsoDate(FormatIsoDate(*v)) == v);
  if (auto v = ParseIsoTime(text)) Check(ParseIsoTime(FormatIsoTime(*v)) == v);
  if (size >= sizeof(double)) {
    double value;
    std::memcpy(&value, data, sizeof value);
    if (auto parts = DecodeDateTime(value)) Check(EncodeDateTime(*parts).has_value());
    FormatLogDateTime(value);
  }

  std::string cp1252;
  auto result = Utf8ToCp1252(text, cp1252);
  if (result.ok) Check(Cp1252ToUtf8(cp1252) == text);
  Check(result.ok || result.position < size);
  const std::string escaped = EscapeControls(text);
  for (char c : escaped) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);

  CgroupMemoryLimit(text, [](const std::string& path) -> std::optional<std::string> {
    Check(path.find("/../") == std::string::npos && path.find("/./") == std::string::npos);
    return std::string("1024");
  });
  return 0;
}
