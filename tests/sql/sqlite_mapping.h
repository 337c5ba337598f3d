// The SQLite text of a parsed statement, for the differential tests. The
// statement is rendered from our tree, node by node; where the dialects
// differ, one rule each:
//  - SUBSTRING(s FROM a FOR n)   -> substr(s, a, n)  (corpus: a >= 1, n >= 1)
//  - POSITION(a IN b)            -> instr(b, a)
//  - CHARACTER_LENGTH(s)         -> length(s)
//  - LOG(x)                      -> ln(x)
//  - CEILING(x)                  -> ceil(x)
//  - TRIM(LEADING c FROM s)      -> ltrim(s, c); TRAILING -> rtrim; BOTH -> trim
//  - LIKE                        -> LIKE, run under PRAGMA case_sensitive_like = ON
//  - x LIKE p [ESCAPE e] IGNORE CASE -> lower(x) LIKE lower(p) [ESCAPE lower(e)]
//  - IS [NOT] UNKNOWN            -> IS [NOT] NULL
//  - DATE 'd'                    -> 'd' (dates are ISO texts on the SQLite side)
//  - TRUE, FALSE                 -> 1, 0
//  - a computed text             -> (text) COLLATE <collation of its first text field>
//    (the columns are declared COLLATE BINARY or COLLATE TABULON, the
//    installation's collator registered with sqlite3_create_collation)
//  - NOINDEX, NOREDUCE           -> nothing
//  - "?"                         -> "?" (the test binds the same values on both sides)
//  - a join                      -> the same join; a join that is the right operand of
//                                   another in parentheses; a join alone as a query
//                                   -> SELECT * FROM the join
//  - TABLE t                     -> SELECT * FROM t
//  - (Q) AS x (c1, c2)           -> (Q with its selections named c1, c2) AS x
//  - x op ANY (S)                -> CASE WHEN EXISTS (SELECT 1 FROM (S) s WHERE x op s.c) THEN 1
//                                   WHEN EXISTS (SELECT 1 FROM (S) s WHERE (x op s.c) IS NULL)
//                                   THEN NULL ELSE 0 END (S's column named c)
//  - x op ALL (S)                -> the same with NOT (x op s.c) deciding 0, else NULL as above,
//                                   else 1
//  - UNIQUE (S)                  -> NOT EXISTS (SELECT 1 FROM (S) s WHERE s.c1 IS NOT NULL AND ...
//                                   GROUP BY s.c1, ... HAVING COUNT(*) > 1)
//  - x MATCH [PARTIAL|FULL] (S)  -> (x IS NULL OR EXISTS (SELECT 1 FROM (S) s WHERE s.c = x))
//  - x MATCH UNIQUE ... (S)      -> (x IS NULL OR (SELECT COUNT(*) FROM (S) s WHERE s.c = x) = 1)
//  - IN, NOT IN, EXISTS and scalar sub-queries as they are (SQLite's NOT IN is
//    three-valued as ours)
// The corpus names the columns of its selections (no "*" over NATURAL or
// USING joins, whose column order the dialect does not fix), keeps
// multi-row scalar sub-queries out, and compares results by position.
// Statements outside the corpus's reach (RAND, CURRENT_*, the USER
// functions, EXTRACT, intervals) are not rendered: Render answers an empty
// text for them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "sql/sql_node.h"

namespace tabulon::test {

class TkvSqliteMapping {
 public:
  // collations: text column name (upper case) -> SQLite collation name.
  explicit TkvSqliteMapping(std::map<std::string, std::string> collations) : collations_(std::move(collations)) {}

  std::string Render(const TkvSqlStatement& statement) {
    ok_ = true;
    std::string out;
    if (statement.tableExp) {
      out = TableExp(*statement.tableExp);
    } else if (statement.insert) {
      out = Insert(*statement.insert);
    } else if (statement.update) {
      out = Update(*statement.update);
    } else if (statement.deleteStmt) {
      const TkvSqlDELETE& d = *statement.deleteStmt;
      out = "DELETE FROM " + d.tableRef->tableName + (d.where ? " WHERE " + Cond(*d.where) : "");
    }
    return ok_ ? out : std::string();
  }

