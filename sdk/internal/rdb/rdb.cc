/*
 * Runs a caller's statements in one transaction whose search path starts at a single space's
 * schema. Exec checks the space and the pool, opens the transaction and hands the callback a
 * TracedHandle in place of the raw handle. That wrapper times each statement, forwards it
 * unchanged and reports the outcome to the one process-wide SqlLogger, which drops successes and
 * writes failures under its mutex.
 */
#include "sdk/internal/rdb/rdb.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "common/osentity/owner_triple.h"

namespace tvl::sdk::rdb {
namespace {

constexpr std::string_view kRecordNotFound = "record not found";

std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DateTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

void SqlLogger::Trace(std::chrono::steady_clock::time_point begin, std::string_view sql, int64_t rows,
                      const Error* err, const std::source_location& at) const {
  if (err == nullptr || err->msg == kRecordNotFound) return;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  const std::string rows_text = rows < 0 ? "-" : std::to_string(rows);
  std::string line = fmt::format("\r\n{} {}:{} {}\n[{:.3f}ms] [rows:{}] {}\n", DateTime(), BaseName(at.file_name()),
                                 at.line(), err->Text(), ms, rows_text, db::PgPlaceholders(sql));
  // The sink runs with this mutex held, so it must not call SetSink or run a failing traced
  // statement, which would lock it again.
  std::lock_guard lk(mu_);
  if (sink_) {
    sink_(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void SqlLogger::SetSink(Sink sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

// Allocated and never freed, so statements that run during static destruction still find a live
// logger.
SqlLogger& NewLogger() {
  static SqlLogger* logger = new SqlLogger();  // used until the process ends
  return *logger;
}

Result<db::Rows> TracedHandle::Query(std::string_view sql, const db::Params& params) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = inner_.Query(sql, params);
  log_.Trace(t0, sql, r ? r->Size() : -1, r ? nullptr : &r.error(), at_);
  return r;
}

Result<int64_t> TracedHandle::Exec(std::string_view sql, const db::Params& params) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = inner_.Exec(sql, params);
  log_.Trace(t0, sql, r ? *r : -1, r ? nullptr : &r.error(), at_);
  return r;
}

Result<std::string> SchemaOf(dto::UserGroupNamespace& ugn) {
  // This changes the caller's object, even if validation then fails: user alice with an empty
  // group becomes alice/alice.
  if (ugn.GroupName.empty()) ugn.GroupName = ugn.Username;
  osentity::UserGroupNamespace o{ugn.Username, ugn.GroupName, ugn.Namespace};
  if (auto st = osentity::ValidateUserGroupNamespace(o); !st) return Err(st.error());
  return ugn.SchemaName();
}

Status Exec(db::PgPool* pool, dto::UserGroupNamespace& ugn, const Fn& fn, std::source_location at) {
  if (ugn.Username.empty()) return Err(std::string(kErrUgnEmpty));
  auto schema = SchemaOf(ugn);
  if (!schema) return Err(schema.error());
  // Checked after the names, so a bad space is reported as such even when the app has no database.
  if (pool == nullptr) return Err(std::string(kErrNoDatabase));
  const SqlLogger& log = NewLogger();
  return pool->Tx("", [&](db::Handle& h) -> Status {
    TracedHandle traced(h, log, at);
    // The schema travels quoted inside a bound value; the check runs in the same
    // statement, so a missing schema never lets the path fall through to "public".
    const std::string quoted = db::QuoteIdent(*schema);
    // Column 1 tells whether the schema exists. to_regnamespace parses its argument as an
    // identifier, so the quotes also keep upper-case letters from being folded.
    auto r = traced.Query("SELECT set_config('search_path', ?, true), to_regnamespace(?) IS NOT NULL",
                          {quoted + ", public", quoted});
    if (!r) return Err(r.error());
    if (r->Empty() || !r->Bool(0, 1)) return Err(fmt::format("schema \"{}\" does not exist", *schema));
    return fn(traced);
  });
}

}  // namespace tvl::sdk::rdb
