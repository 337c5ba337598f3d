// Fuzz target for the index descriptor a client sends with "AddIndex". A
// descriptor either loads or is refused with an engine error; one that
// loads saves to a form that loads back to the same descriptor and saves
// to the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/exceptions.h"
#include "storage/dictionary_stream.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulon;
  const std::span<const std::byte> stream(reinterpret_cast<const std::byte*>(data), size);
  TkvIndexDesc desc;
  try {
    desc = LoadIndexDescriptor(stream, "FUZZ");
  } catch (const EkvException&) {
    return 0;
  }
  Check(desc.keyFields.size() == desc.helperNames.size());
  Check(desc.fieldCount == kUserDefinedKey || static_cast<std::size_t>(desc.fieldCount) == desc.keyFields.size());
  const std::vector<std::byte> saved = SaveIndexDescriptor(desc);
  const TkvIndexDesc again = LoadIndexDescriptor(saved, "FUZZ");
  Check(again == desc);
  Check(SaveIndexDescriptor(again) == saved);
  return 0;
}