 private:
  // names: AS names forced onto a SELECT's selections (a derived table's
  // column list, or the columns a mapped predicate reads).
  std::string TableExp(const TkvSqlTableExp& e, const std::vector<std::string>& names = {}) {
    if (e.nested) return TableExp(*e.nested, names);
    if (e.join) return names.empty() ? "SELECT * FROM " + Join(*e.join) : Fail();
    if (!e.nonJoin || !e.nonJoin->term || !e.nonJoin->term->primary) return Fail();
    return Primary(*e.nonJoin->term->primary, names);
  }

  std::string Primary(const TkvSqlNonJoinTablePrimary& p, const std::vector<std::string>& names) {
    if (p.nested) return p.nested->term ? Primary(*p.nested->term->primary, names) : Fail();
    if (p.select) return Select(*p.select, names);
    if (p.tableRef && names.empty()) return "SELECT * FROM " + FromItem(*p.tableRef);
    return Fail();
  }

  std::string FromItem(const TkvSqlTableRef& ref) {
    std::string out;
    if (!ref.tableExp) {
      out = ref.tableName;
    } else {
      const TkvSqlTableExp* e = ref.tableExp.get();
      while (e->nested) e = e->nested.get();
      if (e->join && ref.alias.empty() && ref.columns.empty()) return Join(*e->join);
      std::vector<std::string> names;
      for (const auto& c : ref.columns) names.push_back(c->columnName);
      out = "(" + TableExp(*ref.tableExp, names) + ")";
    }
    if (!ref.alias.empty()) out += " AS " + ref.alias;
    return out;
  }

  std::string Join(const TkvSqlJoinTableExp& j) {
    static const char* const kKinds[] = {"CROSS JOIN", "JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", ""};
    if (j.joinType == jtUnion) return Fail();
    std::string right = FromItem(*j.right);
    if (j.right->tableExp && j.right->alias.empty() && j.right->columns.empty()) right = "(" + right + ")";
    std::string out = FromItem(*j.left) + (j.natural ? " NATURAL " : " ") + kKinds[j.joinType] + " " + right;
    if (j.on) out += " ON " + Cond(*j.on);
    if (!j.usingItems.empty()) {
      out += " USING (";
      for (std::size_t i = 0; i < j.usingItems.size(); ++i) out += (i ? ", " : "") + j.usingItems[i]->columnName;
      out += ")";
    }
    return out;
  }

  std::string Select(const TkvSqlSELECT& s, const std::vector<std::string>& names = {}) {
    std::string out = s.distinct ? "SELECT DISTINCT " : "SELECT ";
    if (!names.empty() && names.size() != s.selections.size()) return Fail();
    for (std::size_t i = 0; i < s.selections.size(); ++i) {
      const TkvSqlSelection& sel = *s.selections[i];
      out += (i ? ", " : "") + Expr(*sel.expression);
      if (!names.empty()) {
        out += " AS " + names[i];
      } else if (sel.column) {
        out += " AS " + sel.column->name;
      }
    }
    for (std::size_t i = 0; i < s.from.size(); ++i) out += (i ? ", " : " FROM ") + FromItem(*s.from[i]);
    if (s.where) out += " WHERE " + Cond(*s.where);
    for (std::size_t i = 0; i < s.groupBy.size(); ++i) {
      const TkvSqlGroupColumn& g = *s.groupBy[i];
      out += (i ? ", " : " GROUP BY ") + (g.tableName.empty() ? "" : g.tableName + ".") + g.columnName;
    }
    if (s.having) out += " HAVING " + Cond(*s.having);
    for (std::size_t i = 0; i < s.orderBy.size(); ++i) {
      const TkvSqlOrderItem& o = *s.orderBy[i];
      out += (i ? ", " : " ORDER BY ") + (o.column ? o.column->columnName : o.columnNumber) + (o.descending ? " DESC" : "");
    }
    return out;
  }

