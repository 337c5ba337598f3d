/*
 * Keeps a cursor's index number, index name and record length in step with its private dictionary.
 */
#include "access/proxy_objects.h"

#include "engine/api/engine_types.h"

namespace tabulon {

TKVProxyCursor::TKVProxyCursor(std::shared_ptr<TKVProxyDatabase> database, std::uint32_t id, std::string tableName,
                               const TkvDataDictionary& dictionary, std::int32_t indexNumber, std::int32_t timeoutMs,
                               std::uint8_t openMode, std::uint8_t shareMode, bool simple)
    : database_(std::move(database)),
      id_(id),
      tableName_(std::move(tableName)),
      dictionary_(dictionary),
      timeoutMs_(timeoutMs),
      openMode_(openMode),
      shareMode_(shareMode),
      simple_(simple) {
  recordLength_ = static_cast<std::uint32_t>(dictionary_.RecordLength());
  SetIndex(indexNumber);
}

void TKVProxyCursor::SetIndex(std::int32_t number) {
  // An out-of-range number is ignored, leaving the previous index in place.
  if (number < 0 || number >= dictionary_.IndexCount()) return;
  indexNumber_ = number;
  indexName_ = dictionary_.Index(number).name;
}

std::uint32_t TKVProxyCursor::BookmarkSize() const {
  // Other cursors add the key length: a 10-byte key gives 34.
  if (simple_) return static_cast<std::uint32_t>(kBookmarkHeaderSize);
  return static_cast<std::uint32_t>(dictionary_.Index(indexNumber_).keyLength) +
         static_cast<std::uint32_t>(kBookmarkHeaderSize);
}

void TKVProxyCursor::ReplaceDictionary(const TkvDataDictionary& dictionary, std::int32_t indexNumber) {
  // Index numbers can shift when one is dropped, so the name decides: an index followed as number
  // 2 is found as 1 once number 1 is gone.
  const std::string followed = indexName_;
  dictionary_ = dictionary;
  recordLength_ = static_cast<std::uint32_t>(dictionary_.RecordLength());
  const std::int32_t byName = dictionary_.FindIndex(followed);
  // Reset first, because SetIndex ignores an invalid fallback and the old number might exceed the
  // new dictionary's count.
  indexNumber_ = 0;
  SetIndex(byName >= 0 ? byName : indexNumber);
}

}  // namespace tabulon
