// The CLIP tokenizer on known texts, with the small vocabulary and merges that
// make_models.py writes: every byte, every byte closing a word ("</w>", id + 256),
// the merges he, ll, llo</w>, hello</w>, ca, cat</w> (ids 512..517), and the
// framing tokens <|startoftext|> 518 and <|endoftext|> 519.
#include <gtest/gtest.h>

#include <fstream>

#include "ai/runtime/clip_tokenizer.h"
#include "ai/testdata/testdata.h"

namespace tvl::ai {
namespace {

using Ids = std::vector<std::int64_t>;

// Ids of printable ASCII characters: '!' is 0.
std::int64_t Ch(char c) { return c - '!'; }
std::int64_t End(char c) { return 256 + Ch(c); }

class TokenizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    testing::MakeModels(dir_->path());
  }
  static void TearDownTestSuite() { delete dir_; }
  std::string Folder() { return dir_->path() + "/clip_tokenizer"; }
  static testing::TempDir* dir_;
};
testing::TempDir* TokenizerTest::dir_ = nullptr;

TEST_F(TokenizerTest, KnownTexts) {
  auto tok = ClipTokenizer::Load(Folder());
  ASSERT_TRUE(tok) << tok.error().msg;
  struct Case {
    const char* text;
    Ids want;
  } cases[] = {
      {"Hello", {515}},
      {"  CAT \t\n cats!", {517, 516, Ch('t'), End('s'), End('!')}},
      {"it's", {Ch('i'), End('t'), Ch('\''), End('s')}},
      {"42", {End('4'), End('2')}},
      {"&amp;", {End('&')}},
      {"a<|endoftext|>", {End('a'), 519}},
      {"\xC3\x89", {127, 256 + 102}},  // "É" lower-cases to "é", bytes C3 A9
      // "猫", bytes E7 8C AB: 8C is not printable and maps past the printable ones.
      {"\xE7\x8C\xAB", {163, 234, 256 + 104}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*tok)->EncodeChunks(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST_F(TokenizerTest, FramesPadsAndCutsToTheContext) {
  auto tok = ClipTokenizer::Load(Folder());
  ASSERT_TRUE(tok);
  Ids hello = (*tok)->Encode("hello");
  ASSERT_EQ(hello.size(), kClipContextLength);
  EXPECT_EQ(Ids(hello.begin(), hello.begin() + 4), (Ids{518, 515, 519, 0}));
  EXPECT_EQ(hello.back(), 0);

  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "a ";
  Ids cut = (*tok)->Encode(long_text);
  ASSERT_EQ(cut.size(), kClipContextLength);
  EXPECT_EQ(cut.front(), 518);
  EXPECT_EQ(cut[75], End('a'));
  EXPECT_EQ(cut.back(), 519);

  Ids empty = (*tok)->Encode("");
  EXPECT_EQ(Ids(empty.begin(), empty.begin() + 3), (Ids{518, 519, 0}));
}

// Texts as long as a message: a word without end is taken in pieces of 256
// characters (merging it whole would take time growing with its square), and only
// the start of the text that the context holds is worked on.
TEST_F(TokenizerTest, EndlessWordsAndTexts) {
  auto tok = ClipTokenizer::Load(Folder());
  ASSERT_TRUE(tok);
  struct Case {
    const char* name;
    std::string text;
    Ids start;  // the first ids after <|startoftext|>
  } cases[] = {
      {"one endless word", std::string(3 << 20, 'z'), Ids(75, Ch('z'))},
      {"endless words", [] {
         std::string t;
         while (t.size() < (3u << 20)) t += "cat ";
         return t;
       }(),
       Ids(75, 517)},
      {"endless symbols", std::string(3 << 20, '!'), Ids(75, Ch('!'))},
  };
  for (const auto& c : cases) {
    Ids ids = (*tok)->Encode(c.text);
    ASSERT_EQ(ids.size(), kClipContextLength) << c.name;
    EXPECT_EQ(ids.front(), 518) << c.name;
    EXPECT_EQ(Ids(ids.begin() + 1, ids.begin() + 76), c.start) << c.name;
    EXPECT_EQ(ids.back(), 519) << c.name;
  }
  // 257 letters: a piece of 256 closing the word, then the 257th alone.
  Ids ids = (*tok)->EncodeChunks(std::string(257, 'z') + " cat");
  ASSERT_EQ(ids.size(), 258u);
  EXPECT_EQ(ids[254], Ch('z'));
  EXPECT_EQ(ids[255], End('z'));
  EXPECT_EQ(ids[256], End('z'));
  EXPECT_EQ(ids[257], 517);
}

TEST_F(TokenizerTest, CompiledTokenizerTakesAStringTensor) {
  infer::Core core;
  core.add_extension(infer::kTokenizerExtension);
  auto compiled = core.compile_model(dir_->path() + "/clip_tokenizer.xml", "CPU");
  auto req = compiled.create_infer_request();
  std::string text = "cat";
  req.set_input_tensor(infer::Tensor(infer::ElementType::string, {1}, &text));
  req.infer();
  infer::Tensor out = req.get_output_tensor(0);
  ASSERT_EQ(out.get_shape(), (infer::Shape{1, kClipContextLength}));
  EXPECT_EQ(out.data<std::int64_t>()[1], 517);
}

TEST_F(TokenizerTest, LoadErrorsNameTheFile) {
  testing::TempDir bad;
  std::filesystem::create_directories(bad / "tok");
  auto missing = ClipTokenizer::Load(bad / "tok");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().msg.find("vocab.json"), std::string::npos);

  std::ofstream(bad / "tok/vocab.json") << R"({"a": 0, "<|startoftext|>": 1, "<|endoftext|>": 2})";
  auto no_merges = ClipTokenizer::Load(bad / "tok");
  ASSERT_FALSE(no_merges);
  EXPECT_NE(no_merges.error().msg.find("merges.txt"), std::string::npos);

  std::ofstream(bad / "tok/merges.txt") << "#version: 0.2\nbroken\n";
  EXPECT_FALSE(ClipTokenizer::Load(bad / "tok"));

  // Without the extension the Core cannot read a tokenizer at all.
  infer::Core plain;
  EXPECT_THROW(plain.read_model(dir_->path() + "/clip_tokenizer.xml"), std::runtime_error);
}

}  // namespace
}  // namespace tvl::ai
