/*
 * Compares a list of migrations with the ids stored in a table and runs what is missing. Migrate
 * checks the list before it touches the database, opens a savepoint if asked, and leaves the work
 * to Run. Run creates the table, can refuse unknown ids, and then either calls the initialiser on
 * a fresh schema or walks the list in order. An id is written after the function it follows has
 * succeeded, so without a rollback a later run resumes at the step that failed.
 */
#include "schemarun/schemarun.h"

#include <set>

#include <fmt/format.h>

namespace tvl::schemarun {

using db::QuoteIdent;

Error ReservedIDError(const std::string& id) { return Error(fmt::format("{}\"{}\"", kErrReservedID, id)); }
Error DuplicatedIDError(const std::string& id) { return Error(fmt::format("{}\"{}\"", kErrDuplicatedID, id)); }

SchemaMigrator::SchemaMigrator(db::Handle& db, Options options, std::vector<Migration> migrations, MigrateFunc init)
    : db_(db), opts_(std::move(options)), migrations_(std::move(migrations)), init_(std::move(init)) {}

Status SchemaMigrator::Migrate() {
  // An initialiser alone is enough to run; only having neither is an error.
  if (!init_ && migrations_.empty()) return Err(std::string(kErrNoMigration));
  std::set<std::string> seen;
  // A listed id equal to the initialiser's mark would make IsNewSchema take the schema as already
  // built. This pass covers the whole list first, so it wins over a duplicate.
  for (auto& m : migrations_) {
    if (m.ID == kSchemaInitID) return Err(ReservedIDError(m.ID));
  }
  for (auto& m : migrations_) {
    // insert reports false on the first repeat: for a, b, b, a the error names b.
    if (!seen.insert(m.ID).second) return Err(DuplicatedIDError(m.ID));
  }
  if (!opts_.UseTransaction) return Run();
  // The handle may already be a transaction (the space's Exec): a savepoint gives the
  // run its own all-or-nothing scope either way.
  if (auto r = db_.Exec("SAVEPOINT schemarun"); !r) return Err(r.error());
  auto st = Run();
  if (!st) {
    (void)db_.Exec("ROLLBACK TO SAVEPOINT schemarun");
    return st;
  }
  if (auto r = db_.Exec("RELEASE SAVEPOINT schemarun"); !r) return Err(r.error());
  return Ok();
}

Status SchemaMigrator::CreateTable() {
  auto r = db_.Exec(fmt::format("CREATE TABLE IF NOT EXISTS {} ({} VARCHAR({}) PRIMARY KEY)", QuoteIdent(opts_.TableName),
                                QuoteIdent(opts_.IDColumnName), opts_.IDColumnSize));
  if (!r) return Err(r.error());
  return Ok();
}

// The id is the primary key, so the count is 0 or 1. Table and column names cannot be bound as
// parameters and are quoted; the id is bound.
Result<bool> SchemaMigrator::HasID(std::string_view id) {
  auto rows = db_.Query(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?", QuoteIdent(opts_.TableName),
                                    QuoteIdent(opts_.IDColumnName)),
                        {std::string(id)});
  if (!rows) return Err(rows.error());
  return rows->Int(0, 0) > 0;
}

Status SchemaMigrator::InsertID(std::string_view id) {
  auto r = db_.Exec(fmt::format("INSERT INTO {} ({}) VALUES (?)", QuoteIdent(opts_.TableName),
                                QuoteIdent(opts_.IDColumnName)),
                    {std::string(id)});
  if (!r) return Err(r.error());
  return Ok();
}

// New means that the table has no row at all. A table holding just v1 is not new, although the
// initialiser's mark is absent. CreateTable must have run before.
Result<bool> SchemaMigrator::IsNewSchema() {
  auto init = HasID(kSchemaInitID);
  if (!init) return Err(init.error());
  if (*init) return false;
  auto rows = db_.Query(fmt::format("SELECT COUNT(*) FROM {}", QuoteIdent(opts_.TableName)));
  if (!rows) return Err(rows.error());
  return rows->Int(0, 0) == 0;
}

Status SchemaMigrator::Run() {
  std::string target = migrations_.empty() ? std::string() : migrations_.back().ID;
  if (auto st = CreateTable(); !st) return st;
  if (opts_.ValidateUnknownMigrations) {
    auto rows = db_.Query(fmt::format("SELECT {} FROM {}", QuoteIdent(opts_.IDColumnName), QuoteIdent(opts_.TableName)));
    if (!rows) return Err(rows.error());
    std::set<std::string> known;
    for (auto& m : migrations_) known.insert(m.ID);
    for (int r = 0; r < rows->Size(); ++r) {
      std::string id = rows->Text(r, 0);
      // The initialiser's mark is never in the list, so it is exempt.
      if (id != kSchemaInitID && !known.contains(id)) return Err(std::string(kErrUnknownMigration));
    }
  }
  if (init_) {
    auto fresh = IsNewSchema();
    if (!fresh) return Err(fresh.error());
    if (*fresh) {
      if (auto st = init_(db_, opts_.Pools); !st) return st;
      if (auto st = InsertID(kSchemaInitID); !st) return st;
      // The initialiser stands for the whole list, so the ids are recorded without running their
      // functions: v1 and v2 leave SCHEMA_INIT, v1, v2.
      for (auto& m : migrations_) {
        if (auto st = InsertID(m.ID); !st) return st;
      }
      return Ok();
    }
  }
  for (auto& m : migrations_) {
    // Checked when its turn comes, after earlier entries have been applied.
    if (m.ID.empty()) return Err(std::string(kErrMissingID));
    auto has = HasID(m.ID);
    if (!has) return Err(has.error());
    if (!*has) {
      // An entry without a function is simply recorded as done.
      if (m.Migrate) {
        if (auto st = m.Migrate(db_, opts_.Pools); !st) return st;
      }
      if (auto st = InsertID(m.ID); !st) return st;
    }
    if (m.ID == target) break;
  }
  return Ok();
}

}  // namespace tvl::schemarun