  // A one-column sub-query whose column is named c.
  std::string OneColumn(const TkvSqlSELECT& s) { return Select(s, {"c"}); }

  std::string Insert(const TkvSqlINSERT& insert) {
    std::string out = "INSERT INTO " + insert.tableName;
    if (insert.defaultValues) return out + " DEFAULT VALUES";
    if (!insert.columns.empty()) {
      out += " (";
      for (std::size_t i = 0; i < insert.columns.size(); ++i) out += (i ? ", " : "") + insert.columns[i]->columnName;
      out += ")";
    }
    const TkvSqlNonJoinTablePrimary* p =
        insert.source && insert.source->nonJoin ? insert.source->nonJoin->term->primary.get() : nullptr;
    if (p != nullptr && p->isValues) {
      out += " VALUES (";
      for (std::size_t i = 0; i < p->values.size(); ++i) {
        const TkvSqlValueItem& v = *p->values[i];
        out += (i ? ", " : "") + (v.isDefault ? std::string("DEFAULT") : v.expression ? Expr(*v.expression) : "NULL");
      }
      return out + ")";
    }
    return insert.source ? out + " " + TableExp(*insert.source) : Fail();
  }

  std::string Update(const TkvSqlUPDATE& u) {
    std::string out = "UPDATE " + u.tableRef->tableName + " SET ";
    for (std::size_t i = 0; i < u.items.size(); ++i) {
      const TkvSqlUpdateItem& item = *u.items[i];
      out += (i ? ", " : "") + item.columnName + " = " + (item.expression ? Expr(*item.expression) : "NULL");
      if (item.isDefault) return Fail();
    }
    if (u.where) out += " WHERE " + Cond(*u.where);
    return out;
  }

  std::string Cond(const TkvSqlCondExp& c) {
    std::string out;
    for (std::size_t t = 0; t < c.terms.size(); ++t) {
      out += t ? " OR " : "";
      const TkvSqlCondTerm& term = *c.terms[t];
      for (std::size_t f = 0; f < term.factors.size(); ++f) {
        out += f ? " AND " : "";
        const TkvSqlCondFactor& factor = *term.factors[f];
        out += (factor.negated ? "NOT (" : "(") + Primary(*factor.primary) + ")";
      }
    }
    return out;
  }

