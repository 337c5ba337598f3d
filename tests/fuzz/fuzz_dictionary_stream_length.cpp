// Fuzz target for the length of a stored dictionary at the start of a
// buffer, which "RestructureTable" finds in a client's message: it is never
// past the buffer, the same for the stream alone, and a stream of that
// length either loads or is refused with an engine error.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/exceptions.h"
#include "storage/dictionary_stream.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulon;
  const std::span<const std::byte> buffer(reinterpret_cast<const std::byte*>(data), size);
  const std::optional<std::size_t> length = DictionaryStreamLength(buffer);
  if (!length) return 0;
  Check(*length <= size && *length > 0);
  const std::span<const std::byte> stream = buffer.first(*length);
  Check(DictionaryStreamLength(stream) == length);
  TkvDataDictionary dictionary;
  dictionary.SetTableName("FUZZ");
  try {
    LoadDictionary(dictionary, stream);
  } catch (const EkvException&) {
  }
  return 0;
}
