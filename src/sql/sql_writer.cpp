/*
 * Turns a tree of SQL nodes back into SQL text, in one pass from left to right. A node's WriteSql
 * hands keywords, names, literals and punctuation to the writer and passes its children to Node,
 * which calls their WriteSql in turn. All text gathers in text_, and glueNext_ carries one piece
 * of state between tokens: whether the next one must follow without a space. Nodes therefore have
 * to write their parts in the order SQL reads them, since nothing is inserted or moved later.
 * Parentheses come from the shape of the tree, not from a comparison of operator precedence.
 */
#include "sql/sql_writer.h"

#include <vector>

#include "sql/kvsql_scanner.h"
#include "sql/sql_node.h"

namespace tabulon {

// Every token passes through here, so this is where spacing is settled. The very first token gets
// no leading space whatever the caller asks. The glue flag is cleared after each token, so it
// affects only the one that follows.
void TkvSqlWriter::Token(std::string_view text, bool spaceBefore) {
  if (spaceBefore && !text_.empty()) text_ += ' ';
  text_ += text;
  glueNext_ = false;
}

void TkvSqlWriter::Keyword(std::string_view word) { Token(word, !glueNext_); }
void TkvSqlWriter::Operator(std::string_view symbol) { Token(symbol, !glueNext_); }

// A name may stand unquoted only if it scans as an identifier and is not a keyword. An empty name
// fails the first test, which also keeps front() from being called on an empty view.
bool TkvSqlWriter::IsBareName(std::string_view name) {
  // The cast keeps bytes from 0x80 up from turning into negative values where char is signed.
  if (name.empty() || !IsSqlIdentStart(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name) {
    if (!IsSqlIdentChar(static_cast<unsigned char>(c))) return false;
  }
  // A word with a keyword token of its own would read as that keyword, so such a name has to be
  // quoted.
  return SqlKeywordToken(name) == tkIdent;
}

void TkvSqlWriter::Name(std::string_view name) {
  if (IsBareName(name)) {
    Token(name, !glueNext_);
    return;
  }
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted += '"';
  quoted += name;
  quoted += '"';
  Token(quoted, !glueNext_);
}

// Doubles each single quote inside the value so that it does not end the literal: it's becomes
// 'it''s'. An empty value gives ''.
void TkvSqlWriter::String(std::string_view value) {
  std::string quoted;
  quoted.reserve(value.size() + 2);
  quoted += '\'';
  for (char c : value) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  quoted += '\'';
  Token(quoted, !glueNext_);
}

void TkvSqlWriter::Number(std::string_view digits) { Token(digits, !glueNext_); }

// With glued set, the parenthesis joins the word before it, as in COUNT(x); otherwise it is set
// off, as in IN (1, 2).
void TkvSqlWriter::Open(bool glued) {
  Token("(", !glued && !glueNext_);
  // Must come after Token, which clears the flag. It makes the first token inside follow the
  // parenthesis directly.
  glueNext_ = true;
}

void TkvSqlWriter::Close() { Token(")", false); }
void TkvSqlWriter::Comma() { Token(",", false); }

void TkvSqlWriter::Dot() {
  Token(".", false);
  glueNext_ = true;
}

// Only the token after the sign is glued. The sign itself keeps its space after a binary operator,
// so a minus a negated b becomes "a - -b" and not "--", which would start an SQL comment.
void TkvSqlWriter::UnaryMinus() {
  Token("-", !glueNext_);
  glueNext_ = true;
}

// A null node writes nothing and leaves the spacing state alone. Many WriteSql methods rely on
// this and pass their optional children without a test.
void TkvSqlWriter::Node(const TkvSqlNode* node) {
  if (node) node->WriteSql(*this);
}

namespace {

// Commas go between items only, so an empty list writes nothing. Callers add any surrounding
// parentheses themselves.
template <class T>
void WriteList(TkvSqlWriter& out, const std::vector<std::unique_ptr<T>>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.Comma();
    out.Node(list[i].get());
  }
}

// Gives an empty view for suNone. Callers test for suNone first, because an empty keyword would
// still add a space to the text.
std::string_view UnitName(TkvSqlUnit unit) {
  switch (unit) {
    case suYear: return "YEAR";
    case suMonth: return "MONTH";
    case suDay: return "DAY";
    case suHour: return "HOUR";
    case suMinute: return "MINUTE";
    case suSecond: return "SECOND";
    case suNone: break;
  }
  return {};
}

void WriteAlias(TkvSqlWriter& out, const std::string& alias) {
  if (alias.empty()) return;
  out.Keyword("AS");
  out.Name(alias);
}

void WriteQualified(TkvSqlWriter& out, const std::string& qualifier, const std::string& name) {
  if (!qualifier.empty()) {
    out.Name(qualifier);
    out.Dot();
  }
  out.Name(name);
}

void WriteWhere(TkvSqlWriter& out, const TkvSqlCondExp* where) {
  if (!where) return;
  out.Keyword("WHERE");
  out.Node(where);
}

// A table reference as a join operand: [db.]name or "(" table expression ")",
// either with an optional alias.
void WriteJoinOperand(TkvSqlWriter& out, const TkvSqlTableRef* ref) {
  if (!ref) return;
  if (ref->tableExp) {
    out.Open();
    out.Node(ref->tableExp.get());
    out.Close();
  } else {
    WriteQualified(out, ref->databaseName, ref->tableName);
  }
  WriteAlias(out, ref->alias);
}

// Writes one join without its left operand, which must already be in the text. That lets a chain
// of joins be written as one operand followed by a row of tails.
void WriteJoinTail(TkvSqlWriter& out, const TkvSqlJoinTableExp& join) {
  if (join.joinType == jtCross) {
    out.Keyword("CROSS");
    out.Keyword("JOIN");
    WriteJoinOperand(out, join.right.get());
    // A cross join ends here, so NATURAL, ON and USING are not written for it.
    return;
  }
  if (join.natural) out.Keyword("NATURAL");
  switch (join.joinType) {
    case jtInner: out.Keyword("INNER"); break;
    case jtLeft: out.Keyword("LEFT"); break;
    case jtRight: out.Keyword("RIGHT"); break;
    case jtFull: out.Keyword("FULL"); break;
    case jtUnion: out.Keyword("UNION"); break;
    // Already handled by the early return above; listed so that the switch names this join type
    // too.
    case jtCross: break;
  }
  out.Keyword("JOIN");
  WriteJoinOperand(out, join.right.get());
  // ON takes precedence: the USING list is written only when there is no ON condition.
  if (join.on) {
    out.Keyword("ON");
    out.Node(join.on.get());
  } else if (!join.usingItems.empty()) {
    out.Keyword("USING");
    out.Open();
    WriteList(out, join.usingItems);
    out.Close();
  }
}

// Writes name(arg, arg) with the parenthesis glued to the name. Pass exactly the arguments the
// function takes, since a null one writes nothing but its comma still appears.
void WriteFunctionArgs(TkvSqlWriter& out, std::string_view name,
                       std::initializer_list<const TkvSqlSimpleExpression*> args) {
  out.Keyword(name);
  out.Open(true);
  bool first = true;
  for (const TkvSqlSimpleExpression* a : args) {
    if (!first) out.Comma();
    first = false;
    out.Node(a);
  }
  out.Close();
}

}  // namespace

void TkvSqlColumn::WriteSql(TkvSqlWriter& out) const { out.Name(name); }
void TkvSqlInsertItem::WriteSql(TkvSqlWriter& out) const { out.Name(columnName); }
void TKVSqlUsingItem::WriteSql(TkvSqlWriter& out) const { out.Name(columnName); }

// DEFAULT wins over an expression, and a missing expression stands for NULL.
void TkvSqlValueItem::WriteSql(TkvSqlWriter& out) const {
  if (isDefault) {
    out.Keyword("DEFAULT");
  } else if (!expression) {
    out.Keyword("NULL");
  } else {
    out.Node(expression.get());
  }
}

void TkvSqlUpdateItem::WriteSql(TkvSqlWriter& out) const {
  out.Name(columnName);
  out.Operator("=");
  if (isDefault) {
    out.Keyword("DEFAULT");
  } else if (!expression) {
    out.Keyword("NULL");
  } else {
    out.Node(expression.get());
  }
}

// An empty field name means all columns: "t.*" with a table name, "*" without. Dot glues the token
// after it, so the star follows without a space.
void TkvSqlFieldRef::WriteSql(TkvSqlWriter& out) const {
  if (!tableName.empty()) {
    out.Name(tableName);
    out.Dot();
  }
  if (fieldName.empty()) {
    out.Operator("*");
  } else {
    out.Name(fieldName);
  }
}

// Numeric literals go out as the text the node holds, so no digits are lost by converting to a
// number and back.
void TkvSqlIntegerLiteral::WriteSql(TkvSqlWriter& out) const { out.Number(text); }
void TkvSqlFloatLiteral::WriteSql(TkvSqlWriter& out) const { out.Number(text); }
void TkvSqlStringLiteral::WriteSql(TkvSqlWriter& out) const { out.String(value); }
void TkvSqlDateLiteral::WriteSql(TkvSqlWriter& out) const {
  out.Keyword("DATE");
  out.String(text);
}
void TkvSqlTimeLiteral::WriteSql(TkvSqlWriter& out) const {
  out.Keyword("TIME");
  out.String(text);
}
void TkvSqlTimestampLiteral::WriteSql(TkvSqlWriter& out) const {
  out.Keyword("TIMESTAMP");
  out.String(text);
}
// The units follow the quoted text and each is optional, as in INTERVAL '1-2' YEAR TO MONTH, where
// startUnit is suYear and endUnit is suMonth.
void TkvSqlIntervalLiteral::WriteSql(TkvSqlWriter& out) const {
  out.Keyword("INTERVAL");
  out.String(text);
  if (startUnit != suNone) out.Keyword(UnitName(startUnit));
  if (endUnit != suNone) {
    out.Keyword("TO");
    out.Keyword(UnitName(endUnit));
  }
}
void TkvSqlBooleanLiteral::WriteSql(TkvSqlWriter& out) const { out.Keyword(value ? "TRUE" : "FALSE"); }

// The marker carries no name or number, so parameters can be told apart in the text only by their
// position.
void TkvSqlParam::WriteSql(TkvSqlWriter& out) const { out.Operator("?"); }

void TkvSqlAggregate::WriteSql(TkvSqlWriter& out) const {
  // Indexed by the value of function, so the order must match the enumeration. The range test
  // below keeps other values from reading outside the table.
  static constexpr std::string_view kNames[] = {"COUNT", "MIN", "MAX", "SUM", "AVG"};
  out.Keyword(function >= agCount && function <= agAvg ? kNames[function] : "COUNT");
  out.Open(true);
  // COUNT without an argument is the COUNT(*) form.
  if (!argument && function == agCount) {
    out.Operator("*");
  } else {
    if (distinct) out.Keyword("DISTINCT");
    out.Node(argument.get());
  }
  out.Close();
}

void TkvSqlWhenClause::WriteSql(TkvSqlWriter& out) const {
  out.Keyword("WHEN");
  out.Node(condition.get());
  out.Keyword("THEN");
  if (result) {
    out.Node(result.get());
  } else {
    // A branch without a result node yields NULL, which has to be spelled out because THEN needs
    // an operand.
    out.Keyword("NULL");
  }
}

void TkvSqlWhenClauseList::WriteSql(TkvSqlWriter& out) const {
  for (const auto& c : clauses) out.Node(c.get());
}

void TkvSqlCaseExpression::WriteSql(TkvSqlWriter& out) const {
  out.Keyword("CASE");
  out.Node(whenClauses.get());
  if (elseResult) {
    out.Keyword("ELSE");
    out.Node(elseResult.get());
  }
  out.Keyword("END");
}

void TkvSqlCoalesceExpression::WriteSql(TkvSqlWriter& out) const {
  out.Keyword("COALESCE");
  out.Open(true);
  WriteList(out, expressions);
  out.Close();
}

// The function code picks both the name and the syntax. Most functions use a plain comma list, the
// CURRENT_ and _USER forms take no parentheses, and the last four cases put keywords between their
// arguments.
void TkvSqlScalarFunc::WriteSql(TkvSqlWriter& out) const {
  // These may be null when the function has fewer arguments; the cases below test the optional
  // ones.
  const TkvSqlSimpleExpression* a = args[0].get();
  const TkvSqlSimpleExpression* b = args[1].get();
  const TkvSqlSimpleExpression* c = args[2].get();
  switch (function) {
    case sfCase: out.Node(caseExpression.get()); return;
    case sfCoalesce: out.Node(coalesceExpression.get()); return;
    case sfCharLength: WriteFunctionArgs(out, "CHAR_LENGTH", {a}); return;
    case sfCurrentDate: out.Keyword("CURRENT_DATE"); return;
    case sfCurrentTime: out.Keyword("CURRENT_TIME"); return;
    case sfCurrentTimestamp: out.Keyword("CURRENT_TIMESTAMP"); return;
    case sfCurrentUser: out.Keyword("CURRENT_USER"); return;
    case sfSessionUser: out.Keyword("SESSION_USER"); return;
    case sfSystemUser: out.Keyword("SYSTEM_USER"); return;
    case sfRand: out.Keyword("RAND"); return;
    case sfLower: WriteFunctionArgs(out, "LOWER", {a}); return;
    case sfUpper: WriteFunctionArgs(out, "UPPER", {a}); return;
    case sfAbs: WriteFunctionArgs(out, "ABS", {a}); return;
    case sfCeiling: WriteFunctionArgs(out, "CEILING", {a}); return;
    case sfFloor: WriteFunctionArgs(out, "FLOOR", {a}); return;
    case sfExp: WriteFunctionArgs(out, "EXP", {a}); return;
    case sfLog: WriteFunctionArgs(out, "LOG", {a}); return;
    case sfRound: WriteFunctionArgs(out, "ROUND", {a}); return;
    case sfNullIf: WriteFunctionArgs(out, "NULLIF", {a, b}); return;
    case sfPower: WriteFunctionArgs(out, "POWER", {a, b}); return;
    case sfPosition:
      out.Keyword("POSITION");
      out.Open(true);
      out.Node(a);
      out.Keyword("IN");
      out.Node(b);
      out.Close();
      return;
    case sfSubstring:
      out.Keyword("SUBSTRING");
      out.Open(true);
      out.Node(a);
      out.Keyword("FROM");
      out.Node(b);
      if (c) {
        out.Keyword("FOR");
        out.Node(c);
      }
      out.Close();
      return;
    // With two arguments the first goes before FROM and the second after it, as in TRIM(LEADING
    // 'x' FROM name). With one argument, FROM is left out. Any trimKind other than leading or
    // trailing adds no word.
    case sfTrim:
      out.Keyword("TRIM");
      out.Open(true);
      if (trimKind == trLeading) out.Keyword("LEADING");
      if (trimKind == trTrailing) out.Keyword("TRAILING");
      out.Node(a);
      if (b) {
        out.Keyword("FROM");
        out.Node(b);
      }
      out.Close();
      return;
    case sfExtract:
      out.Keyword("EXTRACT");
      out.Open(true);
      if (extractPart != suNone) out.Keyword(UnitName(extractPart));
      out.Keyword("FROM");
      out.Node(a);
      out.Close();
      return;
  }
}

// The sign comes first and applies to the whole factor, so a negated group reads -(...). This is
// where grouping inside expressions gets its parentheses: a sum used as an operand of a product
// has to sit in a factor as its condition.
void TkvSqlFactor::WriteSql(TkvSqlWriter& out) const {
  if (negative) out.UnaryMinus();
  if (condition || subQuery) {
    out.Open();
    // The two pointers have different types, so one is cast to the common base to give the
    // conditional expression a single type. If both are set, the condition is written.
    out.Node(condition ? static_cast<const TkvSqlNode*>(condition.get()) : subQuery.get());
    out.Close();
    return;
  }
  // A factor is expected to hold just one of these; the null ones write nothing.
  out.Node(fieldRef.get());
  out.Node(literal.get());
  out.Node(aggregate.get());
  out.Node(scalarFunc.get());
  out.Node(param.get());
}

void TkvSqlTerm::WriteSql(TkvSqlWriter& out) const {
  for (std::size_t i = 0; i < factors.size(); ++i) {
    // Each factor carries the operator that stands before it, so the one on the first factor is
    // ignored. For a / b * c, the division is stored on b and the multiplication on c.
    if (i > 0) out.Operator(factors[i]->mulOp == moDivide ? "/" : "*");
    out.Node(factors[i].get());
  }
}

void TkvSqlSimpleExpression::WriteSql(TkvSqlWriter& out) const {
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) {
      // As with factors, the operator belongs to the right-hand term. Anything other than minus or
      // concatenation is written as a plus.
      const TkvSqlAddOp op = terms[i]->addOp;
      out.Operator(op == aoMinus ? "-" : op == aoConcat ? "||" : "+");
    }
    out.Node(terms[i].get());
  }
}