  std::string Primary(const TkvSqlCondPrimary& p) {
    static const char* const kOps[] = {"", "=", "<=", "<", ">", ">=", "<>"};
    if (p.exists) return "EXISTS (" + Select(*p.exists->subQuery) + ")";
    if (p.unique) {
      const TkvSqlTableExp* e = p.unique->tableExp.get();
      while (e->nested) e = e->nested.get();
      const TkvSqlSELECT* s = e->nonJoin && e->nonJoin->term && e->nonJoin->term->primary
                                  ? e->nonJoin->term->primary->select.get()
                                  : nullptr;
      if (s == nullptr) return Fail();
      std::vector<std::string> names;
      for (std::size_t i = 0; i < s->selections.size(); ++i) names.push_back("c" + std::to_string(i + 1));
      std::string where, group;
      for (std::size_t i = 0; i < names.size(); ++i) {
        where += (i ? " AND s." : "s.") + names[i] + " IS NOT NULL";
        group += (i ? ", s." : "s.") + names[i];
      }
      return "NOT EXISTS (SELECT 1 FROM (" + Select(*s, names) + ") s WHERE " + where + " GROUP BY " + group +
             " HAVING COUNT(*) > 1)";
    }
    const std::string left = Expr(*p.left);
    if (p.allOrAny) {
      const std::string from = "SELECT 1 FROM (" + OneColumn(*p.allOrAny->subQuery) + ") s WHERE ";
      const std::string test = "(" + left + ") " + kOps[p.relOp] + " s.c";
      if (p.allOrAny->all) {
        return "CASE WHEN EXISTS (" + from + "NOT (" + test + ")) THEN 0 WHEN EXISTS (" + from + "(" + test +
               ") IS NULL) THEN NULL ELSE 1 END";
      }
      return "CASE WHEN EXISTS (" + from + test + ") THEN 1 WHEN EXISTS (" + from + "(" + test +
             ") IS NULL) THEN NULL ELSE 0 END";
    }
    if (p.match) {
      const std::string from = "(" + OneColumn(*p.match->subQuery) + ") s WHERE s.c = (" + left + ")";
      if (p.match->unique) return "((" + left + ") IS NULL OR (SELECT COUNT(*) FROM " + from + ") = 1)";
      return "((" + left + ") IS NULL OR EXISTS (SELECT 1 FROM " + from + "))";
    }
    if (p.relOp != roNone) return left + " " + kOps[p.relOp] + " " + Expr(*p.right);
    if (p.between) {
      return left + (p.between->negated ? " NOT BETWEEN " : " BETWEEN ") + Expr(*p.between->low) + " AND " +
             Expr(*p.between->high);
    }
    if (p.like) {
      const TkvSqlLikeClause& l = *p.like;
      const std::string op = l.negated ? " NOT LIKE " : " LIKE ";
      if (l.ignoreCase) {
        return "lower(" + left + ")" + op + "lower(" + Expr(*l.pattern) + ")" +
               (l.escape ? " ESCAPE lower(" + Expr(*l.escape) + ")" : "");
      }
      return left + op + Expr(*l.pattern) + (l.escape ? " ESCAPE " + Expr(*l.escape) : "");
    }
    if (p.in) {
      if (p.in->subQuery) return left + (p.in->negated ? " NOT IN (" : " IN (") + Select(*p.in->subQuery) + ")";
      std::string out = left + (p.in->negated ? " NOT IN (" : " IN (");
      for (std::size_t i = 0; i < p.in->list->expressions.size(); ++i) out += (i ? ", " : "") + Expr(*p.in->list->expressions[i]);
      return out + ")";
    }
    if (p.isTest) {
      static const char* const kIs[] = {"NULL", "TRUE", "FALSE", "NULL"};
      return left + (p.isTest->negated ? " IS NOT " : " IS ") + kIs[p.isTest->value];
    }
    return left;
  }

  // The collation a computed text follows: its first text field's.
  std::string FirstTextCollation(const TkvSqlNode& node) {
    std::string found;
    TkvSqlNodeFields fields;
    std::vector<const TkvSqlNode*> stack{&node};
    while (!stack.empty() && found.empty()) {
      const TkvSqlNode* n = stack.back();
      stack.pop_back();
      if (const auto* ref = dynamic_cast<const TkvSqlFieldRef*>(n)) {
        auto c = collations_.find(Upper(ref->fieldName));
        if (c != collations_.end()) found = c->second;
        continue;
      }
      fields.Clear();
      n->Describe(fields);
      const auto& items = fields.Items();
      for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (it->isChild && it->child) stack.push_back(it->child);
      }
    }
    return found;
  }

  static std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  std::string Expr(const TkvSqlSimpleExpression& e) {
    std::string out;
    static const char* const kAdd[] = {" + ", " - ", " || "};
    for (std::size_t t = 0; t < e.terms.size(); ++t) {
      const TkvSqlTerm& term = *e.terms[t];
      if (t) out += kAdd[term.addOp];
      for (std::size_t f = 0; f < term.factors.size(); ++f) {
        if (f) out += term.factors[f]->mulOp == moMultiply ? " * " : " / ";
        out += Factor(*term.factors[f]);
      }
    }
    const bool bare = e.terms.size() == 1 && e.terms[0]->factors.size() == 1 && e.terms[0]->factors[0]->fieldRef;
    if (!bare) {
      const std::string collation = FirstTextCollation(e);
      if (!collation.empty()) return "(" + out + ") COLLATE " + collation;
    }
    return out;
  }

