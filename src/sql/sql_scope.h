// Name resolution of a statement's field references.
//
// TkvSqlScope is what one query level sees: the tables of its FROM list
// (base tables, and the work tables that hold derived tables and outer
// joins) and the columns they offer, each under a qualifier (the alias of
// the table it came from) and a name. A join's common columns (NATURAL,
// USING) have no qualifier; the columns merged into them stay reachable
// only with a qualifier. A reference that the level cannot resolve is
// resolved by the enclosing levels, innermost first, which makes the query
// of the level (and every level between) correlated.
//
// Every resolution of an execution goes into one TkvSqlBindings, shared by
// all its scopes, so that any part of the engine can ask where a field
// reference points. Not thread-safe: one execution runs on one thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/sql_node.h"
#include "storage/data_dictionary.h"

namespace tabulon {

class TKVSqlTableProxy;
class TkvSqlScope;

struct TkvSqlFieldBinding {
  const TkvSqlScope* scope = nullptr;      // the level whose table holds the field
  std::int32_t table = -1;                 // index of the table in that scope
  const TkvFieldDesc* field = nullptr;
  const TkvDataDictionary* layout = nullptr;
};

inline bool SameBinding(const TkvSqlFieldBinding& a, const TkvSqlFieldBinding& b) {
  return a.scope == b.scope && a.table == b.table && a.field == b.field;
}

class TkvSqlBindings {
 public:
  const TkvSqlFieldBinding* Find(const TkvSqlFieldRef& ref) const {
    auto found = map_.find(&ref);
    return found == map_.end() ? nullptr : &found->second;
  }
  const TkvSqlFieldBinding& Set(const TkvSqlFieldRef& ref, const TkvSqlFieldBinding& binding) {
    return map_.insert_or_assign(&ref, binding).first->second;
  }

 private:
  std::unordered_map<const TkvSqlFieldRef*, TkvSqlFieldBinding> map_;
};

// One column a scope offers.
struct TkvSqlScopeColumn {
  std::string qualifier;       // empty: a join's common column
  std::string name;
  std::int32_t table = -1;     // the scope's table that holds it
  std::int32_t field = -1;     // its field there
  bool qualifiedOnly = false;  // merged into a common column
};

class TkvSqlScope {
 public:
  // parent: the level whose names this one sees next (null: none);
  // container: the level whose runs run this one (the parent, or for a
  // derived table or an outer join the level of the FROM list holding it).
  TkvSqlScope(TkvSqlBindings& bindings, TkvSqlScope* parent, TkvSqlScope* container)
      : bindings_(bindings), parent_(parent), container_(container) {}
  TkvSqlScope(const TkvSqlScope&) = delete;
  TkvSqlScope& operator=(const TkvSqlScope&) = delete;

  TkvSqlBindings& Bindings() const { return bindings_; }
  TkvSqlScope* Parent() const { return parent_; }
  TkvSqlScope* Container() const { return container_; }

  // Adds a table whose columns are its layout's fields under its alias. A
  // qualifier the scope already has raises "Duplicate alias definition:".
  // Answers the table's index.
  std::int32_t AddTable(TKVSqlTableProxy& table);
  // Adds a table with the columns given (their table index is set here);
  // every qualifier among them must be new. star: the columns (indexes
  // into columns) a "*" stands for, in order (null: all of them).
  std::int32_t AddTable(TKVSqlTableProxy& table, std::vector<TkvSqlScopeColumn> columns,
                        const std::vector<std::size_t>* star = nullptr);
  // Adds a common column that stands for another column of the scope; the
  // columns merged into it become reachable by qualifier only.
  void AddCommonColumn(const std::string& name, std::int32_t table, std::int32_t field,
                       std::span<const std::size_t> merged);
  const std::vector<TKVSqlTableProxy*>& Tables() const { return tables_; }
  const std::vector<TkvSqlScopeColumn>& Columns() const { return columns_; }
  // The columns a "*" stands for, in order (indexes into Columns()).
  std::vector<std::size_t>& StarColumns() { return star_; }
  const std::vector<std::size_t>& StarColumns() const { return star_; }
  // The columns of qualifier, in order, for "q.*" ("Table not resolved:"
  // when no column has it).
  std::vector<std::size_t> QualifiedColumns(std::string_view qualifier) const;
  TkvSqlFieldBinding ColumnBinding(std::size_t column) const;

  // Resolves ref here or in the enclosing levels and remembers the answer:
  // a qualified reference names a column of that qualifier ("Table not
  // resolved:" when no level has the qualifier, "No node could resolve the
  // field %s.%s" when the level that has it has no such column), an
  // unqualified one a column every level sees ("Unknown field:" when none
  // has it); two candidates in one level are "Invalid field reference:".
  // A "*" is refused ("Invalid field reference:").
  const TkvSqlFieldBinding& Bind(const TkvSqlFieldRef& ref);
  const TkvSqlFieldBinding* Find(const TkvSqlFieldRef& ref) const { return bindings_.Find(ref); }
  // Resolves a name and qualifier in this level alone, without
  // remembering it (GROUP BY and the like).
  TkvSqlFieldBinding Resolve(std::string_view qualifier, std::string_view name) const;
  // Binds every field reference below node outside its sub-queries.
  void BindAll(const TkvSqlNode& node);

  // Whether a reference made in this level or below resolved beyond it.
  bool RefersOutside() const { return refersOutside_; }

 private:
  // Candidates of a reference in this level: 0, 1 or 2 (more than one).
  int Candidates(std::string_view qualifier, std::string_view name, std::size_t& found) const;
  bool HasQualifier(std::string_view qualifier) const;

  TkvSqlBindings& bindings_;
  TkvSqlScope* parent_;
  TkvSqlScope* container_;
  std::vector<TKVSqlTableProxy*> tables_;
  std::vector<TkvSqlScopeColumn> columns_;
  std::vector<std::size_t> star_;
  bool refersOutside_ = false;
};

// Calls fn(const TkvSqlNode&) for every node below root in depth-first
// order, root included.
template <class Fn>
void ForEachNode(const TkvSqlNode& root, Fn&& fn);
// The same, but not into sub-queries (a SELECT or table expression below
// root is passed to fn and not entered).
template <class Fn>
void ForEachNodeOutsideSubQueries(const TkvSqlNode& root, Fn&& fn);

// ---- definitions ----

namespace sql_detail {
template <class Fn>
void Walk(const TkvSqlNode& root, Fn&& fn, bool intoSubQueries) {
  std::vector<const TkvSqlNode*> stack{&root};
  TkvSqlNodeFields fields;
  while (!stack.empty()) {
    const TkvSqlNode* node = stack.back();
    stack.pop_back();
    fn(*node);
    if (!intoSubQueries && node != &root &&
        (dynamic_cast<const TkvSqlSELECT*>(node) != nullptr || dynamic_cast<const TkvSqlTableExp*>(node) != nullptr)) {
      continue;
    }
    fields.Clear();
    node->Describe(fields);
    const auto& items = fields.Items();
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (it->isChild && it->child != nullptr) stack.push_back(it->child);
    }
  }
}
}  // namespace sql_detail

template <class Fn>
void ForEachNode(const TkvSqlNode& root, Fn&& fn) {
  sql_detail::Walk(root, fn, true);
}

template <class Fn>
void ForEachNodeOutsideSubQueries(const TkvSqlNode& root, Fn&& fn) {
  sql_detail::Walk(root, fn, false);
}

}  // namespace tabulon