void TkvSqlSimpleExpressionList::WriteSql(TkvSqlWriter& out) const { WriteList(out, expressions); }

// Writes only the part after the tested operand, which TkvSqlCondPrimary has already written: for
// x NOT BETWEEN 1 AND 5, everything after x. The clauses for LIKE, IN, IS and MATCH work the same
// way.
void TkvSqlBetweenClause::WriteSql(TkvSqlWriter& out) const {
  if (negated) out.Keyword("NOT");
  out.Keyword("BETWEEN");
  out.Node(low.get());
  out.Keyword("AND");
  out.Node(high.get());
}

void TkvSqlLikeClause::WriteSql(TkvSqlWriter& out) const {
  if (negated) out.Keyword("NOT");
  out.Keyword("LIKE");
  out.Node(pattern.get());
  if (escape) {
    out.Keyword("ESCAPE");
    out.Node(escape.get());
  }
  if (ignoreCase) {
    out.Keyword("IGNORE");
    out.Keyword("CASE");
  }
}

void TkvSqlInClause::WriteSql(TkvSqlWriter& out) const {
  if (negated) out.Keyword("NOT");
  out.Keyword("IN");
  // These parentheses serve both forms, as the expression list writes none of its own.
  out.Open();
  if (subQuery) {
    out.Node(subQuery.get());
  } else {
    out.Node(list.get());
  }
  out.Close();
}

