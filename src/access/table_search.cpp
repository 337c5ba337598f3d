// TkvTable: the index switch, Locate and Lookup, and ranges.
#include <algorithm>

#include "access/access_error.h"
#include "access/database.h"
#include "access/field_translation.h"
#include "access/table.h"
#include "base/result_codes.h"
#include "os/code_page.h"
#include "storage/field_type.h"
#include "storage/filter_builder.h"

namespace tabulon {

namespace {

// Moves a table between indexes, finds records by field values and limits the cursor to a key
// range. Locate and Lookup both resolve names to field numbers and call Search, which uses a key
// search where an index leads with those fields and otherwise walks the records; Locate then takes
// the record found into the buffer, while Lookup just reads values from it. Ranges are built in
// start_ and end_ and take effect when ApplyRange sends them, after which sentStart_ and sentEnd_
// tell what the engine holds. An index switch or a range change closes the lookup cursor, so the
// next search chooses again.
bool IsTextType(TkvFieldType type) { return type >= kvtShortString && type <= kvtWideString; }

// The codes a search raises; any other failure means not found.
bool SearchRaises(std::int32_t code) {
  // FilterTimedOut gets here after the timeout event is absent or has answered false, so the
  // caller sees an error instead of a plain "not found".
  return code == result::FilterTimedOut || code == 0x3C55 || code == 0x3C61 || code == 0x3C65;
}

// Cuts at each ";" and trims blanks, so "City ; Zip" gives "City" and "Zip". A trailing ";" adds
// nothing, an empty name between two separators is kept as an empty entry, and an empty string
// gives an empty list, which ResolveFields raises on.
std::vector<std::string_view> SplitNames(std::string_view names) {
  std::vector<std::string_view> out;
  while (!names.empty()) {
    const std::size_t at = names.find(';');
    std::string_view name = names.substr(0, at);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    out.push_back(name);
    if (at == std::string_view::npos) break;
    names.remove_prefix(at + 1);
  }
  return out;
}

// Folds byte by byte, so the length stays the same and a prefix length taken after folding still
// fits.
std::string Folded(std::string text) {
  for (char& c : text) c = static_cast<char>(os::Cp1252Upper(static_cast<std::uint8_t>(c)));
  return text;
}

}  // namespace

// ---- The index ------------------------------------------------------------------------------

void TkvTable::SetIndexName(std::string name) {
  if (name == indexName_) return;
  if (!Active()) {
    indexName_ = std::move(name);
    return;
  }
  PostIfEditing();
  // The range goes first because its values belong to the fields of the old index. The saved
  // ranges are dropped below for the same reason.
  if (RangeSet()) CheckEngine(Engine().ResetRange(Caller(), cursorId_));
  ClearRangeBuffers();
  rangeStack_.Clear();
  CloseLookupCursor();
  // The last argument asks the engine to keep the current record. That fails when there is none or
  // it was deleted, so the switch is then repeated without it; kept stays false and the table
  // starts from the first record.
  std::int32_t code = Engine().SwitchToIndex(Caller(), cursorId_, name, 0, true);
  bool kept = code == 0;
  if (code == result::NoCurrentRecord || code == result::RecordAccessedDeleted) {
    code = Engine().SwitchToIndex(Caller(), cursorId_, name, 0, false);
  }
  // The name and number change after this check, so a refused switch leaves the table describing
  // the index it is still on.
  CheckEngine(code);
  indexName_ = std::move(name);
  // An empty name, or one the dictionary does not find, gives index 0, the sequential one.
  const std::int32_t number = indexName_.empty() ? 0 : dictionary_.FindIndex(indexName_);
  indexNumber_ = number >= 0 ? number : 0;
  ClearRangeBuffers();
  std::vector<std::byte> record;
  if (kept && Engine().RecordGet(Caller(), cursorId_, kLockNone, record) == 0) {
    TakeRecord(std::move(record));
  } else {
    First();
  }
}

// ---- Locate and Lookup ------------------------------------------------------------------------

std::vector<std::int32_t> TkvTable::ResolveFields(std::string_view names) const {
  std::vector<std::int32_t> fields;
  for (std::string_view name : SplitNames(names)) {
    const std::int32_t number = dictionary_.FindField(name);
    if (number < 0) RaiseEngineError(result::InvalidFieldName);
    fields.push_back(number);
  }
  if (fields.empty()) RaiseEngineError(result::InvalidFieldName);
  return fields;
}

// The fields must be the leading ones in the same order: an index on fields 2, 5, 7 serves a
// search on 2, 5 but not on 5, 2 or on 5 alone. The case setting must be equal too, whatever the
// field types are.
bool TkvTable::IndexServes(const TkvIndexDesc& index, const std::vector<std::int32_t>& fields,
                           bool caseInsensitive) const {
  if (index.IsUserDefined() || index.fieldCount < static_cast<std::int32_t>(fields.size())) return false;
  if (index.caseInsensitive != caseInsensitive) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (index.keyFields[i] != fields[i]) return false;
  }
  return true;
}

