/*
 * Turns the text of one SQL statement into a tree of TkvSql nodes by recursive descent.
 * ParseStatement picks the statement kind from the current symbol; the Parse methods below it
 * consume symbols through Get and Expect, create a node for what they read and link it to the
 * parent they are given. Where one symbol does not decide, the look-ahead helpers read on and then
 * restore the position. NestGuard bounds the recursion through depth_, while ContextSave and
 * ParseWhere keep inWhere_ and aggregateDepth_ right for the checks in ParseAggregate. A syntax
 * error is recorded by number, and the method goes on with a partly filled node.
 */
#include "sql/kvsql.h"

#include <utility>

namespace tabulon {

// Counts one level of nesting for as long as it lives; past kMaxNesting the
// parse records the nesting error and ends, so that no text can exhaust the
// stack.
class TKVSQL::NestGuard {
 public:
  NestGuard(TKVSQL& parser, const TSymbolPosition& where) : parser_(parser) {
    // The level is counted before the test, so a nesting of exactly kMaxNesting still passes and
    // the next level is the first to fail. Callers pass the place to report: the opening
    // parenthesis, the CASE word or the first symbol of a bare table expression.
    if (++parser_.depth_ > kMaxNesting) parser_.FatalError(kErrNestingTooDeep, where);
  }
  // Runs on each way out of the guarded block, early returns included, so depth_ falls back in
  // step with the calls.
  ~NestGuard() { --parser_.depth_; }
  // A copy would count one level up once and down twice.
  NestGuard(const NestGuard&) = delete;
  NestGuard& operator=(const NestGuard&) = delete;

 private:
  TKVSQL& parser_;
};

// A sub-query starts outside any WHERE and any aggregate of its enclosing
// query: an aggregate in its own selection list is allowed there.
struct TKVSQL::ContextSave {
  // The initialisers copy the outer state before the body clears it. ParseSelect holds one of
  // these from behind the SELECT word to its end, so all clauses of a sub-query start from the
  // cleared state.
  explicit ContextSave(TKVSQL& parser)
      : parser(parser), inWhere(parser.inWhere_), aggregateDepth(parser.aggregateDepth_) {
    parser.inWhere_ = false;
    parser.aggregateDepth_ = 0;
  }
  // Gives the enclosing query its state back. In WHERE x IN (SELECT MAX(y) FROM t) the MAX is
  // accepted, but an aggregate after the closing parenthesis is in the outer WHERE again and is
  // refused.
  ~ContextSave() {
    parser.inWhere_ = inWhere;
    parser.aggregateDepth_ = aggregateDepth;
  }
  ContextSave(const ContextSave&) = delete;
  ContextSave& operator=(const ContextSave&) = delete;

  TKVSQL& parser;
  bool inWhere;
  int aggregateDepth;
};

namespace {

// Attaches child below parent and answers it.
template <class T>
std::unique_ptr<T> Adopt(TkvSqlNode* parent, std::unique_ptr<T> child) {
  // Completes nodes that were parsed with a null parent because their place in the tree was not
  // known yet. A null child passes through unchanged.
  if (child) child->SetParent(parent);
  return child;
}

// Must list the same tokens as the cases of ParseLiteral: a token named only here would reach its
// default branch and leave the factor without a literal.
bool IsLiteralStart(int t) {
  switch (t) {
    case tkInteger:
    case tkFloat:
    case tkString:
    case tkTRUE:
    case tkFALSE:
    case tkDATE:
    case tkTIME:
    case tkTIMESTAMP:
    case tkINTERVAL:
      return true;
    default:
      return false;
  }
}

// A range test, so the aggregate tokens must stay contiguous from tkCOUNT to tkAVG. ParseAggregate
// relies on the same block when it computes the function from the token.
bool IsAggregateStart(int t) { return t >= tkCOUNT && t <= tkAVG; }

// Must agree with the switch in ParseScalarFunction. A word handled there but absent here is never
// recognised as the start of an expression.
bool IsScalarStart(int t) {
  switch (t) {
    case tkCASE:
    case tkCHARACTER_LENGTH:
    case tkCHAR_LENGTH:
    case tkCOALESCE:
    case tkCURRENT_DATE:
    case tkCURRENT_TIME:
    case tkCURRENT_TIMESTAMP:
    case tkCURRENT_USER:
    case tkUSER:
    case tkLOWER:
    case tkUPPER:
    case tkPOSITION:
    case tkSESSION_USER:
    case tkSUBSTRING:
    case tkSYSTEM_USER:
    case tkTRIM:
    case tkEXTRACT:
    case tkNULLIF:
    case tkABS:
    case tkCEILING:
    case tkFLOOR:
    case tkEXP:
    case tkLOG:
    case tkPOWER:
    case tkRAND:
    case tkROUND:
      return true;
    default:
      return false;
  }
}

// The value of a string token: quotes stripped, doubled quotes made one.
std::string StringValue(std::string_view token) {
  std::string value;
  // Too short to hold two quotes, so there is nothing to strip; without this test the subtraction
  // below would wrap around.
  if (token.size() < 2) return value;
  token = token.substr(1, token.size() - 2);
  value.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    value += token[i];
    // The first quote of a pair has been copied and the second is skipped: 'it''s' is stripped to
    // it''s, and the quote at index 2 jumps over index 3, which gives it's.
    if (token[i] == '\'' && i + 1 < token.size() && token[i + 1] == '\'') ++i;
  }
  return value;
}

}  // namespace

TKVSQL::TKVSQL() : TCocoRGrammar(scanner_) {}

// Clears what an earlier parse left behind, so one parser object can be used for several texts.
// The previous tree is let go here.
void TKVSQL::ResetParse() {
  statement_.reset();
  depth_ = 0;
  inWhere_ = false;
  aggregateDepth_ = 0;
}

void TKVSQL::ParseStart() { ParseStatement(); }

void TKVSQL::AfterSuccess() {
  // NOREDUCE in the text clears statement_->reduce and so keeps the reducer away from this one
  // statement, even when a reducer is set.
  if (reducer && statement_ && statement_->reduce) reducer(*statement_);
}

std::string TKVSQL::GrammarErrorText(int number, std::string_view data) const {
  // Numbers up to 124 are token numbers, which lets Expect and ExpectString report a missing token
  // by its own number. The numbers from 125 on name a construct that could not be read.
  if (number >= 0 && number <= 124) return std::string(SqlTokenDisplayName(number)) + " expected";
  switch (number) {
    case 125: return "not expected";
    case 126: return "invalid BooleanLiteral";
    case 127:
    case 128: return "invalid IntervalLiteral";
    case 129: return "invalid WhenClause";
    case 130: return "invalid CaseExpression";
    case 131:
    case 132:
    case 133: return "invalid ScalarFunction";
    case 134: return "invalid Literal";
    case 135:
    case 136: return "invalid Factor";
    case 137: return "invalid IsTest";
    case 138: return "invalid InClause";
    case 139: return "invalid AllOrAnyClause";
    // Several numbers share one text so that the number still tells which place raised it: 141 is
    // a missing right side of a comparison, 142 a NOT without BETWEEN, LIKE or IN, and 144 a
    // condition that cannot start.
    case 140:
    case 141:
    case 142:
    case 143:
    case 144: return "invalid CondPrimary";
    case 145: return "invalid FieldRef";
    case 146:
    case 147: return "invalid Aggregate";
    case 148: return "invalid Selection";
    case 149: return "invalid OrderItem";
    case 150: return "invalid UpdateItem";
    case 151: return "invalid ValueItem";
    case 152: return "invalid NonJoinTablePrimary";
    case 153: return "invalid JoinTableExp";
    case 154: return "invalid SimpleTableRefOrParenTableExp";
    case 155: return "invalid SQLName";
    case 156: return "invalid InsertStatement";
    case 157: return "invalid TableExp";
    case 158: return "invalid KVSQL";
    case kErrTextAfterStatement: return "Text after end of valid sql statement";
    case kErrNestedAggregate: return "Nested aggregates are not allowed";
    case kErrAggregateInWhere: return "Aggregates may not appear in a WHERE clause";
    case kErrReservedName: return "Reserved word (" + std::string(data) + ") not allowed";
    case kErrNestingTooDeep:
      return "Statement nested too deeply (more than 256 levels of parentheses or sub-queries)";
    // An unknown number gives an empty text.
    default: return {};
  }
}