void TkvSqlIsTest::WriteSql(TkvSqlWriter& out) const {
  out.Keyword("IS");
  // Here NOT follows the keyword, as in IS NOT NULL, while the other tests put it in front.
  if (negated) out.Keyword("NOT");
  static constexpr std::string_view kValues[] = {"NULL", "TRUE", "FALSE", "UNKNOWN"};
  out.Keyword(value >= ivNull && value <= ivUnknown ? kValues[value] : "NULL");
}

void TkvSqlAllOrAnyClause::WriteSql(TkvSqlWriter& out) const {
  out.Keyword(all ? "ALL" : "ANY");
  out.Open();
  out.Node(subQuery.get());
  out.Close();
}

void TkvSqlExistsClause::WriteSql(TkvSqlWriter& out) const {
  out.Keyword("EXISTS");
  out.Open();
  out.Node(subQuery.get());
  out.Close();
}

void TkvSqlUniqueClause::WriteSql(TkvSqlWriter& out) const {
  out.Keyword("UNIQUE");
  out.Open();
  out.Node(tableExp.get());
  out.Close();
}

void TkvSqlMatchClause::WriteSql(TkvSqlWriter& out) const {
  out.Keyword("MATCH");
  if (unique) out.Keyword("UNIQUE");
  if (option == mtPartial) out.Keyword("PARTIAL");
  if (option == mtFull) out.Keyword("FULL");
  out.Open();
  out.Node(subQuery.get());
  out.Close();
}