std::int32_t TkvTable::GetForKey(std::uint32_t cursor, std::uint32_t fieldCount, std::uint32_t partial,
                                 std::span<const std::byte> image, std::vector<std::byte>& record) {
  // The flag after the image is true for the first call and false for the repeats after a timeout,
  // which go on with the search instead of starting it anew.
  std::int32_t code = Engine().RecordGetForKey(Caller(), cursor, false, fieldCount, partial, image, true, kLockNone,
                                               record);
  // A filter that timed out: the event decides whether the search goes on.
  while (code == result::FilterTimedOut && onFilterTimeout_ && onFilterTimeout_(*this)) {
    code = Engine().RecordGetForKey(Caller(), cursor, false, fieldCount, partial, image, false, kLockNone, record);
  }
  return code;
}

bool TkvTable::Matches(std::span<const std::byte> record, const std::vector<std::int32_t>& fields,
                       const std::vector<TkvValue>& values, TkvLocateOptions options) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    TkvValue have = ReadFieldValue(dictionary_, record, fields[i]);
    const TkvValue& want = values[i];
    // Two texts are compared here, with folding and prefix rules; other pairs fall through to the
    // null and number tests.
    if (have.kind() == TkvValue::Kind::Text && want.kind() == TkvValue::Kind::Text) {
      std::string a = have.AsText();
      std::string b = want.AsText();
      if (options.caseInsensitive) {
        a = Folded(a);
        b = Folded(b);
      }
      // Just the last field may match by prefix: "Smi" accepts "Smith", while a stored value
      // shorter than the prefix fails.
      const bool partial = options.partialKey && i + 1 == fields.size();
      if (partial ? a.compare(0, b.size(), b) != 0 : a != b) return false;
      continue;
    }
    // A null matches a null and nothing else.
    if (have.IsNull() != want.IsNull()) return false;
    if (have.IsNull()) continue;
    // Either kind of equality is enough, so an integer 5 can match a floating 5.0.
    if (have.AsFloat() != want.AsFloat() && have != want) return false;
  }
  return true;
}

