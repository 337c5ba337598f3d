/*
 * Maps field references to table columns, one scope per query level. Tables and columns are added
 * first; Bind then searches from its own level outwards through the parents and stores the answer
 * in the shared bindings. Candidates does the matching, and Resolve turns its count into a binding
 * or an error. Columns are addressed by index throughout, so the lists only grow at the end.
 */
#include "sql/sql_scope.h"

#include "sql/sql_errors.h"
#include "sql/sql_proxies.h"

namespace tabulon {

namespace {

std::string RefText(const TkvSqlFieldRef& ref) {
  return ref.tableName.empty() ? ref.fieldName : ref.tableName + "." + ref.fieldName;
}

}  // namespace

bool TkvSqlScope::HasQualifier(std::string_view qualifier) const {
  for (const TkvSqlScopeColumn& c : columns_) {
    if (!c.qualifier.empty() && NamesEqual(c.qualifier, qualifier)) return true;
  }
  return false;
}

std::int32_t TkvSqlScope::AddTable(TKVSqlTableProxy& table) {
  std::vector<TkvSqlScopeColumn> columns;
  for (const TkvFieldDesc& f : table.Layout().Fields()) columns.push_back({table.Alias(), f.name, -1, f.number, false});
  return AddTable(table, std::move(columns));
}

// All qualifiers are checked before the scope is touched, so a duplicate alias leaves it
// unchanged. One call may repeat a qualifier across its own columns; only a clash with columns
// added earlier is an error.
std::int32_t TkvSqlScope::AddTable(TKVSqlTableProxy& table, std::vector<TkvSqlScopeColumn> columns,
                                  const std::vector<std::size_t>* star) {
  std::vector<std::string> seen;
  for (const TkvSqlScopeColumn& c : columns) {
    if (c.qualifier.empty()) continue;
    bool known = false;
    for (const std::string& s : seen) known = known || NamesEqual(s, c.qualifier);
    if (known) continue;
    if (HasQualifier(c.qualifier)) RaiseSqlError(kSqlTextDuplicateAlias, {c.qualifier});
    seen.push_back(c.qualifier);
  }
  const auto index = static_cast<std::int32_t>(tables_.size());
  tables_.push_back(&table);
  const std::size_t first = columns_.size();
  for (TkvSqlScopeColumn& c : columns) {
    c.table = index;
    if (star == nullptr) star_.push_back(columns_.size());
    columns_.push_back(std::move(c));
  }
  if (star != nullptr) {
    // The star indexes count within this call's columns and are shifted to the scope's: with 5
    // columns already present, {0, 2} becomes 5 and 7.
    for (const std::size_t s : *star) star_.push_back(first + s);
  }
  return index;
}

void TkvSqlScope::AddCommonColumn(const std::string& name, std::int32_t table, std::int32_t field,
                                  std::span<const std::size_t> merged) {
  // Without this mark the unqualified name would match the merged columns as well as the common
  // one and be ambiguous. star_ is not changed here.
  for (const std::size_t m : merged) columns_[m].qualifiedOnly = true;
  columns_.push_back({"", name, table, field, false});
}

std::vector<std::size_t> TkvSqlScope::QualifiedColumns(std::string_view qualifier) const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (!columns_[i].qualifier.empty() && NamesEqual(columns_[i].qualifier, qualifier)) out.push_back(i);
  }
  if (out.empty()) RaiseSqlError(kSqlTextTableNotResolved, {qualifier});
  return out;
}

TkvSqlFieldBinding TkvSqlScope::ColumnBinding(std::size_t column) const {
  const TkvSqlScopeColumn& c = columns_[column];
  const TkvDataDictionary& layout = tables_[static_cast<std::size_t>(c.table)]->Layout();
  return TkvSqlFieldBinding{this, c.table, &layout.Field(c.field), &layout};
}

// Sets found to the first match and leaves it alone when there is none, so callers may use it only
// after a count above zero.
int TkvSqlScope::Candidates(std::string_view qualifier, std::string_view name, std::size_t& found) const {
  int count = 0;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const TkvSqlScopeColumn& c = columns_[i];
    if (!NamesEqual(c.name, name)) continue;
    if (qualifier.empty()) {
      if (c.qualifiedOnly) continue;
    } else if (c.qualifier.empty() || !NamesEqual(c.qualifier, qualifier)) {
      continue;
    }
    if (count == 0) found = i;
    ++count;
  }
  return count;
}

TkvSqlFieldBinding TkvSqlScope::Resolve(std::string_view qualifier, std::string_view name) const {
  std::size_t found = 0;
  const int count = Candidates(qualifier, name, found);
  if (count > 1) {
    RaiseSqlError(kSqlTextInvalidFieldReference, {qualifier.empty() ? std::string(name) : std::string(qualifier) + "." + std::string(name)});
  }
  if (count == 1) return ColumnBinding(found);
  // No match: the error depends on whether the name, the qualifier or only their combination is
  // unknown.
  if (qualifier.empty()) RaiseSqlError(kSqlTextUnknownField, {name});
  if (!HasQualifier(qualifier)) RaiseSqlError(kSqlTextTableNotResolved, {qualifier});
  RaiseSqlError(kSqlTextNoNodeResolves, {qualifier, name});
}

const TkvSqlFieldBinding& TkvSqlScope::Bind(const TkvSqlFieldRef& ref) {
  if (const TkvSqlFieldBinding* known = bindings_.Find(ref)) return *known;
  if (ref.fieldName.empty()) RaiseSqlError(kSqlTextInvalidFieldReference, {RefText(ref) + "*"});
  // The nearest level that has the name (or the qualifier) answers.
  for (TkvSqlScope* level = this; level != nullptr; level = level->parent_) {
    std::size_t found = 0;
    const int count = level->Candidates(ref.tableName, ref.fieldName, found);
    // A level that has the qualifier ends the search even without such a column, so Resolve
    // reports the error there instead of an outer level answering.
    const bool here = count > 0 || (!ref.tableName.empty() && level->HasQualifier(ref.tableName));
    if (!here) continue;
    // Resolve also raises when this level has several candidates; an ambiguous name never falls
    // through to an outer level.
    const TkvSqlFieldBinding binding = level->Resolve(ref.tableName, ref.fieldName);
    // Every level that runs inside the answering one now depends on it.
    for (TkvSqlScope* inner = this; inner != nullptr && inner != level; inner = inner->container_) {
      // The walk follows container_, not parent_, since what matters is which level's run contains
      // which. If the innermost of three nested levels refers to the outermost, the inner two are
      // marked and the outermost is not.
      inner->refersOutside_ = true;
    }
    return bindings_.Set(ref, binding);
  }
  // Nobody has it: the error as this level sees it.
  Resolve(ref.tableName, ref.fieldName);
  // Not reached in practice: the loop found nothing in this level either, so Resolve has raised.
  RaiseSqlError(kSqlTextUnknownField, {ref.fieldName});
}

void TkvSqlScope::BindAll(const TkvSqlNode& node) {
  ForEachNodeOutsideSubQueries(node, [&](const TkvSqlNode& n) {
    if (const auto* ref = dynamic_cast<const TkvSqlFieldRef*>(&n)) Bind(*ref);
  });
}

}  // namespace tabulon