// EXISTS and UNIQUE have no left operand and are complete on their own. Otherwise the left operand
// comes first, followed by a comparison or by whichever test clause is set. With neither, the left
// expression alone is the condition.
void TkvSqlCondPrimary::WriteSql(TkvSqlWriter& out) const {
  if (exists) {
    out.Node(exists.get());
    return;
  }
  if (unique) {
    out.Node(unique.get());
    return;
  }
  out.Node(left.get());
  if (relOp != roNone) {
    // The empty first entry holds the place of roNone, so that relOp can be used directly as the
    // index.
    static constexpr std::string_view kOps[] = {"", "=", "<=", "<", ">", ">=", "<>"};
    out.Operator(relOp > roNone && relOp <= roNotEqual ? kOps[relOp] : "=");
    // A quantified comparison replaces the right operand, as in x >= ALL (SELECT ...).
    if (allOrAny) {
      out.Node(allOrAny.get());
    } else {
      out.Node(right.get());
    }
  }
  out.Node(between.get());
  out.Node(like.get());
  out.Node(in.get());
  out.Node(isTest.get());
  out.Node(match.get());
}

void TkvSqlCondFactor::WriteSql(TkvSqlWriter& out) const {
  if (negated) out.Keyword("NOT");
  out.Node(primary.get());
}

