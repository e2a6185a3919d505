/*
 * Checks what a record's column table is turned into: index names, CREATE statements and JSON in
 * both directions, plus the quoting of identifiers and placeholders. Rec is the shared sample
 * behind the index, statement and JSON tests, while Pair and a hand-filled definition cover index
 * priorities and long names. The tests compare strings and JSON values and run no SQL.
 */
#include <gtest/gtest.h>

#include "common/db/db.h"

namespace tvl::db {
namespace {

struct Rec : Model, osentity::UserGroupNamespaceOrmExtend {
  std::string Code;
  int16_t Kind = 1;
  std::optional<int16_t> Prio;
  std::optional<nlohmann::json> Extra;
  bool Flag = false;
  // The function-local static builds the table on the first call and hands out the same object
  // afterwards, so tests may hold references into it.
  static const Table<Rec>& Def() {
    static const Table<Rec> t = Table<Rec>("tarve_rec")
        .WithModel()
        .Col("code", &Rec::Code, Varchar(50).NotNull().Unique().Comment("代码").Json("code"))
        .Col("kind", &Rec::Kind, SmallInt().NotNull().Default("1").InIndex("kind_code").Json("kind"))
        .Col("prio", &Rec::Prio, SmallInt().Json("prio"))
        .Col("extra", &Rec::Extra, Jsonb().Json("extra"))
        .Col("flag", &Rec::Flag, Bool().NotNull().Default("false").InIndex("kind_code").JsonOmitEmpty("flag"))
        .WithOwner();
    return t;
  }
};

TEST(TableDef, IndexesKeepDeclaredColumnOrderAndPhysicalNames) {
  const TableDef& d = Rec::Def().Def();
  std::map<std::string, std::pair<std::vector<std::string>, bool>> got;
  // Keyed by physical name, so the checks don't depend on the order of the indexes. A missing
  // index shows up below as an empty entry that fails its comparison.
  for (auto& i : d.indexes) got[d.PhysicalIndexName(i)] = {i.columns, i.unique};
  EXPECT_EQ(got["idx_tarve_rec_code"], (std::pair<std::vector<std::string>, bool>{{"code"}, true}));
  // Two columns naming "kind_code" share one index, with its columns in the order of the Col
  // calls.
  EXPECT_EQ(got["idx_tarve_rec_kind_code"], (std::pair<std::vector<std::string>, bool>{{"kind", "flag"}, false}));
  EXPECT_EQ(got["idx_tarve_rec_username"].first, std::vector<std::string>{"username"});
  EXPECT_EQ(got["idx_tarve_rec_gn"].first, (std::vector<std::string>{"groupname", "namespace"}));
}

struct Pair {
  std::string A, B;
};

TEST(TableDef, CompositeIndexFollowsPriorityAndOptions) {
  // In "ba", b has priority 1 and a has 2, so b leads although a is declared first. In "ab", a has
  // 10 and b gives none, yet a must still lead.
  Table<Pair> t = Table<Pair>("tarve_pair")
                      .Col("a", &Pair::A, Text().InIndex("ba", 2).InIndex("ab", 10, "DESC"))
                      .Col("b", &Pair::B, Text().InIndex("ba", 1).InIndex("ab"));
  auto sql = CreateTableStatements(Dialect::kPostgres, t.Def());
  // Matches whole statements, so quoting and spacing count but the position in the list does not.
  auto has = [&](const std::string& s) { return std::find(sql.begin(), sql.end(), s) != sql.end(); };
  EXPECT_TRUE(has("CREATE INDEX IF NOT EXISTS \"idx_tarve_pair_ba\" ON \"tarve_pair\" (\"b\",\"a\")"));
  EXPECT_TRUE(has("CREATE INDEX IF NOT EXISTS \"idx_tarve_pair_ab\" ON \"tarve_pair\" (\"a\" DESC,\"b\")"));
}

TEST(TableDef, PhysicalIndexNamesAreSafeAndBounded) {
  TableDef d;
  IndexDef idx{"full_path", {"full_path"}, false, {""}, {10}};
  d.name = "tarve_meta_edge_p.2";
  EXPECT_EQ(d.PhysicalIndexName(idx), "idx_tarve_meta_edge_p_2_full_path");
  // The table name has 16 + 60 = 76 characters, so the plain index name would be 4 + 76 + 10 = 90.
  // It is cut to 64: the first 56 as they were, then eight that depend on the whole name.
  d.name = "tarve_meta_edge_" + std::string(60, 'x');
  std::string n = d.PhysicalIndexName(idx);
  EXPECT_EQ(n.size(), 64u);
  EXPECT_EQ(n.substr(0, 56), ("idx_" + d.name + "_full_path").substr(0, 56));
  d.name += "y";  // a different long name gets a different hash suffix
  EXPECT_NE(d.PhysicalIndexName(idx).substr(56), n.substr(56));
}

TEST(TableDef, CreateStatementsPerDialect) {
  auto pg = CreateTableStatements(Dialect::kPostgres, Rec::Def().Def());
  ASSERT_FALSE(pg.empty());
  EXPECT_NE(pg[0].find("\"id\" bigserial PRIMARY KEY"), std::string::npos) << pg[0];
  EXPECT_NE(pg[0].find("\"kind\" smallint NOT NULL DEFAULT 1"), std::string::npos);
  EXPECT_NE(pg[0].find("\"extra\" jsonb,"), std::string::npos);
  bool comment = false;
  for (auto& s : pg) comment = comment || s == "COMMENT ON COLUMN \"tarve_rec\".\"code\" IS '代码'";
  EXPECT_TRUE(comment);
  auto lite = CreateTableStatements(Dialect::kSqlite, Rec::Def().Def());
  EXPECT_NE(lite[0].find("\"id\" integer PRIMARY KEY AUTOINCREMENT"), std::string::npos);
  // SQLite has no COMMENT ON statement, so the column comment must leave no trace there.
  for (auto& s : lite) EXPECT_EQ(s.find("COMMENT"), std::string::npos);
}

TEST(TableJson, KeysOmitEmptyAndNulls) {
  Rec r;
  r.ID = 7;
  r.Code = "c";
  auto j = Rec::Def().ToJson(r);
  EXPECT_EQ(j["id"], 7);
  EXPECT_EQ(j["code"], "c");
  // An absent optional declared with Json keeps its key and shows null; only JsonOmitEmpty drops
  // the key.
  EXPECT_TRUE(j["prio"].is_null());
  EXPECT_FALSE(j.contains("flag"));      // omit-empty
  EXPECT_FALSE(j.contains("username"));  // owner keys left out when empty
  r.Username = "alice";
  r.Flag = true;
  r.Extra = nlohmann::json{{"a", 1}};
  j = Rec::Def().ToJson(r);
  EXPECT_EQ(j["username"], "alice");
  EXPECT_EQ(j["flag"], true);
  EXPECT_EQ(j["extra"]["a"], 1);

  Rec back;
  ASSERT_TRUE(Rec::Def().FromJson(j, back));
  EXPECT_EQ(back.Username, "alice");
  EXPECT_EQ(back.Extra->at("a"), 1);
  // A wrong type must come back as false; an exception escaping here would fail the test.
  EXPECT_FALSE(Rec::Def().FromJson(nlohmann::json{{"kind", "not a number"}}, back));
}

TEST(Quoting, IdentifiersAndPlaceholders) {
  struct Case {
    std::string in, out;
  };
  for (auto& c : std::vector<Case>{{"tarve_alice_main", "\"tarve_alice_main\""},
                                   {"a\"b", "\"a\"\"b\""},
                                   {"x\"; DROP TABLE y; --", "\"x\"\"; DROP TABLE y; --\""}}) {
    EXPECT_EQ(QuoteIdent(c.in), c.out);
  }
  // Only bare question marks are numbered. Of the five here, three stand inside quotes and stay,
  // and the doubled quote in 'it''s ?' does not end its literal.
  EXPECT_EQ(PgPlaceholders("SELECT ? , '?', \"a?\" FROM t WHERE a = ? AND b = 'it''s ?'"),
            "SELECT $1 , '?', \"a?\" FROM t WHERE a = $2 AND b = 'it''s ?'");
}

}  // namespace
}  // namespace tvl::db