std::optional<std::vector<std::byte>> TkvTable::Walk(std::uint32_t cursor, const std::vector<std::int32_t>& fields,
                                                      const std::vector<TkvValue>& values,
                                                      TkvLocateOptions options) {
  std::vector<std::byte> record;
  if (filterEval_ == TkvFilterEval::Server) {
    // The walk runs on the server: a filter block of the conditions, set
    // over the cursor's own filter for the walk.
    std::vector<std::byte> image(static_cast<std::size_t>(dictionary_.RecordLength()));
    dictionary_.ClearRecord(image);
    TkvFilterBuilder builder;
    std::optional<TkvFilterNode> root;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The value must be in the image before builder.Constant below takes the field's constant
      // from it.
      WriteFieldValue(dictionary_, image, fields[i], values[i]);
      const TkvFieldDesc& field = dictionary_.Field(fields[i]);
      // Filter blocks number fields from 1, the dictionary from 0.
      const TkvFilterNode left = builder.Field(static_cast<std::uint16_t>(fields[i] + 1));
      TkvFilterNode test;
      if (values[i].IsNull()) {
        test = builder.IsNull(left);
      } else {
        const bool partial = options.partialKey && i + 1 == fields.size() && IsTextType(field.type);
        // For a prefix "Smi" the length is 3; 0 goes with a comparison of the whole value.
        const auto length = static_cast<std::uint16_t>(partial ? values[i].AsText().size() : 0);
        test = builder.Compare(partial ? TkvFilterOp::Like : TkvFilterOp::Equal, left, builder.Constant(field, image),
                               options.caseInsensitive, length);
      }
      // The first condition becomes the root and later ones are joined by And. ResolveFields
      // refuses an empty list, so root is set when the block is built.
      root = root ? builder.And(*root, test) : test;
    }
    const std::vector<std::byte> block = builder.Build(*root);
    CheckEngine(Engine().OverrideFilter(Caller(), cursor, block, filterTimeout_));
    std::int32_t code = Engine().SetToBegin(Caller(), cursor);
    if (code == 0) code = Engine().RecordGetNext(Caller(), cursor, kLockNone, record);
    while (code == result::FilterTimedOut && onFilterTimeout_ && onFilterTimeout_(*this)) {
      code = Engine().RecordGetNext(Caller(), cursor, kLockNone, record);
    }
    // Restored before the code is looked at, so a failed or empty walk also gives the cursor its
    // own filter back.
    Engine().RestoreFilter(Caller(), cursor);
    if (SearchRaises(code)) RaiseEngineError(code);
    if (code != 0) return std::nullopt;
    return record;
  }
  std::int32_t code = Engine().SetToBegin(Caller(), cursor);
  while (code == 0) {
    code = Engine().RecordGetNext(Caller(), cursor, kLockNone, record);
    // Returns with the cursor still on the matching record, which Locate relies on for the table's
    // position.
    if (code == 0 && Matches(record, fields, values, options)) return record;
  }
  if (SearchRaises(code)) RaiseEngineError(code);
  return std::nullopt;
}

std::optional<std::vector<std::byte>> TkvTable::Search(const std::vector<std::int32_t>& fields,
                                                        const std::vector<TkvValue>& values,
                                                        TkvLocateOptions options, bool moves) {
  // Checked before posting, so a wrong number of values leaves a pending edit as it was.
  if (values.size() != fields.size()) RaiseEngineError(result::InvalidParameter);
  PostIfEditing();
  // Which cursor searches: the table's own when its index leads with the
  // fields, else (without a range) a clone on such an index.
  std::uint32_t cursor = 0;
  if (IndexServes(CurrentIndex(), fields, options.caseInsensitive)) {
    // Inside a range this is the one cursor allowed to search by key. If its index does not serve,
    // cursor stays 0 and the table is walked.
    cursor = cursorId_;
  } else if (!RangeSet()) {
    // The clone is kept between searches and reused while fields and case setting are the same; a
    // different search needs another index.
    if (lookupCursor_ != 0 && (lookupFields_ != fields || lookupCaseInsensitive_ != options.caseInsensitive)) {
      CloseLookupCursor();
    }
    if (lookupCursor_ == 0) {
      // Starts at 1 because index 0 is the sequential one and has no key fields. The first index
      // that serves is taken.
      for (std::int32_t i = 1; i < dictionary_.IndexCount(); ++i) {
        const TkvIndexDesc& index = dictionary_.Index(i);
        if (!IndexServes(index, fields, options.caseInsensitive)) continue;
        std::uint32_t clone = 0;
        CheckEngine(Engine().CursorClone(Caller(), cursorId_, kOpenReadOnly, clone));
        const std::int32_t code = Engine().SwitchToIndex(Caller(), clone, index.name, 0, false);
        if (code != 0) {
          Engine().CursorClose(Caller(), clone);
          RaiseEngineError(code);
        }
        // Stored after the switch succeeded, so a clone that failed to switch is closed and not
        // remembered.
        lookupCursor_ = clone;
        lookupFields_ = fields;
        lookupCaseInsensitive_ = options.caseInsensitive;
        break;
      }
    }
    cursor = lookupCursor_;
  }

  if (cursor == 0) {
    // No index serves: walk the table. Lookup walks a clone, so that the
    // table's own position stays.
    if (moves) return Walk(cursorId_, fields, values, options);
    std::uint32_t clone = 0;
    CheckEngine(Engine().CursorClone(Caller(), cursorId_, kOpenReadOnly, clone));
    std::optional<std::vector<std::byte>> found;
    try {
      found = Walk(clone, fields, values, options);
    } catch (...) {
      Engine().CursorClose(Caller(), clone);
      throw;
    }
    Engine().CursorClose(Caller(), clone);
    return found;
  }

  std::vector<std::byte> image(static_cast<std::size_t>(dictionary_.RecordLength()));
  dictionary_.ClearRecord(image);
  for (std::size_t i = 0; i < fields.size(); ++i) WriteFieldValue(dictionary_, image, fields[i], values[i]);
  std::uint32_t partial = 0;
  const std::int32_t last = fields.back();
  // A prefix search needs a text field and a text value last: "Smi" gives partial 3. For a number
  // or a null partial stays 0 and the whole value is searched, even with partialKey set.
  if (options.partialKey && IsTextType(dictionary_.FieldTypeOf(last)) && values.back().kind() == TkvValue::Kind::Text) {
    partial = static_cast<std::uint32_t>(values.back().AsText().size());
  }
  std::vector<std::byte> record;
  const std::int32_t code =
      GetForKey(cursor, static_cast<std::uint32_t>(fields.size()), partial, image, record);
  if (code != 0) {
    if (SearchRaises(code)) RaiseEngineError(code);
    // A search on the table's own cursor moved it: back to the current
    // record.
    if (cursor == cursorId_) StayOnCurrent();
    return std::nullopt;
  }
  if (moves && cursor != cursorId_) {
    // The find becomes the table's own position.
    CheckEngine(Engine().SetToCursor(Caller(), cursorId_, cursor));
  }
  // Lookup borrowed the table's own cursor, so it is put back on the buffered record; the record
  // found is returned separately.
  if (!moves && cursor == cursorId_) StayOnCurrent();
  return record;
}