// ---- start sets -----------------------------------------------------------

bool TKVSQL::IsTableExpStart(int t) {
  // A name is in this set although a lone table name is no table expression: it has to open a join
  // chain.
  return IsNameStart(t) || t == tkLParen || t == tkSELECT || t == tkTABLE || t == tkVALUES;
}

bool TKVSQL::IsSimpleExpressionStart(int t) {
  // tkNULL is not in this set. Places that accept NULL, such as ParseValueItem and
  // ParseNullOrExpression, test for it themselves before they ask here.
  return t == tkMinus || IsNameStart(t) || IsLiteralStart(t) || t == tkLParen ||
         IsAggregateStart(t) || IsScalarStart(t) || t == tkQuestion;
}

// The opening parenthesis needs no entry of its own, since it already starts a simple expression;
// ParseFactor reads parenthesised conditions.
bool TKVSQL::IsCondExpStart(int t) {
  return t == tkNOT || t == tkEXISTS || t == tkUNIQUE || IsSimpleExpressionStart(t);
}

bool TKVSQL::IsJoinStart(int t) {
  switch (t) {
    case tkCROSS:
    case tkNATURAL:
    case tkINNER:
    case tkLEFT:
    case tkRIGHT:
    case tkFULL:
    case tkUNION:
    case tkJOIN:
      return true;
    default:
      return false;
  }
}

bool TKVSQL::IsRestStart(int t) {
  // The tokens that may follow the left operand in ParseCondPrimary. The list has to match the
  // cases of ParseRest; a token that is only here ends in its error 143.
  switch (t) {
    case tkIS:
    case tkEqual:
    case tkLessEqual:
    case tkLess:
    case tkGreater:
    case tkGreaterEqual:
    case tkNotEqual:
    case tkNOT:
    case tkBETWEEN:
    case tkLIKE:
    case tkIN:
    case tkMATCH:
      return true;
    default:
      return false;
  }
}

// Depends on the unit tokens being contiguous from tkYEAR to tkSECOND, as ParseUnit does.
bool TKVSQL::IsUnit(int t) { return t >= tkYEAR && t <= tkSECOND; }

// ---- look-ahead -----------------------------------------------------------

// name ["." name] [[AS] alias] followed by a join keyword.
bool TKVSQL::JoinChainAhead() {
  const LookAheadMark mark = SaveLookAhead();
  // The scan is a lambda so that each early return still passes the restore below; otherwise the
  // parser would go on from the wrong symbol. "a.b AS x LEFT" answers true, "a x, b" answers
  // false.
  auto scan = [this]() {
    if (!IsNameStart(Sym())) return false;
    PeekGet();
    if (Sym() == tkDot) {
      PeekGet();
      if (!IsNameStart(Sym())) return false;
      PeekGet();
    }
    if (Sym() == tkAS) {
      PeekGet();
      if (!IsNameStart(Sym())) return false;
      PeekGet();
    } else if (IsNameStart(Sym())) {
      PeekGet();
    }
    return IsJoinStart(Sym());
  };
  const bool result = scan();
  RestoreLookAhead(mark);
  return result;
}

// [AS] alias followed by a join keyword.
bool TKVSQL::AliasThenJoinAhead() {
  // A cheap way out that needs no saved position. It also keeps a closing parenthesis or a comma
  // after the table expression from being taken for an alias.
  if (Sym() != tkAS && !IsNameStart(Sym())) return false;
  const LookAheadMark mark = SaveLookAhead();
  if (Sym() == tkAS) PeekGet();
  bool result = false;
  if (IsNameStart(Sym())) {
    PeekGet();
    result = IsJoinStart(Sym());
  }
  RestoreLookAhead(mark);
  return result;
}

// "(" name followed by "," or ")": a column list rather than a table
// expression (which never is a lone name in parentheses).
bool TKVSQL::ColumnListAhead() {
  const LookAheadMark mark = SaveLookAhead();
  // The current symbol must be the opening parenthesis, which this step passes. "(a, b)" and "(a)"
  // answer true, while "(a JOIN b" answers false because a join keyword follows the name.
  PeekGet();
  bool result = false;
  if (IsNameStart(Sym())) {
    PeekGet();
    result = Sym() == tkComma || Sym() == tkRParen;
  }
  RestoreLookAhead(mark);
  return result;
}

// ---- names and strings ----------------------------------------------------

std::string TKVSQL::ParseSQLName() {
  if (Sym() == tkIdent) {
    Get();
    return std::string(TextOf(Previous()));
  }
  if (Sym() == tkQuotedName) {
    // The text is taken before Get, while the quoted name is still the current symbol.
    const std::string_view text = TextOf(Current());
    // An empty quoted name would read as "*" in a field reference.
    if (text.size() <= 2) {
      SynError(155);
      // The bad name is consumed all the same, so that parsing goes on behind it.
      Get();
      return {};
    }
    std::string name(text.substr(1, text.size() - 2));
    Get();
    // Quoting does not make a reserved word usable unless allowReservedNames is set. The name goes
    // along as error data for the message, and it is still returned so that the tree stays
    // complete.
    if (!allowReservedNames && IsSqlReservedWord(name)) SemError(kErrReservedName, name);
    return name;
  }
  SynError(155);
  return {};
}

std::string TKVSQL::ExpectString() {
  if (Sym() == tkString) {
    Get();
    // After Get the string is the previous symbol, so its text is read from there.
    return StringValue(TextOf(Previous()));
  }
  SynError(tkString);
  return {};
}

std::string TKVSQL::ParseOptionalAlias() {
  // After AS a name is mandatory and its absence is an error; without AS the alias is taken only
  // if a name stands there. An empty result means that there is no alias.
  if (Sym() == tkAS) {
    Get();
    return ParseSQLName();
  }
  if (IsNameStart(Sym())) return ParseSQLName();
  return {};
}

// ---- statements -----------------------------------------------------------

void TKVSQL::ParseStatement() {
  // The statement must exist before anything below is parsed, because ParseFactor numbers the
  // parameters through statement_->paramCount.
  statement_ = std::make_unique<TkvSqlStatement>();
  TkvSqlStatement* st = statement_.get();
  // NOINDEX is looked for first, so when both words are given they are accepted in this order
  // only.
  if (Sym() == tkNOINDEX) {
    Get();
    st->useIndexes = false;
  }
  if (Sym() == tkNOREDUCE) {
    Get();
    st->reduce = false;
  }
  const int t = Sym();
  if (IsTableExpStart(t)) {
    st->tableExp = ParseTableExp(st);
  } else if (t == tkINSERT) {
    st->insert = ParseInsert(st);
  } else if (t == tkUPDATE) {
    st->update = ParseUpdate(st);
  } else if (t == tkDELETE) {
    st->deleteStmt = ParseDelete(st);
  } else {
    SynError(158);
  }
  // One closing semicolon is optional. Whatever follows it, a second statement included, is
  // reported as text after the end.
  if (Sym() == tkSemicolon) Get();
  if (Sym() != tkEOF) SynError(kErrTextAfterStatement);
}