  std::string Factor(const TkvSqlFactor& f) {
    std::string v;
    if (f.fieldRef) {
      v = (f.fieldRef->tableName.empty() ? "" : f.fieldRef->tableName + ".") +
          (f.fieldRef->fieldName.empty() ? "*" : f.fieldRef->fieldName);
    } else if (f.param) {
      v = "?";
    } else if (f.subQuery) {
      v = "(" + Select(*f.subQuery) + ")";
    } else if (f.literal) {
      v = Literal(*f.literal);
    } else if (f.condition) {
      v = "(" + Cond(*f.condition) + ")";
    } else if (f.aggregate) {
      static const char* const kAgg[] = {"COUNT", "MIN", "MAX", "SUM", "AVG"};
      const TkvSqlAggregate& a = *f.aggregate;
      v = std::string(kAgg[a.function]) + "(" + (a.distinct ? "DISTINCT " : "") + (a.argument ? Expr(*a.argument) : "*") + ")";
    } else if (f.scalarFunc) {
      v = Scalar(*f.scalarFunc);
    } else {
      return Fail();
    }
    return f.negative ? "-(" + v + ")" : v;
  }

  std::string Literal(const TkvSqlLiteral& l) {
    if (const auto* i = dynamic_cast<const TkvSqlIntegerLiteral*>(&l)) return i->text;
    if (const auto* f = dynamic_cast<const TkvSqlFloatLiteral*>(&l)) return f->text;
    if (const auto* s = dynamic_cast<const TkvSqlStringLiteral*>(&l)) return Quote(s->value);
    if (const auto* b = dynamic_cast<const TkvSqlBooleanLiteral*>(&l)) return b->value ? "1" : "0";
    if (const auto* d = dynamic_cast<const TkvSqlDateLiteral*>(&l)) return Quote(d->text);
    return Fail();
  }

  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? "''" : std::string(1, c);
    return out + "'";
  }

  std::string Scalar(const TkvSqlScalarFunc& f) {
    auto a = [&](int i) { return Expr(*f.args[i]); };
    switch (f.function) {
      case sfCase: {
        std::string out = "CASE";
        for (const auto& w : f.caseExpression->whenClauses->clauses) {
          out += " WHEN " + Cond(*w->condition) + " THEN " + (w->result ? Expr(*w->result) : "NULL");
        }
        if (f.caseExpression->elseResult) out += " ELSE " + Expr(*f.caseExpression->elseResult);
        return out + " END";
      }
      case sfCoalesce: {
        std::string out = "COALESCE(";
        const auto& list = f.coalesceExpression->expressions;
        for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + Expr(*list[i]);
        // SQLite's coalesce needs two arguments.
        if (list.size() == 1) out += ", NULL";
        return out + ")";
      }
      case sfCharLength: return "length(" + a(0) + ")";
      case sfLower: return "lower(" + a(0) + ")";
      case sfUpper: return "upper(" + a(0) + ")";
      case sfPosition: return "instr(" + a(1) + ", " + a(0) + ")";
      case sfSubstring: return "substr(" + a(0) + ", " + a(1) + (f.args[2] ? ", " + a(2) : "") + ")";
      case sfTrim: {
        const char* name = f.trimKind == trLeading ? "ltrim" : f.trimKind == trTrailing ? "rtrim" : "trim";
        if (f.args[1]) return std::string(name) + "(" + a(1) + (f.args[0] ? ", " + a(0) : "") + ")";
        return std::string(name) + "(" + a(0) + ")";
      }
      case sfNullIf: return "nullif(" + a(0) + ", " + a(1) + ")";
      case sfAbs: return "abs(" + a(0) + ")";
      case sfRound: return "round(" + a(0) + ")";
      case sfCeiling: return "ceil(" + a(0) + ")";
      case sfFloor: return "floor(" + a(0) + ")";
      case sfLog: return "ln(" + a(0) + ")";
      case sfExp: return "exp(" + a(0) + ")";
      case sfPower: return "power(" + a(0) + ", " + a(1) + ")";
      default: return Fail();
    }
  }

  std::string Fail() {
    ok_ = false;
    return {};
  }

  std::map<std::string, std::string> collations_;
  bool ok_ = true;
};

}  // namespace tabulon::test