// AND joins factors here and OR joins terms in TkvSqlCondExp, which matches SQL precedence without
// extra parentheses: a OR b AND c is two terms, the second with two factors. An OR beneath an AND
// must come as a parenthesized factor.
void TkvSqlCondTerm::WriteSql(TkvSqlWriter& out) const {
  for (std::size_t i = 0; i < factors.size(); ++i) {
    if (i > 0) out.Keyword("AND");
    out.Node(factors[i].get());
  }
}

void TkvSqlCondExp::WriteSql(TkvSqlWriter& out) const {
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out.Keyword("OR");
    out.Node(terms[i].get());
  }
}

void TkvSqlSelection::WriteSql(TkvSqlWriter& out) const {
  out.Node(expression.get());
  if (column) {
    out.Keyword("AS");
    out.Node(column.get());
  }
}

void TkvSqlGroupColumn::WriteSql(TkvSqlWriter& out) const { WriteQualified(out, tableName, columnName); }
void TkvSqlOrderColumn::WriteSql(TkvSqlWriter& out) const { WriteQualified(out, tableName, columnName); }

void TkvSqlOrderItem::WriteSql(TkvSqlWriter& out) const {
  if (column) {
    out.Node(column.get());
  } else {
    // Without a column node the item sorts by the position of a selected column, as in ORDER BY 2.
    out.Number(columnNumber);
  }
  // Ascending order is the SQL default and gets no keyword.
  if (descending) out.Keyword("DESC");
}