// A parenthesis after the table name can open a column list or the source itself. ColumnListAhead
// decides: "(a, b) VALUES (1, 2)" is a list followed by its source, "(SELECT a FROM t)" is the
// source alone.
std::unique_ptr<TkvSqlINSERT> TKVSQL::ParseInsert(TkvSqlNode* parent) {
  auto ins = NewSqlNode<TkvSqlINSERT>(parent);
  Expect(tkINSERT);
  Expect(tkINTO);
  ins->tableName = ParseSQLName();
  if (Sym() == tkDEFAULT) {
    Get();
    Expect(tkVALUES);
    ins->defaultValues = true;
  } else if (Sym() == tkLParen && ColumnListAhead()) {
    Get();
    ins->columns.push_back(ParseInsertItem(ins.get()));
    while (Sym() == tkComma) {
      Get();
      ins->columns.push_back(ParseInsertItem(ins.get()));
    }
    Expect(tkRParen);
    ins->source = ParseTableExp(ins.get());
  } else if (IsTableExpStart(Sym())) {
    ins->source = ParseTableExp(ins.get());
  } else {
    SynError(156);
  }
  return ins;
}

std::unique_ptr<TkvSqlInsertItem> TKVSQL::ParseInsertItem(TkvSqlNode* parent) {
  auto item = NewSqlNode<TkvSqlInsertItem>(parent);
  item->columnName = ParseSQLName();
  return item;
}

// WHERE goes through ParseWhere, so aggregates are refused there. A SET item is added to the list
// even when its value could not be read.
std::unique_ptr<TkvSqlUPDATE> TKVSQL::ParseUpdate(TkvSqlNode* parent) {
  auto upd = NewSqlNode<TkvSqlUPDATE>(parent);
  Expect(tkUPDATE);
  upd->tableRef = ParseTableRef(upd.get());
  Expect(tkSET);
  auto parseItem = [&]() {
    auto item = NewSqlNode<TkvSqlUpdateItem>(upd.get());
    item->columnName = ParseSQLName();
    Expect(tkEqual);
    if (Sym() == tkDEFAULT) {
      Get();
      item->isDefault = true;
    } else if (Sym() == tkNULL) {
      // NULL is stored as an item with neither an expression nor isDefault, so readers of the tree
      // must take a null expression here as NULL.
      Get();
    } else if (IsSimpleExpressionStart(Sym())) {
      item->expression = ParseSimpleExpression(item.get());
    } else {
      SynError(150);
    }
    // Moving the pointer does not move the node, so the parent links of the expression below it
    // stay valid.
    upd->items.push_back(std::move(item));
  };
  parseItem();
  while (Sym() == tkComma) {
    Get();
    parseItem();
  }
  if (Sym() == tkWHERE) {
    Get();
    upd->where = ParseWhere(upd.get());
  }
  return upd;
}

std::unique_ptr<TkvSqlDELETE> TKVSQL::ParseDelete(TkvSqlNode* parent) {
  auto del = NewSqlNode<TkvSqlDELETE>(parent);
  Expect(tkDELETE);
  Expect(tkFROM);
  del->tableRef = ParseTableRef(del.get());
  if (Sym() == tkWHERE) {
    Get();
    del->where = ParseWhere(del.get());
  }
  return del;
}

std::unique_ptr<TkvSqlValueItem> TKVSQL::ParseValueItem(TkvSqlNode* parent) {
  auto item = NewSqlNode<TkvSqlValueItem>(parent);
  if (Sym() == tkDEFAULT) {
    Get();
    item->isDefault = true;
  } else if (Sym() == tkNULL) {
    // As in an UPDATE item, NULL leaves expression null and isDefault unset. NULL is tested before
    // expressions because it does not start one.
    Get();
  } else if (IsSimpleExpressionStart(Sym())) {
    item->expression = ParseSimpleExpression(item.get());
  } else {
    SynError(151);
  }
  return item;
}

// ---- table expressions ----------------------------------------------------

std::unique_ptr<TkvSqlTableExp> TKVSQL::ParseTableExp(TkvSqlNode* parent) {
  auto exp = NewSqlNode<TkvSqlTableExp>(parent);
  const int t = Sym();
  if (IsNameStart(t)) {
    // A leading name has to open a join chain. When no join keyword follows the name and its
    // alias, ParseJoinTail reports error 153. ParseTableRef keeps plain table names away from here
    // by looking ahead.
    exp->join = ParseJoinChain(exp.get(), ParseNamedTableRef(nullptr));
  } else if (t == tkLParen) {
    Get();
    std::unique_ptr<TkvSqlTableExp> inner;
    {
      NestGuard guard(*this, Previous().position);
      // Parsed without a parent, because only the symbols behind the closing parenthesis tell
      // where the inner expression belongs.
      inner = ParseTableExp(nullptr);
      Expect(tkRParen);
    }
    // An alias is consumed here only when a join follows it. In FROM (SELECT a FROM t) x the alias
    // stays unread, and ParseTableRef puts it on the table reference.
    if (IsJoinStart(Sym()) || AliasThenJoinAhead()) {
      // The parenthesised expression is the first operand of a join chain.
      auto first = NewSqlNode<TkvSqlTableRef>(nullptr);
      first->tableExp = Adopt(first.get(), std::move(inner));
      first->alias = ParseOptionalAlias();
      exp->join = ParseJoinChain(exp.get(), std::move(first));
    } else if (inner->nonJoin) {
      // A parenthesised SELECT, TABLE or VALUES stays a non-join expression: the inner one becomes
      // the nested primary of a new one. The emptied inner node is dropped at the end of this
      // branch.
      auto nonJoin = NewSqlNode<TkvSqlNonJoinTableExp>(exp.get());
      nonJoin->term = NewSqlNode<TkvSqlNonJoinTableTerm>(nonJoin.get());
      auto& term = *nonJoin->term;
      term.primary = NewSqlNode<TkvSqlNonJoinTablePrimary>(&term);
      term.primary->nested = Adopt(term.primary.get(), std::move(inner->nonJoin));
      exp->nonJoin = std::move(nonJoin);
    } else {
      // What is left is a join, or an expression nested once more, and it is kept whole.
      exp->nested = Adopt(exp.get(), std::move(inner));
    }
  } else if (t == tkSELECT || t == tkTABLE || t == tkVALUES) {
    exp->nonJoin = ParseNonJoinTableExp(exp.get());
  } else {
    SynError(157);
  }
  return exp;
}

