// TkvSrFieldMapList: how a restructure fills each field of the new layout
// from a field of the old one. It is built from the two dictionaries and
// the client's texts "NEW=OLD" (an empty OLD names the field of the same
// name), judged once before the copy starts, and then applied to every
// record. A value, made here, that the run's thread uses alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/data_dictionary.h"

namespace tabulon {

// One side of a pair: the field's number and its descriptor as the
// dictionary describes it.
struct TkvSrFieldMapSide {
  std::int32_t field = -1;
  TkvFieldDesc desc;
};

struct TkvSrFieldMapListItem {
  TkvSrFieldMapSide target;  // the field of the new layout
  TkvSrFieldMapSide source;  // the field of the old layout it comes from
};

class TkvSrFieldMapList {
 public:
  // Builds the map from texts of the form "NEW=OLD" (names compared without
  // regard to case; an empty OLD is NEW). Answers 0, or 10038 ("Invalid
  // field name.") for a text without "=", an unknown name on either side,
  // or a new field named by two texts; why then names the text. On failure
  // the map is left empty.
  std::int32_t Build(const TkvDataDictionary& oldLayout, const TkvDataDictionary& newLayout,
                     std::span<const std::string> texts, std::string& why);
  // The map that pairs every field of the new layout with the old field of
  // the same name, where there is one.
  void BuildByName(const TkvDataDictionary& oldLayout, const TkvDataDictionary& newLayout);

  const std::vector<TkvSrFieldMapListItem>& Items() const { return items_; }
  std::size_t Count() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }

  // The first pair ConvertFieldValue refuses, judged by the types alone
  // (nothing when every pair may be converted).
  const TkvSrFieldMapListItem* FirstRefusedPair() const;
  // Whether some item fills a BLOB field of the new layout.
  bool HasBlobTarget() const;
  // Whether the new layout's auto-increment field is filled from the old
  // layout's auto-increment field (the counter then carries over).
  bool CarriesAutoIncrement(const TkvDataDictionary& oldLayout, const TkvDataDictionary& newLayout) const;

  // Fills newRecord (the new layout's record length) from oldRecord: every
  // field null, then each item whose source is not null converted into its
  // target and marked not null. Items with a BLOB target are left to the
  // caller (their fields stay null). Answers 0, or 0x2712 when a value does
  // not fit its target (failed then names the item).
  std::int32_t Apply(const TkvDataDictionary& oldLayout, const TkvDataDictionary& newLayout,
                     std::span<const std::byte> oldRecord, std::span<std::byte> newRecord,
                     std::size_t& failed) const;

 private:
  std::vector<TkvSrFieldMapListItem> items_;
};

// What a field of the old record gives a BLOB field of the new one: the
// bytes to write into the new BLOB, or nothing when the BLOB stays null.
// A text gives its own characters only (a short text as many as its length
// byte says, a zero-terminated or wide text up to its zero, never the
// padding after them); an empty text gives nothing. A character gives its
// one (or two) bytes, a byte array all of its bytes. BLOB sources are
// copied by the caller and answer nothing here.
std::optional<std::span<const std::byte>> BlobTargetBytes(std::span<const std::byte> field, TkvFieldType type);

}  // namespace tabulon