void TkvSqlTableRef::WriteSql(TkvSqlWriter& out) const {
  if (!tableExp) {
    WriteQualified(out, databaseName, tableName);
    WriteAlias(out, alias);
    return;
  }
  // No parentheses are added here, unlike in WriteJoinOperand; TkvSqlTableExp writes them itself
  // when it holds a nested expression.
  out.Node(tableExp.get());
  WriteAlias(out, alias);
  if (!columns.empty()) {
    out.Open();
    WriteList(out, columns);
    out.Close();
  }
}

// A chain is written from its innermost join outward without recursion.
void TkvSqlJoinTableExp::WriteSql(TkvSqlWriter& out) const {
  // Collects the joins from this outermost one down the left side, so a long chain costs entries
  // in a vector instead of stack depth.
  std::vector<const TkvSqlJoinTableExp*> chain{this};
  while (const TkvSqlJoinTableExp* inner = chain.back()->LeftChainJoin()) chain.push_back(inner);
  // Only the innermost join has a left operand that is not itself a join of the chain, so it is
  // the only left side written.
  WriteJoinOperand(out, chain.back()->left.get());
  // Walks the chain backwards to restore reading order. For a join b join c, the chain holds the
  // join with c and then the join with b; the output is a, the tail for b, then the tail for c.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) WriteJoinTail(out, **it);
}