// A join chain is built left-deep in a loop: each further join takes the
// chain so far as its left operand.
std::unique_ptr<TkvSqlJoinTableExp> TKVSQL::ParseJoinChain(TkvSqlNode* parent,
                                                           std::unique_ptr<TkvSqlTableRef> first) {
  // The first join is mandatory, so a chain without a join keyword is reported by ParseJoinTail.
  // The parent stays open until the last join is known, since that one becomes the root.
  auto join = ParseJoinTail(nullptr, std::move(first));
  while (IsJoinStart(Sym())) {
    // A left operand has to be a table reference, so the join built so far is wrapped in a table
    // expression inside a reference. For a JOIN b JOIN c the root has the wrapped a JOIN b on its
    // left and c on its right.
    auto leftRef = NewSqlNode<TkvSqlTableRef>(nullptr);
    leftRef->tableExp = NewSqlNode<TkvSqlTableExp>(leftRef.get());
    leftRef->tableExp->join = Adopt(leftRef->tableExp.get(), std::move(join));
    join = ParseJoinTail(nullptr, std::move(leftRef));
  }
  return Adopt(parent, std::move(join));
}

std::unique_ptr<TkvSqlJoinTableExp> TKVSQL::ParseJoinTail(TkvSqlNode* parent,
                                                          std::unique_ptr<TkvSqlTableRef> left) {
  auto join = NewSqlNode<TkvSqlJoinTableExp>(parent);
  join->left = Adopt(join.get(), std::move(left));
  if (!IsJoinStart(Sym())) {
    SynError(153);
    // The node is returned with its left operand only, so the caller still gets a join.
    return join;
  }
  if (Sym() == tkCROSS) {
    Get();
    Expect(tkJOIN);
    join->joinType = jtCross;
    join->right = ParseJoinTableRef(join.get());
    // A cross join leaves before the ON and USING part, so either word after it is left to the
    // caller.
    return join;
  }
  if (Sym() == tkNATURAL) {
    Get();
    join->natural = true;
  }
  switch (Sym()) {
    case tkINNER:
      Get();
      join->joinType = jtInner;
      break;
    case tkLEFT:
    case tkRIGHT:
    case tkFULL:
      join->joinType = Sym() == tkLEFT ? jtLeft : Sym() == tkRIGHT ? jtRight : jtFull;
      Get();
      if (Sym() == tkOUTER) Get();
      break;
    case tkUNION:
      Get();
      join->joinType = jtUnion;
      break;
    default:
      // A plain JOIN, also after NATURAL, is an inner join. No symbol is consumed here, since JOIN
      // itself is expected below.
      join->joinType = jtInner;
      break;
  }
  Expect(tkJOIN);
  join->right = ParseJoinTableRef(join.get());
  if (Sym() == tkON) {
    Get();
    // The condition ends by itself at the next join keyword, which the loop in ParseJoinChain then
    // picks up.
    join->on = ParseCondExp(join.get());
  } else if (Sym() == tkUSING) {
    Get();
    Expect(tkLParen);
    auto parseItem = [&]() {
      auto item = NewSqlNode<TKVSqlUsingItem>(join.get());
      item->columnName = ParseSQLName();
      join->usingItems.push_back(std::move(item));
    };
    parseItem();
    while (Sym() == tkComma) {
      Get();
      parseItem();
    }
    Expect(tkRParen);
  }
  return join;
}

std::unique_ptr<TkvSqlTableRef> TKVSQL::ParseJoinTableRef(TkvSqlNode* parent) {
  // The right operand is a single table or a parenthesised expression, not a bare chain. This
  // keeps a JOIN b JOIN c grouped from the left.
  if (IsNameStart(Sym())) return ParseNamedTableRef(parent);
  auto ref = NewSqlNode<TkvSqlTableRef>(parent);
  if (Sym() != tkLParen) {
    SynError(154);
    return ref;
  }
  Get();
  {
    NestGuard guard(*this, Previous().position);
    // The guard covers the contents only; the alias behind the parenthesis belongs to the outer
    // level.
    ref->tableExp = ParseTableExp(ref.get());
    Expect(tkRParen);
  }
  ref->alias = ParseOptionalAlias();
  return ref;
}

std::unique_ptr<TkvSqlTableRef> TKVSQL::ParseNamedTableRef(TkvSqlNode* parent) {
  auto ref = NewSqlNode<TkvSqlTableRef>(parent);
  ref->tableName = ParseSQLName();
  if (Sym() == tkDot) {
    Get();
    // The first name is known to be the database only once the dot is seen, so it is moved over
    // before the table name is read: d.t ends as database d and table t.
    ref->databaseName = std::move(ref->tableName);
    ref->tableName = ParseSQLName();
  }
  ref->alias = ParseOptionalAlias();
  return ref;
}

std::unique_ptr<TkvSqlTableRef> TKVSQL::ParseTableRef(TkvSqlNode* parent) {
  const int t = Sym();
  const bool parenthesised = t == tkLParen;
  // A name alone does not decide. "a x JOIN b" must be read as a table expression, "a x, b" as a
  // plain table with an alias, so JoinChainAhead looks past the alias.
  const bool bare = t == tkSELECT || t == tkTABLE || t == tkVALUES || (IsNameStart(t) && JoinChainAhead());
  if (!parenthesised && !bare) return ParseNamedTableRef(parent);
  auto ref = NewSqlNode<TkvSqlTableRef>(parent);
  if (parenthesised) {
    // No guard is needed in this branch, because ParseTableExp takes one itself at the
    // parenthesis.
    ref->tableExp = ParseTableExp(ref.get());
  } else {
    // A table expression without parentheses is a nesting level of its own.
    NestGuard guard(*this, Current().position);
    ref->tableExp = ParseTableExp(ref.get());
  }
  ref->alias = ParseOptionalAlias();
  // A list behind the alias renames the columns of the table expression, as in (SELECT a FROM t) x
  // (b). A plain table name has returned above and takes no such list.
  if (Sym() == tkLParen) {
    Get();
    ref->columns.push_back(ParseInsertItem(ref.get()));
    while (Sym() == tkComma) {
      Get();
      ref->columns.push_back(ParseInsertItem(ref.get()));
    }
    Expect(tkRParen);
  }
  return ref;
}

std::unique_ptr<TkvSqlNonJoinTableExp> TKVSQL::ParseNonJoinTableExp(TkvSqlNode* parent) {
  auto exp = NewSqlNode<TkvSqlNonJoinTableExp>(parent);
  // The term and primary levels are built for each expression, even when they hold one SELECT, so
  // readers find the same shape everywhere.
  exp->term = NewSqlNode<TkvSqlNonJoinTableTerm>(exp.get());
  exp->term->primary = NewSqlNode<TkvSqlNonJoinTablePrimary>(exp->term.get());
  TkvSqlNonJoinTablePrimary& primary = *exp->term->primary;
  switch (Sym()) {
    case tkSELECT:
      primary.select = ParseSelect(&primary);
      break;
    case tkTABLE:
      Get();
      // TABLE can repeat without parentheses, as in TABLE TABLE t JOIN u, and then recurses
      // through ParseTableRef, which counts the level.
      primary.tableRef = ParseTableRef(&primary);
      break;
    case tkVALUES: {
      Get();
      primary.isValues = true;
      Expect(tkLParen);
      // Reads one row. The guard is needed because a value may hold parentheses and sub-queries of
      // its own.
      NestGuard guard(*this, Previous().position);
      primary.values.push_back(ParseValueItem(&primary));
      while (Sym() == tkComma) {
        Get();
        primary.values.push_back(ParseValueItem(&primary));
      }
      Expect(tkRParen);
      break;
    }
    default:
      SynError(152);
      break;
  }
  return exp;
}

