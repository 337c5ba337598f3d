// Fuzz target for the stored dictionary, which comes from table files and
// from clients. A stream must either load or be refused with an engine
// error that leaves the dictionary empty; a stream that loads must save and
// load back to the same dictionary and the same bytes, and its record and
// key operations must hold up on a fresh record.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/exceptions.h"
#include "storage/dictionary_stream.h"
#include "storage/key_compare.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulon;
  const std::span<const std::byte> stream(reinterpret_cast<const std::byte*>(data), size);

  TkvDataDictionary dictionary;
  dictionary.SetTableName("FUZZ");
  try {
    LoadDictionary(dictionary, stream);
  } catch (const EkvException&) {
    Check(dictionary.FieldCount() == 0 && dictionary.IndexCount() == 1 && dictionary.TableName() == "FUZZ");
    return 0;
  }

  const std::vector<std::byte> saved = SaveDictionary(dictionary);
  TkvDataDictionary again;
  again.SetTableName("FUZZ");
  LoadDictionary(again, saved);
  Check(again == dictionary);
  Check(SaveDictionary(again) == saved);

  // A fresh record with defaults, and the key of every index over fields,
  // which must compare equal to itself.
  std::vector<std::byte> record(static_cast<std::size_t>(dictionary.RecordLength()));
  dictionary.ClearRecord(record);
  dictionary.ApplyDefaults(record);
  for (std::int32_t i = 1; i < dictionary.IndexCount(); ++i) {
    if (dictionary.IndexIsUserDefined(i)) continue;
    std::vector<std::byte> key(static_cast<std::size_t>(dictionary.Index(i).keyLength));
    Check(BuildKey(dictionary, record, i, key) == 0);
    const TkvCompareData compare(dictionary, i);
    Check(CompareKeys(key.data(), key.data(), compare) == 0);
  }
  return 0;
}
