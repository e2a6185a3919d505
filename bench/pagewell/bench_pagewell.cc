// The contacts listing beside its peer, measured in one run.
//
//   build/bin/bench_pagewell [contacts] [rounds]        (default 100000 contacts, 200 rounds)
//
// Starts a private PostgreSQL 15 + PgBouncer through scripts/postgres.sh (set
// TARVELLE_SOURCE_DIR to the repository), fills one space with the contacts (names in
// Chinese, Latin letters and a few emoji, over three devices), then reads pages of 50
// contacts through the listing of the app (count and page ordered by the GBK bytes of
// the names, each row turned into a contact), beside the same work ordered by id (the
// primary key), the peer. Prints the median and 90th-percentile time of a page at the
// start, in the middle and near the end of the list, with the ratio to the peer; the
// goal is a page by name within 5 times of the page by id.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apps/pagewell/records.h"
#include "apps/pagewell/store.h"
#include "common/db/db.h"
#include "common/db/testing/pg_env.h"

using namespace tvl;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kSchema[] = "tarve_bench_main";
constexpr int64_t kPageSize = 50;

// Median and 90th percentile of `rounds` runs of fn, in milliseconds.
std::pair<double, double> Time(int rounds, const std::function<bool()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!fn()) {
      std::fprintf(stderr, "  (a round failed)\n");
      return {0, 0};
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

// The peer: the listing's work, the page ordered by id.
Result<pagewell::Page> PageById(db::Handle& h, int64_t page) {
  const auto& t = pagewell::PagewellStruct::Def();
  auto total = db::Count(h, t, "WHERE \"type\" = ?", {std::string(pagewell::kTypeDevice)});
  if (!total) return Err(total.error());
  auto rows = db::Find(h, t, "WHERE \"type\" = ? ORDER BY id LIMIT ? OFFSET ?",
                       {std::string(pagewell::kTypeDevice), kPageSize, (page - 1) * kPageSize});
  if (!rows) return Err(rows.error());
  return pagewell::Page{*total, pagewell::ConvertToDTO(*rows)};
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t contacts = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  auto* pg = db::testing::SharedPg();
  if (pg == nullptr) {
    std::fprintf(stderr, "postgres: %s\n", db::testing::SharedPgError().c_str());
    return 1;
  }
  auto pool = db::PgPool::Open({.conninfo = pg->BouncerConninfo()});
  if (!pool) {
    std::fprintf(stderr, "pool: %s\n", pool.error().msg.c_str());
    return 1;
  }
  auto& p = **pool;
  (void)p.Exec(std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE");
  (void)p.Exec(std::string("CREATE SCHEMA ") + kSchema);
  auto t0 = Clock::now();
  Status st = p.Tx(kSchema, [&](db::Handle& h) -> Status {
    if (auto m = pagewell::MigrateSchema(h); !m) return m;
    // Two CJK characters for most names, a Latin name every 10th, an emoji name (outside
    // GBK) every 97th.
    auto r = h.Exec(
        "INSERT INTO faas_pagewell (created_at, updated_at, contact_id, is_starred, photo, \"type\", device_id, "
        "device_name, display_name, structure_name, accounts, phones, emails, addresses, organizations, websites, "
        "social_medias, events, notes, \"groups\") "
        "SELECT 1, 1, 'c' || i, false, '', 'device', 'dev' || (i % 3), 'phone', "
        "CASE WHEN i % 97 = 0 THEN chr(128512 + i % 50) || ' ' || i WHEN i % 10 = 0 THEN 'user ' || i "
        "ELSE chr(19968 + ((i::bigint * 7919) % 20902)::int) || chr(19968 + ((i::bigint * 104729) % 20902)::int) END, "
        "'{\"first\":\"\"}', 'null', '[{\"number\":\"' || i || '\"}]', 'null', 'null', 'null', 'null', 'null', "
        "'null', 'null', 'null' FROM generate_series(1, ?) AS i",
        {contacts});
    if (!r) return Err(r.error());
    auto a = h.Exec("ANALYZE faas_pagewell");
    return a ? Ok() : Err(a.error());
  });
  if (!st) {
    std::fprintf(stderr, "fill: %s\n", st.error().msg.c_str());
    return 1;
  }
  std::printf("pagewell listing: %lld contacts filled in %.1f s; %d rounds per case, pages of %lld\n",
              static_cast<long long>(contacts), std::chrono::duration<double>(Clock::now() - t0).count(), rounds,
              static_cast<long long>(kPageSize));
  const int64_t last = std::max<int64_t>(1, contacts / kPageSize);
  for (int64_t page : {int64_t{1}, last / 2, last}) {
    auto by_name = Time(rounds, [&] {
      return p.Tx(kSchema, [&](db::Handle& h) -> Status {
               auto r = pagewell::PageGetPageWell(h, pagewell::kTypeDevice, "", {page, kPageSize});
               return r && r->list ? Ok() : Err("empty page");
             }).has_value();
    });
    auto by_id = Time(rounds, [&] {
      return p.Tx(kSchema, [&](db::Handle& h) -> Status {
               auto r = PageById(h, page);
               return r && r->list && !r->list->empty() ? Ok() : Err("empty page");
             }).has_value();
    });
    std::printf("  page %6lld   by name (ours) median %7.2f ms p90 %7.2f ms   by id (peer) median %7.2f ms p90 %7.2f ms"
                "   ratio %.2f (goal <= 5)\n",
                static_cast<long long>(page), by_name.first, by_name.second, by_id.first, by_id.second,
                by_id.first > 0 ? by_name.first / by_id.first : 0);
  }
  (void)p.Exec(std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE");
  return 0;
}