std::unique_ptr<TkvSqlSELECT> TKVSQL::ParseSelect(TkvSqlNode* parent) {
  auto sel = NewSqlNode<TkvSqlSELECT>(parent);
  Expect(tkSELECT);
  // Takes no NestGuard here: callers that can recurse into a sub-query hold one already. The saved
  // context ends with this method, after ORDER BY.
  ContextSave context(*this);
  if (Sym() == tkALL) {
    Get();
  } else if (Sym() == tkDISTINCT) {
    Get();
    sel->distinct = true;
  }
  sel->selections.push_back(ParseSelection(sel.get()));
  while (Sym() == tkComma) {
    Get();
    sel->selections.push_back(ParseSelection(sel.get()));
  }
  // FROM is mandatory, so a SELECT of constants needs a table too. The clauses after it are
  // optional but accepted in this order only.
  Expect(tkFROM);
  sel->from.push_back(ParseTableRef(sel.get()));
  while (Sym() == tkComma) {
    Get();
    sel->from.push_back(ParseTableRef(sel.get()));
  }
  if (Sym() == tkWHERE) {
    Get();
    sel->where = ParseWhere(sel.get());
  }
  if (Sym() == tkGROUP) {
    Get();
    Expect(tkBY);
    auto parseColumn = [&]() {
      auto col = NewSqlNode<TkvSqlGroupColumn>(sel.get());
      col->columnName = ParseSQLName();
      if (Sym() == tkDot) {
        Get();
        // The name read first turns out to be the table when a dot follows, as in GROUP BY t.a.
        col->tableName = std::move(col->columnName);
        col->columnName = ParseSQLName();
      }
      sel->groupBy.push_back(std::move(col));
    };
    parseColumn();
    while (Sym() == tkComma) {
      Get();
      parseColumn();
    }
  }
  if (Sym() == tkHAVING) {
    Get();
    // Called directly and not through ParseWhere, so aggregates are allowed in HAVING. GROUP BY is
    // not required before it.
    sel->having = ParseCondExp(sel.get());
  }
  if (Sym() == tkORDER) {
    Get();
    Expect(tkBY);
    sel->orderBy.push_back(ParseOrderItem(sel.get()));
    while (Sym() == tkComma) {
      Get();
      sel->orderBy.push_back(ParseOrderItem(sel.get()));
    }
  }
  return sel;
}

std::unique_ptr<TkvSqlSelection> TKVSQL::ParseSelection(TkvSqlNode* parent) {
  auto selection = NewSqlNode<TkvSqlSelection>(parent);
  if (Sym() == tkStar) {
    Get();
    // "*" is kept as a field reference without names.
    auto expr = NewSqlNode<TkvSqlSimpleExpression>(selection.get());
    auto term = NewSqlNode<TkvSqlTerm>(expr.get());
    auto factor = NewSqlNode<TkvSqlFactor>(term.get());
    // Both names stay empty here. For t.* ParseFieldRef fills the table name and leaves only the
    // field name empty.
    factor->fieldRef = NewSqlNode<TkvSqlFieldRef>(factor.get());
    term->factors.push_back(std::move(factor));
    expr->terms.push_back(std::move(term));
    selection->expression = std::move(expr);
  } else if (IsSimpleExpressionStart(Sym())) {
    selection->expression = ParseSimpleExpression(selection.get());
    // The column node exists only when a name is given, so a null column means an unnamed
    // selection.
    if (Sym() == tkAS || IsNameStart(Sym())) {
      if (Sym() == tkAS) Get();
      selection->column = NewSqlNode<TkvSqlColumn>(selection.get());
      selection->column->name = ParseSQLName();
    }
  } else {
    SynError(148);
  }
  return selection;
}

std::unique_ptr<TkvSqlOrderItem> TKVSQL::ParseOrderItem(TkvSqlNode* parent) {
  auto item = NewSqlNode<TkvSqlOrderItem>(parent);
  if (IsNameStart(Sym())) {
    item->column = NewSqlNode<TkvSqlOrderColumn>(item.get());
    item->column->columnName = ParseSQLName();
    if (Sym() == tkDot) {
      Get();
      item->column->tableName = std::move(item->column->columnName);
      item->column->columnName = ParseSQLName();
    }
  } else if (Sym() == tkInteger) {
    Get();
    // An ordinal such as ORDER BY 2 is kept as text. It is not compared with the number of
    // selections here.
    item->columnNumber = std::string(TextOf(Previous()));
  } else {
    SynError(149);
  }
  if (Sym() == tkASC) {
    Get();
  } else if (Sym() == tkDESC) {
    Get();
    item->descending = true;
  }
  return item;
}

// ---- conditions -----------------------------------------------------------

std::unique_ptr<TkvSqlCondExp> TKVSQL::ParseWhere(TkvSqlNode* parent) {
  // The old value is restored instead of a plain false, so the method does not depend on where it
  // is called from. Sub-queries inside the condition clear the flag through ContextSave.
  const bool saved = inWhere_;
  inWhere_ = true;
  auto cond = ParseCondExp(parent);
  inWhere_ = saved;
  return cond;
}

// Builds two flat levels that give AND its higher precedence: the terms are joined by OR, the
// factors of a term by AND. a = 1 AND b = 2 OR c = 3 gives two terms, the first with two factors.
std::unique_ptr<TkvSqlCondExp> TKVSQL::ParseCondExp(TkvSqlNode* parent) {
  auto exp = NewSqlNode<TkvSqlCondExp>(parent);
  auto parseTerm = [&]() {
    auto term = NewSqlNode<TkvSqlCondTerm>(exp.get());
    term->factors.push_back(ParseCondFactor(term.get()));
    while (Sym() == tkAND) {
      Get();
      term->factors.push_back(ParseCondFactor(term.get()));
    }
    exp->terms.push_back(std::move(term));
  };
  parseTerm();
  while (Sym() == tkOR) {
    Get();
    parseTerm();
  }
  return exp;
}

std::unique_ptr<TkvSqlCondFactor> TKVSQL::ParseCondFactor(TkvSqlNode* parent) {
  auto factor = NewSqlNode<TkvSqlCondFactor>(parent);
  // One NOT is taken per factor; a second one directly behind it needs parentheses. The flag
  // covers the whole primary, so NOT a IN (1) sets it here while a NOT IN (1) sets it in the IN
  // clause.
  if (Sym() == tkNOT) {
    Get();
    factor->negated = true;
  }
  factor->primary = ParseCondPrimary(factor.get());
  return factor;
}

std::unique_ptr<TkvSqlSELECT> TKVSQL::ParseParenthesisedSelect(TkvSqlNode* parent) {
  Expect(tkLParen);
  // Expect has just consumed the parenthesis, so Previous gives its place. The guard then lasts
  // until the closing one is read.
  NestGuard guard(*this, Previous().position);
  auto sel = ParseSelect(parent);
  Expect(tkRParen);
  return sel;
}

std::unique_ptr<TkvSqlCondPrimary> TKVSQL::ParseCondPrimary(TkvSqlNode* parent) {
  auto primary = NewSqlNode<TkvSqlCondPrimary>(parent);
  const int t = Sym();
  if (t == tkEXISTS) {
    Get();
    primary->exists = NewSqlNode<TkvSqlExistsClause>(primary.get());
    primary->exists->subQuery = ParseParenthesisedSelect(primary->exists.get());
  } else if (t == tkUNIQUE) {
    Get();
    primary->unique = NewSqlNode<TkvSqlUniqueClause>(primary.get());
    Expect(tkLParen);
    NestGuard guard(*this, Previous().position);
    primary->unique->tableExp = ParseTableExp(primary->unique.get());
    Expect(tkRParen);
  } else if (IsSimpleExpressionStart(t)) {
    // A parenthesised condition also comes this way, down to ParseFactor, so (a = 1) and (a + 1) *
    // 2 need no look-ahead to tell them apart.
    primary->left = ParseSimpleExpression(primary.get());
    // Without a comparison the expression alone is the condition, and just left is set.
    if (IsRestStart(Sym())) ParseRest(*primary);
  } else {
    SynError(144);
  }
  return primary;
}