// The forms are tried in this order and only the first one present is written. A nested expression
// is the one that needs parentheses around the whole.
void TkvSqlNonJoinTablePrimary::WriteSql(TkvSqlWriter& out) const {
  if (select) {
    out.Node(select.get());
  } else if (tableRef) {
    out.Keyword("TABLE");
    out.Node(tableRef.get());
  } else if (isValues) {
    out.Keyword("VALUES");
    out.Open();
    WriteList(out, values);
    out.Close();
  } else if (nested) {
    out.Open();
    out.Node(nested.get());
    out.Close();
  }
}

void TkvSqlNonJoinTableTerm::WriteSql(TkvSqlWriter& out) const { out.Node(primary.get()); }
void TkvSqlNonJoinTableExp::WriteSql(TkvSqlWriter& out) const { out.Node(term.get()); }

void TkvSqlTableExp::WriteSql(TkvSqlWriter& out) const {
  if (join) {
    out.Node(join.get());
  } else if (nonJoin) {
    out.Node(nonJoin.get());
  } else if (nested) {
    out.Open();
    out.Node(nested.get());
    out.Close();
  }
}

// The clauses must stay in this order, which is fixed by SQL grammar. Empty lists and null
// conditions leave out their keywords as well.
void TkvSqlSELECT::WriteSql(TkvSqlWriter& out) const {
  out.Keyword("SELECT");
  if (distinct) out.Keyword("DISTINCT");
  WriteList(out, selections);
  out.Keyword("FROM");
  WriteList(out, from);
  WriteWhere(out, where.get());
  if (!groupBy.empty()) {
    out.Keyword("GROUP");
    out.Keyword("BY");
    WriteList(out, groupBy);
  }
  if (having) {
    out.Keyword("HAVING");
    out.Node(having.get());
  }
  if (!orderBy.empty()) {
    out.Keyword("ORDER");
    out.Keyword("BY");
    WriteList(out, orderBy);
  }
}

void TkvSqlINSERT::WriteSql(TkvSqlWriter& out) const {
  out.Keyword("INSERT");
  out.Keyword("INTO");
  out.Name(tableName);
  if (defaultValues) {
    out.Keyword("DEFAULT");
    out.Keyword("VALUES");
    // DEFAULT VALUES stands in place of both the column list and the source, so neither is
    // written.
    return;
  }
  if (!columns.empty()) {
    out.Open();
    WriteList(out, columns);
    out.Close();
  }
  out.Node(source.get());
}

void TkvSqlUPDATE::WriteSql(TkvSqlWriter& out) const {
  out.Keyword("UPDATE");
  out.Node(tableRef.get());
  out.Keyword("SET");
  WriteList(out, items);
  WriteWhere(out, where.get());
}

void TkvSqlDELETE::WriteSql(TkvSqlWriter& out) const {
  out.Keyword("DELETE");
  out.Keyword("FROM");
  out.Node(tableRef.get());
  WriteWhere(out, where.get());
}

// The option words come before the statement and appear only when a feature is switched off; with
// both flags true nothing is added. Of the four nodes below, the one that is set supplies the
// statement.
void TkvSqlStatement::WriteSql(TkvSqlWriter& out) const {
  if (!useIndexes) out.Keyword("NOINDEX");
  if (!reduce) out.Keyword("NOREDUCE");
  out.Node(tableExp.get());
  out.Node(insert.get());
  out.Node(update.get());
  out.Node(deleteStmt.get());
}

}  // namespace tabulon
