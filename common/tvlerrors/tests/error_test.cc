/*
 * Checks how errors travel through results and how they stay recognisable after being wrapped.
 * Wrapping changes only the text, so an error with an i18n key is matched by key and reply code,
 * while a plain one is matched by its text.
 */
#include "common/tvlerrors/error.h"

#include <gtest/gtest.h>

namespace tvl {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return Err(Error("odd", "A00400"));
  return v / 2;
}

TEST(ErrorTest, ResultCarriesValueOrErrorWithCode) {
  ASSERT_TRUE(Half(4).has_value());
  EXPECT_EQ(*Half(4), 2);
  auto r = Half(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "odd");
  EXPECT_EQ(r.error().code, "A00400");
  // A reply code alone does not make an i18n error; only a key does.
  EXPECT_FALSE(r.error().IsI18n());
}

TEST(ErrorTest, I18nErrorTextIsTheKeyAndArgsBecomeText) {
  Error e = I18nError("A00500", "error.storage.pool_not_exist", "tank", 3, 2.5, true);
  EXPECT_EQ(e.Text(), "error.storage.pool_not_exist");
  EXPECT_EQ(e.ReplyCode(), "A00500");
  ASSERT_EQ(e.args.size(), 4u);
  EXPECT_EQ(e.args[0], "tank");
  EXPECT_EQ(e.args[1], "3");
  // The number is first written as "2.500000", then its trailing zeros are cut.
  EXPECT_EQ(e.args[2], "2.5");
  EXPECT_EQ(e.args[3], "true");
}

TEST(ErrorTest, ParamErrorIsTheSharedParameterError) {
  Error e = ParamError();
  EXPECT_EQ(e.ReplyCode(), "A00400");
  EXPECT_EQ(e.i18n_key, "error.common.param_err");
  EXPECT_TRUE(e.args.empty());
  EXPECT_TRUE(Wrap(e, "body").Is(I18nError("A00400", "error.common.param_err")));
  EXPECT_FALSE(e.Is(I18nError("A00500", "error.common.param_err"))) << "the code tells them apart";
}

TEST(ErrorTest, WrappingKeepsCodeAndKeyAndIsStillRecognised) {
  const Error shared = I18nError("A00500", "error.fs.cover_path");
  // The arguments added here play no part in matching, so the result still equals the shared
  // error, which has none.
  Error twice = Wrap(Wrap(WithArgs(shared, "x"), "inner"), "初始化文件系统失败");
  EXPECT_EQ(twice.Text(), "初始化文件系统失败: inner: error.fs.cover_path");
  EXPECT_EQ(twice.i18n_key, "error.fs.cover_path");
  EXPECT_EQ(twice.ReplyCode(), "A00500");
  EXPECT_TRUE(twice.Is(shared));
  EXPECT_FALSE(twice.Is(I18nError("A00500", "error.fs.other")));

  Error plain("boom");
  EXPECT_EQ(plain.ReplyCode(), "A00500");
  // "ctx: boom" matches because it ends in ": boom". "xboom" ends in the same letters but lacks
  // the separator, so it does not.
  EXPECT_TRUE(Wrap(plain, "ctx").Is(plain));
  EXPECT_FALSE(Error("xboom").Is(plain));
}

}  // namespace
}  // namespace tvl