// Reads what follows the left operand, which the caller has stored already, and fills the matching
// member of primary. The current symbol must be one of those accepted by IsRestStart.
void TKVSQL::ParseRest(TkvSqlCondPrimary& primary) {
  bool negated = false;
  switch (Sym()) {
    case tkIS: {
      Get();
      auto test = NewSqlNode<TkvSqlIsTest>(&primary);
      if (Sym() == tkNOT) {
        Get();
        test->negated = true;
      }
      switch (Sym()) {
        case tkNULL: test->value = ivNull; Get(); break;
        case tkTRUE: test->value = ivTrue; Get(); break;
        case tkFALSE: test->value = ivFalse; Get(); break;
        case tkUNKNOWN: test->value = ivUnknown; Get(); break;
        default: SynError(137); break;
      }
      primary.isTest = std::move(test);
      return;
    }
    case tkEqual:
    case tkLessEqual:
    case tkLess:
    case tkGreater:
    case tkGreaterEqual:
    case tkNotEqual: {
      switch (Sym()) {
        case tkEqual: primary.relOp = roEqual; break;
        case tkLessEqual: primary.relOp = roLessEqual; break;
        case tkLess: primary.relOp = roLess; break;
        case tkGreater: primary.relOp = roGreater; break;
        case tkGreaterEqual: primary.relOp = roGreaterEqual; break;
        // Only tkNotEqual can arrive here, since the outer case labels let no other operator in.
        // The operator is read before Get moves past it.
        default: primary.relOp = roNotEqual; break;
      }
      Get();
      if (Sym() == tkALL || Sym() == tkANY || Sym() == tkSOME) {
        primary.allOrAny = NewSqlNode<TkvSqlAllOrAnyClause>(&primary);
        // ANY and SOME mean the same and both leave all false.
        primary.allOrAny->all = Sym() == tkALL;
        Get();
        primary.allOrAny->subQuery = ParseParenthesisedSelect(primary.allOrAny.get());
      } else if (IsSimpleExpressionStart(Sym())) {
        primary.right = ParseSimpleExpression(&primary);
      } else {
        SynError(141);
      }
      return;
    }
    case tkNOT:
      Get();
      negated = true;
      if (Sym() != tkBETWEEN && Sym() != tkLIKE && Sym() != tkIN) {
        SynError(142);
        // The primary keeps its left operand only. Going on would enter the IN branch, which is
        // the default of the switch below.
        return;
      }
      break;
    case tkBETWEEN:
    case tkLIKE:
    case tkIN:
      break;
    case tkMATCH: {
      Get();
      auto match = NewSqlNode<TkvSqlMatchClause>(&primary);
      if (Sym() == tkUNIQUE) {
        Get();
        match->unique = true;
      }
      if (Sym() == tkFULL) {
        Get();
        match->option = mtFull;
      } else if (Sym() == tkPARTIAL) {
        Get();
        match->option = mtPartial;
      }
      match->subQuery = ParseParenthesisedSelect(match.get());
      primary.match = std::move(match);
      return;
    }
    default:
      SynError(143);
      return;
  }
  // [NOT] BETWEEN | LIKE | IN
  switch (Sym()) {
    case tkBETWEEN: {
      Get();
      auto between = NewSqlNode<TkvSqlBetweenClause>(&primary);
      between->negated = negated;
      // A simple expression stops at AND, so the bounds cannot swallow it. In a BETWEEN 1 AND 5
      // AND b = 2 the first AND is consumed below and the second returns to the loop in
      // ParseCondExp.
      between->low = ParseSimpleExpression(between.get());
      Expect(tkAND);
      between->high = ParseSimpleExpression(between.get());
      primary.between = std::move(between);
      break;
    }
    case tkLIKE: {
      Get();
      auto like = NewSqlNode<TkvSqlLikeClause>(&primary);
      like->negated = negated;
      like->pattern = ParseSimpleExpression(like.get());
      // ESCAPE must come before IGNORE CASE; in the other order ESCAPE would be left unread.
      if (Sym() == tkESCAPE) {
        Get();
        like->escape = ParseSimpleExpression(like.get());
      }
      if (Sym() == tkIGNORE) {
        Get();
        Expect(tkCASE);
        like->ignoreCase = true;
      }
      primary.like = std::move(like);
      break;
    }
    default: {  // IN
      Get();
      auto in = NewSqlNode<TkvSqlInClause>(&primary);
      in->negated = negated;
      Expect(tkLParen);
      NestGuard guard(*this, Previous().position);
      // The parenthesis is consumed already, for both forms, so ParseSelect is called directly;
      // ParseParenthesisedSelect would ask for a second one.
      if (Sym() == tkSELECT) {
        in->subQuery = ParseSelect(in.get());
      } else if (IsSimpleExpressionStart(Sym())) {
        in->list = NewSqlNode<TkvSqlSimpleExpressionList>(in.get());
        in->list->expressions.push_back(ParseSimpleExpression(in->list.get()));
        while (Sym() == tkComma) {
          Get();
          in->list->expressions.push_back(ParseSimpleExpression(in->list.get()));
        }
      } else {
        SynError(138);
      }
      Expect(tkRParen);
      primary.in = std::move(in);
      break;
    }
  }
}

// ---- expressions ----------------------------------------------------------

// Operator chains are loops, not recursion: 1+1+...+1 builds one flat list.
std::unique_ptr<TkvSqlSimpleExpression> TKVSQL::ParseSimpleExpression(TkvSqlNode* parent) {
  auto exp = NewSqlNode<TkvSqlSimpleExpression>(parent);
  // Each operator is stored with the operand on its right, and the first operand gets a neutral
  // plus or multiply. a - b * c / d gives the terms +[*a] and -[*b, *c, /d], to be worked off from
  // the left.
  TkvSqlAddOp addOp = aoPlus;
  for (;;) {
    auto term = NewSqlNode<TkvSqlTerm>(exp.get());
    term->addOp = addOp;
    TkvSqlMulOp mulOp = moMultiply;
    for (;;) {
      auto factor = ParseFactor(term.get());
      // ParseFactor returns a node even after an error, so this needs no null test.
      factor->mulOp = mulOp;
      term->factors.push_back(std::move(factor));
      if (Sym() == tkStar) {
        mulOp = moMultiply;
      } else if (Sym() == tkSlash) {
        mulOp = moDivide;
      } else {
        break;
      }
      Get();
    }
    exp->terms.push_back(std::move(term));
    if (Sym() == tkPlus) {
      addOp = aoPlus;
    } else if (Sym() == tkMinus) {
      addOp = aoMinus;
    } else if (Sym() == tkConcat) {
      // Concatenation shares the level of plus and minus, so the three are grouped purely by their
      // order in the text.
      addOp = aoConcat;
    } else {
      break;
    }
    Get();
  }
  return exp;
}

