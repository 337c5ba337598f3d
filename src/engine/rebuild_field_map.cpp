/*
 * Pairs the fields of a new table layout with those of an old one and converts records along these
 * pairs. Build or BuildByName fills the list, FirstRefusedPair judges it by types alone, and Apply
 * then runs it once per record. Apply skips BLOB targets; BlobTargetBytes picks the bytes a caller
 * writes for them. Field numbers and descriptors are copied into the items when the list is built,
 * so Apply must get the same two layouts.
 */
#include "engine/rebuild_field_map.h"

#include <algorithm>

#include "base/result_codes.h"
#include "storage/field_conversion.h"

namespace tabulon {

namespace {

TkvSrFieldMapSide SideOf(const TkvDataDictionary& layout, std::int32_t field) {
  TkvSrFieldMapSide side;
  side.field = field;
  side.desc = layout.Field(field);
  return side;
}

}  // namespace

std::int32_t TkvSrFieldMapList::Build(const TkvDataDictionary& oldLayout, const TkvDataDictionary& newLayout,
                                      std::span<const std::string> texts, std::string& why) {
  items_.clear();
  // Pairs gather in a local list that replaces items_ only at the end, so an error at a later text
  // leaves no half-built map.
  std::vector<TkvSrFieldMapListItem> items;
  for (const std::string& text : texts) {
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
      why = "\"" + text + "\" is not of the form NEW=OLD";
      return result::InvalidFieldName;
    }
    const std::string newName = text.substr(0, equals);
    // The first "=" splits the text: "City=" has it at 4 with size 5, so the old name is "City"
    // too, and "A=B=C" looks for an old field "B=C".
    const std::string oldName = equals + 1 == text.size() ? newName : text.substr(equals + 1);
    const std::int32_t target = newLayout.FindField(newName);
    if (target < 0) {
      why = "the new layout has no field \"" + newName + "\"";
      return result::InvalidFieldName;
    }
    const std::int32_t source = oldLayout.FindField(oldName);
    if (source < 0) {
      why = "the table has no field \"" + oldName + "\"";
      return result::InvalidFieldName;
    }
    // Only the target must be unique; one old field may feed several new ones.
    for (const TkvSrFieldMapListItem& item : items) {
      if (item.target.field == target) {
        why = "the new field \"" + newName + "\" is named twice";
        return result::InvalidFieldName;
      }
    }
    items.push_back({SideOf(newLayout, target), SideOf(oldLayout, source)});
  }
  items_ = std::move(items);
  return result::Success;
}

void TkvSrFieldMapList::BuildByName(const TkvDataDictionary& oldLayout, const TkvDataDictionary& newLayout) {
  items_.clear();
  for (std::int32_t target = 0; target < newLayout.FieldCount(); ++target) {
    const std::int32_t source = oldLayout.FindField(newLayout.FieldName(target));
    // A new field without a namesake gets no item, so Apply leaves it null.
    if (source >= 0) items_.push_back({SideOf(newLayout, target), SideOf(oldLayout, source)});
  }
}

// The pointer leads into items_ and is good only until the map is built again or destroyed.
const TkvSrFieldMapListItem* TkvSrFieldMapList::FirstRefusedPair() const {
  for (const TkvSrFieldMapListItem& item : items_) {
    if (JudgeFieldConversion(item.source.desc.type, item.target.desc.type) != result::Success) return &item;
  }
  return nullptr;
}

bool TkvSrFieldMapList::HasBlobTarget() const {
  return std::any_of(items_.begin(), items_.end(),
                     [](const TkvSrFieldMapListItem& item) { return IsBlobType(item.target.desc.type); });
}

bool TkvSrFieldMapList::CarriesAutoIncrement(const TkvDataDictionary& oldLayout,
                                             const TkvDataDictionary& newLayout) const {
  const std::int32_t target = newLayout.AutoIncField();
  const std::int32_t source = oldLayout.AutoIncField();
  if (target < 0 || source < 0) return false;
  return std::any_of(items_.begin(), items_.end(), [&](const TkvSrFieldMapListItem& item) {
    return item.target.field == target && item.source.field == source;
  });
}

std::int32_t TkvSrFieldMapList::Apply(const TkvDataDictionary& oldLayout, const TkvDataDictionary& newLayout,
                                      std::span<const std::byte> oldRecord, std::span<std::byte> newRecord,
                                      std::size_t& failed) const {
  // Must come first: the items skipped below, and fields without an item, rely on being null
  // already.
  newLayout.ClearRecord(newRecord);
  std::vector<std::byte> value;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const TkvSrFieldMapListItem& item = items_[i];
    if (IsBlobType(item.target.desc.type)) continue;
    if (oldLayout.IsFieldNull(oldRecord, item.source.field)) continue;
    const auto sourceOffset = static_cast<std::size_t>(item.source.desc.offset);
    // Sized and zeroed anew for each item, so a short value is followed by zeros and not by bytes
    // of the item before.
    value.assign(static_cast<std::size_t>(item.target.desc.length), std::byte{0});
    const std::int32_t code =
        ConvertFieldValue(oldRecord.data() + sourceOffset, item.source.desc.type, item.source.desc.length,
                          value.data(), item.target.desc.type, item.target.desc.length);
    if (code != result::Success) {
      // Set on this path only. The items before i are already in newRecord, so a failed record is
      // partly filled.
      failed = i;
      return result::InvalidFieldTransformation;
    }
    newLayout.SetField(newRecord, item.target.field, value);
  }
  return result::Success;
}

// The answer is a view into field, not a copy, so the old record must outlive its use.
std::optional<std::span<const std::byte>> BlobTargetBytes(std::span<const std::byte> field, TkvFieldType type) {
  if (field.empty()) return std::nullopt;
  std::size_t length = 0;
  switch (type) {
    case kvtShortString:
    case kvtShortAnsiStr:
      // The first byte is the length, capped to what the field holds: a field of 11 bytes with a
      // length byte of 200 gives 10 bytes.
      length = std::min(static_cast<std::size_t>(field[0]), field.size() - 1);
      if (length == 0) return std::nullopt;
      return field.subspan(1, length);
    case kvtNullString:
    case kvtNullAnsiStr:
      while (length < field.size() && field[length] != std::byte{0}) ++length;
      if (length == 0) return std::nullopt;
      return field.first(length);
    case kvtWideString:
      // Steps by two, as only a pair of zero bytes ends the text; "A" has one zero byte of its
      // own. An odd last byte is left out: 5 bytes give at most 4.
      while (length + 1 < field.size() && (field[length] != std::byte{0} || field[length + 1] != std::byte{0})) {
        length += 2;
      }
      if (length == 0) return std::nullopt;
      return field.first(length);
    case kvtChar:
      // A zero character is still a value here, unlike an empty text.
      return field.first(1);
    case kvtWideChar:
      return field.first(std::min<std::size_t>(2, field.size()));
    case kvtByteArray:
      return field;
    default:
      return std::nullopt;
  }
}

}  // namespace tabulon