bool TkvTable::Locate(std::string_view fieldNames, const std::vector<TkvValue>& values, TkvLocateOptions options) {
  CheckActive();
  const std::vector<std::int32_t> fields = ResolveFields(fieldNames);
  std::optional<std::vector<std::byte>> found = Search(fields, values, options, true);
  if (!found) return false;
  TakeRecord(std::move(*found));
  return true;
}

std::vector<TkvValue> TkvTable::Lookup(std::string_view fieldNames, const std::vector<TkvValue>& values,
                                       std::string_view resultFields) {
  CheckActive();
  const std::vector<std::int32_t> fields = ResolveFields(fieldNames);
  // Result names are resolved before the search, so a wrong one raises before any pending edit is
  // posted.
  const std::vector<std::int32_t> results = ResolveFields(resultFields);
  const std::optional<std::vector<std::byte>> found = Search(fields, values, {}, false);
  // The values start as null, which is the answer when no record is found.
  std::vector<TkvValue> answer(results.size());
  if (!found) return answer;
  for (std::size_t i = 0; i < results.size(); ++i) answer[i] = ReadFieldValue(dictionary_, *found, results[i]);
  return answer;
}

void TkvTable::CloseLookupCursor() {
  if (lookupCursor_ == 0) return;
  const std::uint32_t cursor = lookupCursor_;
  // Cleared before the engine call, so the closed id is not used again if that call fails. Without
  // a connected database just this local state is dropped.
  lookupCursor_ = 0;
  lookupFields_.clear();
  if (database_ != nullptr && database_->Connected()) Engine().CursorClose(Caller(), cursor);
}

// ---- Ranges -----------------------------------------------------------------------------------

void TkvTable::ClearRangeBuffers() {
  start_ = end_ = sentStart_ = sentEnd_ = TkvKeyBuffer{};
}

void TkvTable::FillKeyBuffer(TkvKeyBuffer& buffer, const std::vector<TkvValue>& values, bool exclusive) {
  CheckActive();
  const TkvIndexDesc& index = CurrentIndex();
  // A user-defined index (and the sequential one) has no fields to set.
  if (index.IsUserDefined() || indexNumber_ == 0) RaiseAccessError(access_text::NoIndexField);
  // Fewer values than index fields are allowed: an index of three fields takes up to three, and a
  // shorter list bounds its leading fields.
  if (values.size() > static_cast<std::size_t>(index.fieldCount)) RaiseAccessError(0xD52D);
  buffer.values = values;
  buffer.exclusive = exclusive;
  // An empty list leaves this end open; KeyImage then gives an empty image and ApplyRange sends a
  // field count of 0.
  buffer.given = !values.empty();
}