std::unique_ptr<TkvSqlFactor> TKVSQL::ParseFactor(TkvSqlNode* parent) {
  auto factor = NewSqlNode<TkvSqlFactor>(parent);
  if (Sym() == tkMinus) {
    Get();
    // The sign belongs to the factor and binds tighter than any operator: -a * b negates a alone,
    // and 2 * -3 is accepted. Only one sign is read per factor.
    factor->negative = true;
  }
  const int t = Sym();
  if (IsNameStart(t)) {
    factor->fieldRef = ParseFieldRef(factor.get());
  } else if (IsLiteralStart(t)) {
    factor->literal = ParseLiteral(factor.get());
  } else if (t == tkLParen) {
    Get();
    NestGuard guard(*this, Previous().position);
    if (Sym() == tkSELECT) {
      factor->subQuery = ParseSelect(factor.get());
    } else if (IsCondExpStart(Sym())) {
      // Arithmetic in parentheses is read as a condition too. For (a + 1) the condition has one
      // term, one factor and only a left operand, so readers must unwrap it to reach the sum.
      factor->condition = ParseCondExp(factor.get());
    } else {
      SynError(135);
    }
    Expect(tkRParen);
  } else if (IsAggregateStart(t)) {
    factor->aggregate = ParseAggregate(factor.get());
  } else if (IsScalarStart(t)) {
    factor->scalarFunc = ParseScalarFunction(factor.get());
  } else if (t == tkQuestion) {
    Get();
    factor->param = NewSqlNode<TkvSqlParam>(factor.get());
    // The counter belongs to the statement, so parameters are numbered in reading order across all
    // sub-queries.
    factor->param->number = ++statement_->paramCount;
  } else {
    SynError(136);
  }
  return factor;
}

std::unique_ptr<TkvSqlFieldRef> TKVSQL::ParseFieldRef(TkvSqlNode* parent) {
  auto ref = NewSqlNode<TkvSqlFieldRef>(parent);
  std::string first = ParseSQLName();
  if (Sym() != tkDot) {
    // Only one dot is handled: a lone name is a field, and t.a is a table with its field.
    ref->fieldName = std::move(first);
    return ref;
  }
  Get();
  ref->tableName = std::move(first);
  if (IsNameStart(Sym())) {
    ref->fieldName = ParseSQLName();
  } else if (Sym() == tkStar) {
    // The empty field name together with the table name stands for all fields of that table.
    Get();
  } else {
    SynError(145);
  }
  return ref;
}

std::unique_ptr<TkvSqlLiteral> TKVSQL::ParseLiteral(TkvSqlNode* parent) {
  switch (Sym()) {
    case tkInteger: {
      Get();
      auto lit = NewSqlNode<TkvSqlIntegerLiteral>(parent);
      // Numbers are kept as written, so no range or precision is lost while parsing, whatever the
      // number of digits.
      lit->text = std::string(TextOf(Previous()));
      return lit;
    }
    case tkFloat: {
      Get();
      auto lit = NewSqlNode<TkvSqlFloatLiteral>(parent);
      lit->text = std::string(TextOf(Previous()));
      return lit;
    }
    case tkString: {
      auto lit = NewSqlNode<TkvSqlStringLiteral>(parent);
      lit->value = ExpectString();
      return lit;
    }
    case tkTRUE:
    case tkFALSE: {
      auto lit = NewSqlNode<TkvSqlBooleanLiteral>(parent);
      // The symbol has to be compared before Get replaces it.
      lit->value = Sym() == tkTRUE;
      Get();
      return lit;
    }
    case tkDATE: {
      Get();
      auto lit = NewSqlNode<TkvSqlDateLiteral>(parent);
      // The word must be followed by a string, whose contents are taken over without being
      // interpreted here. TIME and TIMESTAMP work alike.
      lit->text = ExpectString();
      return lit;
    }
    case tkTIME: {
      Get();
      auto lit = NewSqlNode<TkvSqlTimeLiteral>(parent);
      lit->text = ExpectString();
      return lit;
    }
    case tkTIMESTAMP: {
      Get();
      auto lit = NewSqlNode<TkvSqlTimestampLiteral>(parent);
      lit->text = ExpectString();
      return lit;
    }
    case tkINTERVAL: {
      Get();
      auto lit = NewSqlNode<TkvSqlIntervalLiteral>(parent);
      lit->text = ExpectString();
      // For INTERVAL '1-2' YEAR TO MONTH the start unit is the year and the end unit the month.
      // Without TO the end unit keeps its default.
      lit->startUnit = ParseUnit(127);
      if (Sym() == tkTO) {
        Get();
        lit->endUnit = ParseUnit(128);
      }
      return lit;
    }
    default:
      SynError(134);
      return nullptr;
  }
}

// The caller passes the error number, so a bad first interval unit, second interval unit and
// EXTRACT part can be told apart. On an error no symbol is consumed.
TkvSqlUnit TKVSQL::ParseUnit(int error) {
  if (!IsUnit(Sym())) {
    SynError(error);
    return suNone;
  }
  // Maps by distance, so tkYEAR becomes suYear and each later unit follows. Both enumerations must
  // list the units in the same order.
  const auto unit = static_cast<TkvSqlUnit>(Sym() - tkYEAR + suYear);
  Get();
  return unit;
}

std::unique_ptr<TkvSqlAggregate> TKVSQL::ParseAggregate(TkvSqlNode* parent) {
  auto agg = NewSqlNode<TkvSqlAggregate>(parent);
  const int t = Sym();
  // The same mapping by distance as in ParseUnit: the ag values must follow the order of the
  // tokens from tkCOUNT on.
  agg->function = static_cast<TkvSqlAggregateFunc>(t - tkCOUNT + agCount);
  Get();
  // At most one of the two errors is raised, the WHERE error first. Parsing then goes on, so the
  // argument is still read.
  if (inWhere_) {
    SemError(kErrAggregateInWhere, {});
  } else if (aggregateDepth_ > 0) {
    SemError(kErrNestedAggregate, {});
  }
  Expect(tkLParen);
  NestGuard guard(*this, Previous().position);
  // Raised only while the argument is read. In SUM(MAX(x)) the MAX finds depth 1 and is refused;
  // in SUM((SELECT MAX(x) FROM t)) ContextSave has set it back to 0 and the MAX is accepted.
  ++aggregateDepth_;
  if (t == tkCOUNT && Sym() == tkStar) {
    // COUNT(*) leaves argument null, which is how readers recognise it. The star is accepted for
    // COUNT only; SUM(*) fails in ParseFactor.
    Get();
  } else if (t == tkCOUNT && Sym() != tkALL && Sym() != tkDISTINCT && !IsSimpleExpressionStart(Sym())) {
    SynError(146);
  } else {
    if (Sym() == tkALL) {
      Get();
    } else if (Sym() == tkDISTINCT) {
      Get();
      agg->distinct = true;
    }
    agg->argument = ParseSimpleExpression(agg.get());
  }
  --aggregateDepth_;
  Expect(tkRParen);
  return agg;
}

std::unique_ptr<TkvSqlSimpleExpression> TKVSQL::ParseNullOrExpression(TkvSqlNode* parent, int error) {
  // A null result stands for the word NULL and also for an error, which is recorded by then.
  if (Sym() == tkNULL) {
    Get();
    return nullptr;
  }
  if (IsSimpleExpressionStart(Sym())) return ParseSimpleExpression(parent);
  SynError(error);
  return nullptr;
}

