/*
 * Carries one client statement from text to reply: parsing with the reducer hooked in, binding of
 * parameter values, and execution inside the host's database context. Prepare has to succeed
 * first; a statement with parameters also needs SetParams before Execute, and both the tree and
 * the bound values then serve any number of executions. Exceptions raised below are caught in each
 * of these calls and turned into a result code, with Fail replacing the reply by the error text. A
 * new Prepare drops the bound values and the kept table layouts, since they belong to the previous
 * text.
 */
#include "sql/sql_prepared_statement.h"

#include <cmath>
#include <cstring>

#include "base/operation_deadline.h"
#include "base/result_codes.h"
#include "base/texts.h"
#include "engine/api/record_writer.h"
#include "engine/api/wire_records.h"
#include "os/code_page.h"
#include "sql/sql_errors.h"
#include "sql/sql_executor.h"
#include "sql/sql_proxies.h"
#include "sql/sql_reducer.h"
#include "storage/dictionary_stream.h"
#include "storage/field_value.h"

namespace tabulon {

namespace {

// Appends a 4-byte length and then the bytes, without a terminator; an empty text is therefore
// four zero bytes.
void PutText(std::vector<std::byte>& reply, std::string_view text) {
  TkvRecordWriter writer(reply);
  writer.UInt32(static_cast<std::uint32_t>(text.size()));
  writer.Bytes(std::as_bytes(std::span(text.data(), text.size())));
}

// A parameter's value as the statement computes with it.
TkvSqlValue ParameterValue(const TkvSqlParameter& p) {
  // Null is tested before the type, so a null parameter binds even when its type is unsupported.
  if (p.isNull) return TkvSqlValue::Null();
  if (!p.supported) RaiseSqlError(kSqlTextUnsupportedParameter, {static_cast<std::int64_t>(p.fieldType)});
  const std::byte* v = p.value.data();
  switch (p.fieldType) {
    case kvtBoolean: return TkvSqlValue::Bool(v[0] != std::byte{0});
    // A zero character becomes the empty text, not a text of one zero byte; the wide character
    // below follows the same rule.
    case kvtChar: return TkvSqlValue::Text(v[0] == std::byte{0} ? std::string() : std::string(1, static_cast<char>(v[0])));
    case kvtWideChar: {
      const char16_t unit = LoadValue<char16_t>(v);
      std::string out;
      if (unit != 0) os::Utf16ToCp1252(std::u16string(1, unit), out);
      return TkvSqlValue::Text(out);
    }
    case kvtByte: return TkvSqlValue::Int(LoadValue<std::uint8_t>(v));
    case kvtWord16: return TkvSqlValue::Int(LoadValue<std::uint16_t>(v));
    case kvtInt8: return TkvSqlValue::Int(LoadValue<std::int8_t>(v));
    case kvtInt16: return TkvSqlValue::Int(LoadValue<std::int16_t>(v));
    case kvtInt32: return TkvSqlValue::Int(LoadValue<std::int32_t>(v));
    // Unlike the other unsigned 32-bit type below, this one stays an integer.
    case kvtAutoInc: return TkvSqlValue::Int(LoadValue<std::uint32_t>(v));
    // An unsigned 32-bit value is taken as a floating value.
    case kvtWord32: return TkvSqlValue::Float(static_cast<double>(LoadValue<std::uint32_t>(v)));
    case kvtSingle: return TkvSqlValue::Float(LoadValue<float>(v));
    case kvtDouble: return TkvSqlValue::Float(LoadValue<double>(v));
    case kvtExtended: return TkvSqlValue::Float(static_cast<double>(LoadExtended(v)));
    case kvtComp: return TkvSqlValue::Int(LoadValue<std::int64_t>(v));
    // Currency is stored as an integer scaled by 10000: a stored 12345 becomes 1.2345.
    case kvtCurrency: return TkvSqlValue::Float(static_cast<double>(LoadValue<std::int64_t>(v)) / 10000.0);
    case kvtStDate: {
      const std::int32_t d = LoadValue<std::int32_t>(v);
      // The "none" marker is a legitimate value and becomes null, so it must be tested before the
      // validity check, which raises. Times are handled the same way.
      if (d == kStDateNone) return TkvSqlValue::Null();
      if (!IsValidStDate(d)) RaiseSqlCode(result::InvalidParameter);
      return TkvSqlValue::Date(d);
    }
    case kvtStTime: {
      const std::int32_t t = LoadValue<std::int32_t>(v);
      if (t == kStTimeNone) return TkvSqlValue::Null();
      if (!IsValidStTime(t)) RaiseSqlCode(result::InvalidParameter);
      return TkvSqlValue::Time(t);
    }
    case kvtDateTime: {
      const double d = LoadValue<double>(v);
      // Infinities and NaN are refused here, before any date arithmetic can see them.
      if (!std::isfinite(d)) RaiseSqlCode(result::InvalidParameter);
      return TkvSqlValue::Timestamp(d);
    }
    case kvtShortString:
    case kvtShortAnsiStr:
      // The first byte is the length and the text follows it: 3, 'a', 'b', 'c' gives "abc". The
      // cast to an unsigned byte keeps lengths above 127 from turning negative.
      return TkvSqlValue::Text(std::string(reinterpret_cast<const char*>(v + 1), static_cast<std::uint8_t>(v[0])));
    case kvtNullString:
    // The value's size includes the terminator, which is left out of the text, so the value must
    // hold at least that one byte.
    case kvtNullAnsiStr: return TkvSqlValue::Text(std::string(reinterpret_cast<const char*>(v), p.value.size() - 1));
    case kvtWideString: {
      // Bytes are halved into UTF-16 units and the terminating unit is dropped: 8 bytes give 3
      // units. The value must contain the terminator, or the subtraction would wrap.
      std::u16string wide(p.value.size() / 2 - 1, u'\0');
      std::memcpy(wide.data(), v, wide.size() * 2);
      std::string out;
      os::Utf16ToCp1252(wide, out);
      return TkvSqlValue::Text(out);
    }
    default: RaiseSqlError(kSqlTextUnsupportedParameter, {static_cast<std::int64_t>(p.fieldType)});
  }
}

}  // namespace

TkvSqlPreparedStatement::TkvSqlPreparedStatement(std::uint32_t id, TkvBaseServerEngine& engine, TkvSqlHost& host,
                                                 std::uint32_t clientId, std::uint32_t databaseId,
                                                 std::int32_t timeoutMs)
    : id_(id),
      engine_(engine),
      host_(host),
      clientId_(clientId),
      databaseId_(databaseId),
      timeoutMs_(timeoutMs) {
  // Has the parser produce its listing on an error; Prepare sends that listing to the client when
  // the text does not parse.
  parser_.genListWhen = glOnError;
}

// Zero unless the last Prepare succeeded, so a tree left by a failed one is not consulted.
std::size_t TkvSqlPreparedStatement::ParameterCount() const {
  return prepared_ && parser_.Statement() != nullptr ? static_cast<std::size_t>(parser_.Statement()->paramCount) : 0;
}

// Clears the reply first, so that a partly written answer never precedes the error text. It hands
// the code back so that callers can return its result directly.
std::int32_t TkvSqlPreparedStatement::Fail(std::vector<std::byte>& reply, std::int32_t code,
                                           const std::string& text) const {
  reply.clear();
  PutText(reply, text);
  return code;
}

std::int32_t TkvSqlPreparedStatement::Prepare(std::string_view text, std::vector<std::byte>& reply, bool direct) {
  try {
    // The old state is given up before parsing starts: after a failed Prepare the statement cannot
    // be executed, not even with its former text.
    prepared_ = false;
    parametersSet_ = false;
    layouts_.Clear();
    parameters_.clear();
    std::string trace;
    const bool tracing = host_.SqlTraceOn();
    TkvSqlDatabaseInfo info;
    if (tracing) host_.DescribeDatabase(TkvCaller::Internal(clientId_), databaseId_, info);
    // The parser calls this with the statement it built, so the tree is rewritten as part of
    // Parse. The callback refers to locals of this call and is removed once Parse returns.
    parser_.reducer = [&](TkvSqlStatement& statement) {
      TkvSqlReducer reducer(tracing ? &trace : nullptr, TraceTimeText(info.localNow));
      reducer.Reduce(statement);
    };
    const bool parsed = parser_.Parse(text);
    parser_.reducer = nullptr;
    // Written before the outcome is looked at, so whatever was traced is kept even when the parse
    // fails.
    if (!trace.empty()) host_.WriteSqlTrace(trace);
    if (!parsed) {
      // The listing says where the text went wrong; the error's own text
      // ("SQL syntax error") is what the result code stands for.
      (void)direct;
      return Fail(reply, result::UnknownErrorCode, parser_.Listing());
    }
    prepared_ = true;
    // Makes the next Execute count the tables of the new tree.
    tables_ = -1;
    reply.clear();
    return result::Success;
  } catch (...) {
    const TkvSqlFailure failure = CurrentSqlFailure();
    return Fail(reply, failure.code, failure.text);
  }
}

std::int32_t TkvSqlPreparedStatement::SetParams(std::uint16_t count, std::span<const std::byte> block,
                                                std::vector<std::byte>& reply) {
  try {
    reply.clear();
    if (!prepared_) RaiseSqlError(kSqlTextEmpty);
    const std::size_t expected = ParameterCount();
    if (expected == 0) RaiseSqlError(kSqlTextNotParameterized);
    std::vector<TkvSqlParameter> read;
    std::string error;
    if (!ReadSqlParameterBlock(count, block, static_cast<std::uint16_t>(expected), read, error)) {
      return Fail(reply, result::InvalidParameter, error);
    }
    // All values are converted into a local list and moved in together. If the third of three
    // raises, the earlier binding stays whole and usable.
    std::vector<TkvSqlValue> values;
    for (const TkvSqlParameter& p : read) values.push_back(ParameterValue(p));
    parameters_ = std::move(values);
    parametersSet_ = true;
    return result::Success;
  } catch (...) {
    const TkvSqlFailure failure = CurrentSqlFailure();
    return Fail(reply, failure.code, failure.text);
  }
}

// The open mode is accepted but has no effect. Bound parameters survive the call, so a repeated
// Execute uses the same values until SetParams or Prepare replaces them.
std::int32_t TkvSqlPreparedStatement::Execute(std::uint8_t, std::vector<std::byte>& reply, bool direct) {
  reply.clear();
  plan_.clear();
  try {
    if (!prepared_ || parser_.Statement() == nullptr) RaiseSqlError(kSqlTextEmpty);
    if (ParameterCount() > 0 && !parametersSet_) RaiseSqlError(kSqlTextNoParameters);
  } catch (...) {
    const TkvSqlFailure failure = CurrentSqlFailure();
    return Fail(reply, failure.code, failure.text);
  }
  // The statement's own time-out bounds the whole run (the engine's 5000 ms
  // when it has none); a direct execution keeps the request's.
  std::int32_t timeout = timeoutMs_ != 0 ? timeoutMs_ : kDefaultTimeoutMs;
  // Passes on the time-out of the deadline already set for the running request, or 0 when there is
  // none.
  if (direct) timeout = TkvOperationDeadline::IsSet() ? TkvOperationDeadline::TimeoutMs() : 0;
  // The callback can return only a code, so its error text travels through this variable. It stays
  // empty when the host itself fails, which is how the two cases are told apart below.
  std::string failureText;
  const TkvCaller caller = TkvCaller::Client(clientId_);
  const std::int32_t code = host_.RunInDatabase(caller, databaseId_, timeout, [&]() -> std::int32_t {
    try {
      TkvSqlDatabaseInfo info;
      CheckSqlCode(host_.DescribeDatabase(caller, databaseId_, info));
      TkvSqlExecution execution;
      execution.parameters = parameters_;
      execution.userId = info.userId;
      // CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP hold one instant
      // for the whole execution.
      const double now = info.localNow + kDateTimeDelta;
      execution.currentTimestamp = now;
      const double day = std::floor(now);
      execution.currentDate = static_cast<std::int64_t>(day) + kDateTimeEpoch - kStDateEpoch;
      // Seconds since midnight: a day fraction of 0.75 gives 64800. The small addend keeps a whole
      // second that came out as 21600.9999999 from being floored to 21600, and the remainder keeps
      // the result below 86400 at the very end of a day.
      execution.currentTime = static_cast<std::int64_t>(std::floor((now - day) * 86400.0 + 1e-6)) % 86400;
      TKVSqlDatabaseProxy database(engine_, host_, clientId_, databaseId_, info, &layouts_);
      TkvSqlOutcome outcome;
      try {
        TkvSqlExecutor executor(database, execution);
        // Counted at the first execution of a parse, not at every prepare.
        if (tables_ < 0) tables_ = TkvSqlExecutor::TableCount(*parser_.Statement());
        outcome = executor.Execute(*parser_.Statement(), tables_);
      } catch (...) {
        // The plan is kept on failure too, so Plan() shows how far the joiners got before the
        // error.
        plan_ = std::move(execution.plan);
        throw;
      }
      plan_ = std::move(execution.plan);
      TkvRecordWriter writer(reply);
      if (outcome.result) {
        // The dictionary is taken while the proxy still owns the cursor. After Release the proxy
        // no longer closes it, and the cursor stays open for the client under the number written
        // next.
        const std::vector<std::byte> dictionary = SaveDictionary(outcome.result->Layout());
        const std::uint32_t cursor = outcome.result->Release();
        writer.UInt32(cursor);
        writer.Bytes(dictionary);
        if (direct || info.clientVersion >= kLiveFlagVersion) {
          // Results are copies: a live result is never granted.
          writer.UInt8(0);
          writer.UInt32(outcome.recordCount);
        } else {
          writer.UInt32(0);
        }
      } else {
        // A zero in the cursor's place marks a statement without a result set; the two counts
        // follow.
        writer.UInt32(0);
        writer.UInt32(outcome.affected);
        writer.UInt32(outcome.recordCount);
      }
      return result::Success;
    } catch (...) {
      const TkvSqlFailure failure = CurrentSqlFailure();
      failureText = failure.text;
      return failure.code;
    }
  });
  if (code != result::Success) {
    // Without a text from the callback, the code's standard text is used. Fail also discards
    // anything the callback had already written to the reply.
    if (failureText.empty()) failureText = GetResultText(code);
    return Fail(reply, code, failureText);
  }
  return result::Success;
}

}  // namespace tabulon