std::vector<std::byte> TkvTable::KeyImage(const TkvKeyBuffer& buffer) const {
  std::vector<std::byte> image;
  if (!buffer.given) return image;
  image.resize(static_cast<std::size_t>(dictionary_.RecordLength()));
  dictionary_.ClearRecord(image);
  const TkvIndexDesc& index = CurrentIndex();
  for (std::size_t i = 0; i < buffer.values.size(); ++i) {
    WriteFieldValue(dictionary_, image, index.keyFields[i], buffer.values[i]);
  }
  return image;
}

void TkvTable::SetRangeStart(const std::vector<TkvValue>& values, bool exclusive) {
  FillKeyBuffer(start_, values, exclusive);
}

void TkvTable::SetRangeEnd(const std::vector<TkvValue>& values, bool exclusive) {
  FillKeyBuffer(end_, values, exclusive);
}

bool TkvTable::ApplyRange() {
  CheckActive();
  PostIfEditing();
  // The exclusive flag is part of the comparison, so changing it alone sends the range again.
  if (start_ == sentStart_ && end_ == sentEnd_) return false;
  const std::vector<std::byte> startKey = KeyImage(start_);
  const std::vector<std::byte> endKey = KeyImage(end_);
  const TkvKeyRangeEnd startEnd{startKey, static_cast<std::uint32_t>(start_.values.size()), 0, !start_.exclusive};
  const TkvKeyRangeEnd endEnd{endKey, static_cast<std::uint32_t>(end_.values.size()), 0, !end_.exclusive};
  CheckEngine(Engine().SetRange(Caller(), cursorId_, false, startEnd, endEnd));
  // Copied after the engine accepted the range. If it refused, the sent copies still describe the
  // old range and the next ApplyRange tries again.
  sentStart_ = start_;
  sentEnd_ = end_;
  CloseLookupCursor();
  TakeEmpty();
  // Must follow TakeEmpty: the cursor stands before the first record, and a loop that tests Eof
  // has to run.
  eof_ = false;
  return true;
}

void TkvTable::SetRange(const std::vector<TkvValue>& startValues, const std::vector<TkvValue>& endValues) {
  SetRangeStart(startValues, false);
  SetRangeEnd(endValues, false);
  // An unchanged range is not sent, and the current record then stays current.
  if (ApplyRange()) First();
}

void TkvTable::CancelRange() {
  CheckActive();
  // Tests what was sent, so ends that were set but not yet applied survive this call.
  if (!RangeSet()) return;
  PostIfEditing();
  CheckEngine(Engine().ResetRange(Caller(), cursorId_));
  rangeStack_.Clear();
  ClearRangeBuffers();
  CloseLookupCursor();
  // The position is kept: read the current record again.
  std::vector<std::byte> record;
  if (Engine().RecordGet(Caller(), cursorId_, kLockNone, record) == 0) {
    TakeRecord(std::move(record));
  } else {
    First();
  }
}

void TkvTable::PushRange() {
  CheckActive();
  // Saves the pending ends along with the sent ones, since they can differ.
  rangeStack_.Push({start_, end_, sentStart_, sentEnd_});
}

void TkvTable::PopRange() {
  CheckActive();
  std::optional<TkvTableRangeStack::Entry> entry = rangeStack_.Pop();
  if (!entry) return;
  // The sent copies are applied first. If A to F was in force and a start of B was pending at the
  // push, the pop sends A to F and then sets the start to B again, waiting for ApplyRange.
  start_ = entry->sentStart;
  end_ = entry->sentEnd;
  // No range was in force at the push, so the present one is removed instead of sending two open
  // ends.
  if (!start_.given && !end_.given) {
    if (RangeSet()) CheckEngine(Engine().ResetRange(Caller(), cursorId_));
    sentStart_ = sentEnd_ = TkvKeyBuffer{};
  } else {
    ApplyRange();
  }
  // Must come last, because ApplyRange compares and sends start_ and end_ and copies them to the
  // sent buffers.
  start_ = entry->start;
  end_ = entry->end;
}

}  // namespace tabulon