std::unique_ptr<TkvSqlCaseExpression> TKVSQL::ParseCase(TkvSqlNode* parent) {
  auto ce = NewSqlNode<TkvSqlCaseExpression>(parent);
  ce->whenClauses = NewSqlNode<TkvSqlWhenClauseList>(ce.get());
  TkvSqlWhenClauseList& list = *ce->whenClauses;
  auto parseClause = [&]() {
    auto clause = NewSqlNode<TkvSqlWhenClause>(&list);
    // The CASE word is consumed by the caller. A condition must follow each WHEN, and the form
    // with an operand between CASE and WHEN is not accepted.
    Expect(tkWHEN);
    clause->condition = ParseCondExp(clause.get());
    Expect(tkTHEN);
    clause->result = ParseNullOrExpression(clause.get(), 129);
    list.clauses.push_back(std::move(clause));
  };
  parseClause();
  while (Sym() == tkWHEN) parseClause();
  if (Sym() == tkELSE) {
    Get();
    // ELSE NULL and a missing ELSE both leave elseResult null, which fits SQL, where a CASE
    // without ELSE yields NULL.
    ce->elseResult = ParseNullOrExpression(ce.get(), 130);
  }
  Expect(tkEND);
  return ce;
}

std::unique_ptr<TkvSqlScalarFunc> TKVSQL::ParseScalarFunction(TkvSqlNode* parent) {
  auto sf = NewSqlNode<TkvSqlScalarFunc>(parent);
  // "(" e {"," e} ")" with count arguments, after the function word.
  auto parseArgs = [&](int count) {
    Expect(tkLParen);
    NestGuard guard(*this, Previous().position);
    for (int i = 0; i < count; ++i) {
      // Exactly count arguments are read. With one argument, ABS(1, 2) stops at the comma with a
      // missing closing parenthesis.
      if (i > 0) Expect(tkComma);
      sf->args[i] = ParseSimpleExpression(sf.get());
    }
    Expect(tkRParen);
  };
  const int t = Sym();
  switch (t) {
    case tkCASE: {
      sf->function = sfCase;
      Get();
      // CASE nests without parentheses, so it counts as a level of its own.
      NestGuard guard(*this, Previous().position);
      sf->caseExpression = ParseCase(sf.get());
      break;
    }
    case tkCHARACTER_LENGTH:
    case tkCHAR_LENGTH:
      sf->function = sfCharLength;
      Get();
      parseArgs(1);
      break;
    case tkCOALESCE: {
      sf->function = sfCoalesce;
      Get();
      sf->coalesceExpression = NewSqlNode<TkvSqlCoalesceExpression>(sf.get());
      auto& list = sf->coalesceExpression->expressions;
      Expect(tkLParen);
      // The guard lasts to the end of this block and so covers each argument in the list.
      NestGuard guard(*this, Previous().position);
      list.push_back(ParseSimpleExpression(sf->coalesceExpression.get()));
      while (Sym() == tkComma) {
        Get();
        list.push_back(ParseSimpleExpression(sf->coalesceExpression.get()));
      }
      Expect(tkRParen);
      break;
    }
    // These functions, RAND included, consume their word alone. A parenthesis behind it is left to
    // the caller.
    case tkCURRENT_DATE: sf->function = sfCurrentDate; Get(); break;
    case tkCURRENT_TIME: sf->function = sfCurrentTime; Get(); break;
    case tkCURRENT_TIMESTAMP: sf->function = sfCurrentTimestamp; Get(); break;
    case tkCURRENT_USER:
    case tkUSER: sf->function = sfCurrentUser; Get(); break;
    case tkSESSION_USER: sf->function = sfSessionUser; Get(); break;
    case tkSYSTEM_USER: sf->function = sfSystemUser; Get(); break;
    case tkRAND: sf->function = sfRand; Get(); break;
    case tkLOWER:
    case tkUPPER:
    case tkABS:
    case tkCEILING:
    case tkFLOOR:
    case tkEXP:
    case tkLOG:
    case tkROUND: {
      // The last arm takes whatever is left. A word added to the case labels needs its own arm
      // here, or it would be stored as sfRound.
      sf->function = t == tkLOWER     ? sfLower
                     : t == tkUPPER   ? sfUpper
                     : t == tkABS     ? sfAbs
                     : t == tkCEILING ? sfCeiling
                     : t == tkFLOOR   ? sfFloor
                     : t == tkEXP     ? sfExp
                     : t == tkLOG     ? sfLog
                                      : sfRound;
      Get();
      parseArgs(1);
      break;
    }
    case tkNULLIF:
    case tkPOWER:
      sf->function = t == tkNULLIF ? sfNullIf : sfPower;
      Get();
      parseArgs(2);
      break;
    case tkPOSITION: {
      sf->function = sfPosition;
      Get();
      Expect(tkLParen);
      NestGuard guard(*this, Previous().position);
      sf->args[0] = ParseSimpleExpression(sf.get());
      // POSITION(a IN b) works because a simple expression does not consume IN, which only
      // ParseRest reads. A comma is accepted instead, and both forms fill args in the same order.
      if (Sym() == tkComma || Sym() == tkIN) {
        Get();
      } else {
        SynError(131);
      }
      sf->args[1] = ParseSimpleExpression(sf.get());
      Expect(tkRParen);
      break;
    }
    case tkSUBSTRING: {
      sf->function = sfSubstring;
      Get();
      Expect(tkLParen);
      NestGuard guard(*this, Previous().position);
      sf->args[0] = ParseSimpleExpression(sf.get());
      Expect(tkFROM);
      sf->args[1] = ParseSimpleExpression(sf.get());
      // SUBSTRING(s FROM 2 FOR 3) puts s, 2 and 3 into args in this order. Without FOR the third
      // stays null.
      if (Sym() == tkFOR) {
        Get();
        sf->args[2] = ParseSimpleExpression(sf.get());
      }
      Expect(tkRParen);
      break;
    }
    case tkTRIM: {
      sf->function = sfTrim;
      Get();
      Expect(tkLParen);
      NestGuard guard(*this, Previous().position);
      if (Sym() == tkLEADING) {
        Get();
        sf->trimKind = trLeading;
      } else if (Sym() == tkTRAILING) {
        Get();
        sf->trimKind = trTrailing;
      } else if (Sym() == tkBOTH) {
        // BOTH is the default, so trimKind is left as it is.
        Get();
      }
      // The meaning of args[0] depends on FROM: TRIM(s) puts the text there, while TRIM(LEADING
      // 'x' FROM s) puts 'x' there and s into args[1]. With TRIM(FROM s) args[0] stays null, so
      // readers must look at args[1] first.
      if (IsSimpleExpressionStart(Sym())) sf->args[0] = ParseSimpleExpression(sf.get());
      if (Sym() == tkFROM) {
        Get();
        sf->args[1] = ParseSimpleExpression(sf.get());
      }
      Expect(tkRParen);
      break;
    }
    case tkEXTRACT: {
      sf->function = sfExtract;
      Get();
      Expect(tkLParen);
      NestGuard guard(*this, Previous().position);
      // The part is a unit word and no expression, so it has its own member, and args[0] holds the
      // value it is taken from.
      sf->extractPart = ParseUnit(132);
      Expect(tkFROM);
      sf->args[0] = ParseSimpleExpression(sf.get());
      Expect(tkRParen);
      break;
    }
    default:
      SynError(133);
      break;
  }
  return sf;
}

}  // namespace tabulon
