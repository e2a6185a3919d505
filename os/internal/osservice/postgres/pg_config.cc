/*
 * Produces the settings, memory tuning and configuration texts for a PostgreSQL cluster with
 * PgBouncer in front of it. PgSettings carries the versions, ports and paths, and the text
 * builders only format them. Clients connect to PgBouncer's port, and PgBouncer connects to the
 * server's port. The same password has to feed both the connection string and the userlist, or the
 * login fails; it comes from a file that is created at first use.
 */
#include "os/internal/osservice/postgres/pg_config.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

namespace tvl::osservice {

namespace fs = std::filesystem;

PgSettings PgSettings::FromEnv() {
  PgSettings s;
  // A non-empty variable wins and is taken as it stands, without checking that this version is
  // installed.
  if (const char* v = std::getenv("TVL_PG_MAJOR"); v && *v) {
    s.major = v;
  } else {
    int best = 0;
    std::error_code ec;
    // With the error code, a missing directory gives an empty loop instead of an exception, and
    // the default version stays.
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
      int n = std::atoi(e.path().filename().c_str());
      // Versions are compared as numbers, so 10 beats 9. Names that are not numbers give 0 and
      // drop out, and a directory counts only if it holds the server program, not just leftovers
      // or client tools.
      if (n > best && fs::exists(e.path() / "bin" / "postgres")) best = n;
    }
    if (best > 0) s.major = std::to_string(best);
  }
  // Unset, non-numeric, zero and negative values all keep the default port.
  if (const char* v = std::getenv("PG_PORT"); v && std::atoi(v) > 0) s.pg_port = std::atoi(v);
  if (const char* v = std::getenv("PGBOUNCER_PORT"); v && std::atoi(v) > 0) s.pgbouncer_port = std::atoi(v);
  if (const char* v = std::getenv("PGBOUNCER_LISTEN"); v && *v) s.pgbouncer_listen = v;
  return s;
}

// Works in whole GB, rounded down. With 64 GB and 4 reserved: the tier gives 2048 MB shared
// buffers, 32 MB work memory and 8 GB maintenance memory; ArcMaxGB is 64 / 4 = 16; the rest is 64
// - 16 - 2 - 4 = 42, a quarter of it 10 after truncation; EffectiveCacheGB is 16 + 2 + 10 = 28 and
// WALBuffersMB is 2048 / 32 = 64.
PGConfig CalculatePostgresqlConfig(uint64_t total_bytes, int64_t reserve_gb) {
  const int64_t m = static_cast<int64_t>(total_bytes >> 30);
  PGConfig c;
  // The values follow the field order of PGConfig; the zeros are the ARC, effective cache and WAL
  // fields, which are computed below.
  if (m <= 4) c = {0, 128, 2, 0, 1, 0};
  else if (m <= 8) c = {0, 256, 4, 0, 1, 0};
  else if (m <= 16) c = {0, 512, 8, 0, 2, 0};
  else if (m <= 32) c = {0, 1024, 16, 0, 4, 0};
  else if (m <= 64) c = {0, 2048, 32, 0, 8, 0};
  else c = {0, 4096, 64, 0, 16, 0};
  c.ArcMaxGB = std::max<int64_t>(1, m / 4);
  // Integer division: shared buffers below 1024 MB, the tiers up to 16 GB, count as 0 here.
  const int64_t shared_gb = c.SharedBuffersMB / 1024;
  // Stops at 0, so a reserve larger than the memory cannot push the cache estimate below ARC plus
  // shared buffers.
  const int64_t rest = std::max<int64_t>(0, m - c.ArcMaxGB - shared_gb - reserve_gb);
  c.EffectiveCacheGB = c.ArcMaxGB + shared_gb + static_cast<int64_t>(0.25 * static_cast<double>(rest));
  // The bounds matter at both ends: 128 MB would give 4 and is raised to 16, 4096 MB would give
  // 128 and is cut to 64.
  c.WALBuffersMB = std::clamp<int64_t>(c.SharedBuffersMB / 32, 16, 64);
  return c;
}

