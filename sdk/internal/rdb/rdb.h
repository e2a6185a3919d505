// The app's database work in a space: one transaction bound to the space's schema, and
// the statement logger of the app's pool.
//
//   auto st = rdb::Exec(pool, ugn, [&](tvl::db::Handle& h) -> tvl::Status {
//     auto n = h.Exec("INSERT INTO faas_notes (id, text) VALUES (?, ?)", {id, text});
//     return n ? tvl::Ok() : tvl::Err(n.error());
//   });
//
// A transaction's first statement is set_config('search_path', ?, true) with the
// space's schema (quoted) and "public" as a bound value: the path ends with the
// transaction, so a pooled connection carries no space afterwards. The space must pass
// the system's one name validator and its schema must exist (the OS service makes it),
// so an app's tables never land in "public", where every space would share them.
//
// Every statement goes through the SQL logger (NewLogger): only failed statements are
// written, to standard output, without their bound values. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "common/db/handle.h"
#include "common/db/pg.h"
#include "common/tvlerrors/error.h"
#include "sdk/dto/dto.h"

namespace tvl::sdk::rdb {

inline constexpr std::string_view kErrUgnEmpty = "ugn is empty";
inline constexpr std::string_view kErrNoDatabase = "app has no database";

using Fn = std::function<Status(db::Handle&)>;

// The statement logger: failed statements (not "record not found") as
//   "\r\n<yyyy/mm/dd hh:mm:ss> <file>:<line> <error>\n[<ms>ms] [rows:<n|->] <sql>"
// on standard output (or the sink a test sets). Slow statements (1 s and more) are
// not written at this level.
class SqlLogger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Called after each statement; `err` is null on success.
  void Trace(std::chrono::steady_clock::time_point begin, std::string_view sql, int64_t rows, const Error* err,
             const std::source_location& at) const;
  // Where lines go from now on (empty: standard output).
  void SetSink(Sink sink);

 private:
  mutable std::mutex mu_;
  Sink sink_;
};

// The process's SQL logger.
SqlLogger& NewLogger();

// A handle whose statements pass through the SQL logger with the caller's position.
class TracedHandle : public db::Handle {
 public:
  TracedHandle(db::Handle& inner, const SqlLogger& log, std::source_location at)
      : inner_(inner), log_(log), at_(at) {}
  db::Dialect dialect() const override { return inner_.dialect(); }
  Result<db::Rows> Query(std::string_view sql, const db::Params& params = {}) override;
  Result<int64_t> Exec(std::string_view sql, const db::Params& params = {}) override;

 private:
  db::Handle& inner_;
  const SqlLogger& log_;
  std::source_location at_;
};

// The space's schema, "tarve_<owner>_<namespace>", once the triple passes the
// validator (an empty group name is first filled with the user name in `ugn`).
Result<std::string> SchemaOf(dto::UserGroupNamespace& ugn);

// Runs fn in one transaction of `pool` bound to the space's schema. Refuses, before
// any database work: an empty user name ("ugn is empty"), a triple the validator
// refuses, no pool ("app has no database"). A schema that does not exist is refused
// inside the transaction. fn's error (or exception) rolls back and is returned (the
// exception travels on); otherwise the commit's result, where a COMMIT that the
// server answers with ROLLBACK (an earlier statement failed) is an error.
Status Exec(db::PgPool* pool, dto::UserGroupNamespace& ugn, const Fn& fn,
            std::source_location at = std::source_location::current());

}  // namespace tvl::sdk::rdb