std::string ServerConfScript(const PgSettings& s) {
  struct Item {
    const char* name;
    std::string value;
  };
  struct Group {
    const char* comment;
    std::vector<Item> items;
  };
  const std::vector<Group> groups = {
      {"# Network Related Configuration", {{"max_connections", "100"}}},
      {"# Checkpoint Related Configuration",
       {{"min_wal_size", "1GB"}, {"max_wal_size", "4GB"}, {"checkpoint_completion_target", "0.9"}}},
      {"# Storage Configuration", {{"random_page_cost", "4.0"}, {"effective_io_concurrency", "2"}}},
      {"# Worker Processes Configuration",
       {{"max_worker_processes", "8"}, {"max_parallel_workers_per_gather", "2"}, {"max_parallel_workers", "2"}}},
      {"# Archiving Configuration",
       {{"synchronous_commit", "off"},
        {"wal_writer_delay", "50ms"},
        {"wal_writer_flush_after", "8MB"},
        {"commit_delay", "20000"},
        {"commit_siblings", "5"},
        {"checkpoint_timeout", "30min"},
        {"archive_mode", "on"},
        {"archive_command", "cp %p " + s.wal_archive + "/%f"},
        {"archive_cleanup_command", "find " + s.wal_archive + " -type f -mtime +0 -exec rm {} \\;"}}},
      {"# ZFS Configuration",
       {{"full_page_writes", "off"}, {"wal_init_zero", "off"}, {"wal_recycle", "off"}, {"huge_pages", "off"}}},
  };
  std::string out = "#!/bin/bash\n";
  for (const auto& g : groups) {
    out += g.comment;
    out += '\n';
    for (const auto& it : g.items) {
      // Single quotes inside a value (none today) would need the shell's '\'' form.
      std::string v;
      for (char ch : it.value) v += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      // The value is passed as an argument and not as part of the format, so the {} of the find
      // command reaches the script unchanged.
      out += fmt::format("pg_conftool {} {} set {} '{}'\n", s.major, s.cluster, it.name, v);
    }
  }
  return out;
}

// Transaction pooling hands a server connection to another client after each transaction, so
// clients must not rely on session state such as SET or session-level advisory locks.
std::string PgBouncerIniText(const PgSettings& s) {
  // max_prepared_statements is left out: PgBouncer 1.18 does not know it.
  return fmt::format(
      "\n[databases]\n"
      "postgres = host=localhost port={} dbname=postgres\n"
      "\n[pgbouncer]\n"
      "listen_addr = {}\n"
      "listen_port = {}\n"
      "auth_type = md5\n"
      "auth_file = {}\n"
      "pool_mode = transaction\n"
      "max_client_conn = 500\n"
      "default_pool_size = 80\n"
      "min_pool_size = 5\n"
      "reserve_pool_size = 5\n"
      "reserve_pool_timeout = 5\n"
      "server_login_retry = 1\n"
      "log_connections = 0\n"
      "log_disconnections = 0\n",
      s.pg_port, s.pgbouncer_listen, s.pgbouncer_port, s.PgBouncerUserlist());
}

// The user name acts as the salt and must match the quoted name in the line. The 16 digest bytes
// become 32 lower-case hex digits after the "md5" prefix.
std::string PgBouncerUserlistText(const std::string& password) {
  std::string in = password + "postgres";
  // PgBouncer's userlist form: "md5" and the MD5 of password and user name.
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), d, &len, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", d[i]);
  return fmt::format("\"postgres\" \"md5{}\"", hex);
}

namespace {
// Quotes one value for libpq: a'b\c becomes 'a\'b\\c'. The outer quotes also keep spaces and an
// empty value intact.
std::string QuoteConninfo(const std::string& v) {
  std::string out = "'";
  for (char ch : v) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}
}  // namespace

std::string PgConninfo(const PgSettings& s, const std::string& password) {
  // client_encoding is a libpq keyword; PgBouncer refuses an "options" startup value.
  return fmt::format("host=127.0.0.1 user=postgres password={} dbname=postgres port={} sslmode=disable "
                     "client_encoding=UTF8",
                     QuoteConninfo(password), s.pgbouncer_port);
}

Result<std::string> LoadPgPassword(const PgSettings& s) {
  const std::string path = sutils::RootPath(s.password_file);
  if (auto text = sutils::ReadFile(path); text) {
    // Surrounding white space is dropped, so a line end in the file does not become part of the
    // password. A blank file counts as having none.
    std::string pw(sutils::TrimSpace(*text));
    if (!pw.empty()) return pw;
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string pw;
  // Each round draws 16 bytes and skips those from 248 up, so one round may fall short of 10
  // characters and the loop draws again.
  while (pw.size() < 10) {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return Err("generate database password: no randomness");
    for (unsigned char x : b) {
      if (x < 248 && pw.size() < 10) pw += kAlphabet[x % 62];  // 248 = 4 * 62: no bias
    }
  }
  if (auto st = sutils::MkdirAll(fs::path(path).parent_path().string(), 0700); !st) return Err(st.error());
  // The password is returned only once it is stored; otherwise the next start would generate a
  // different one that no longer matches.
  if (auto st = sutils::WriteFileAtomic(path, pw, 0600); !st) return Err(st.error());
  return pw;
}

}  // namespace tvl::osservice
