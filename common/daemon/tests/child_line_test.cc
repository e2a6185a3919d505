/*
 * Checks ReadChildLine against a table of raw lines, each with the level and the cleaned text it
 * must give. The rows cover coloured and plain marks, time stamps, both spellings and cases of the
 * level words, lines that must fall back to info, and escape sequences cut off by the end of the
 * line.
 */
#include "common/daemon/child_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace tvl::daemon {
namespace {

TEST(ChildLineTest, LevelFromTheMarkTextWithoutEscapes) {
  struct Case {
    const char* name;
    std::string raw;
    spdlog::level::level_enum level;
    std::string text;
  };
  // In the row with the two-byte escape the literal is split after \x1b because a hex escape takes
  // in as many hex digits as follow, and "c" and "b" are hex digits. There the "c" goes with the
  // escape and the lone escape at the end vanishes, which leaves "ab".
  const std::vector<Case> cases = {
      {"core error, coloured", "-\x1b[31m [ERRO] \x1b[0mdisk gone [pool.cc:9]", spdlog::level::err,
       "- [ERRO] disk gone [pool.cc:9]"},
      {"core warning, coloured", "-\x1b[33m [WARN] \x1b[0mslow [a.cc:1]", spdlog::level::warn,
       "- [WARN] slow [a.cc:1]"},
      {"core info, plain", "- [INFO] listening [main.cc:3]", spdlog::level::info, "- [INFO] listening [main.cc:3]"},
      {"core debug, coloured", "-\x1b[37m [DEBU] \x1b[0mtick", spdlog::level::debug, "- [DEBU] tick"},
      {"core panic", "- [PANI] boom", spdlog::level::err, "- [PANI] boom"},
      {"core fatal", "- [FATA] cannot go on", spdlog::level::err, "- [FATA] cannot go on"},
      {"time stamp before the mark", "2026-12-20 01:02:03 \x1b[33m[WARN]\x1b[0m low space", spdlog::level::warn,
       "2026-12-20 01:02:03 [WARN] low space"},
      {"full word with colon", "[ERROR]: no such pool", spdlog::level::err, "[ERROR]: no such pool"},
      {"lower-case word", "[warning] retrying", spdlog::level::warn, "[warning] retrying"},
      {"trace", "[TRACE] step", spdlog::level::trace, "[TRACE] step"},
      {"plain line", "hello world", spdlog::level::info, "hello world"},
      {"empty line", "", spdlog::level::info, ""},
      {"unknown bracket word", "[id=7] ERRO later", spdlog::level::info, "[id=7] ERRO later"},
      {"mark not at the start", "copy failed [ERRO]", spdlog::level::info, "copy failed [ERRO]"},
      {"unclosed bracket", "[ERRO no end", spdlog::level::info, "[ERRO no end"},
      {"cursor moves and bold", "\x1b[2K\x1b[1;31mred\x1b[m done", spdlog::level::info, "red done"},
      {"two-byte escape and trailing escape", "a\x1b" "cb\x1b", spdlog::level::info, "ab"},
      {"unfinished sequence", "x\x1b[31", spdlog::level::info, "x"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the loop runs them all inside one test.
    SCOPED_TRACE(c.name);
    const ChildLine line = ReadChildLine(c.raw);
    EXPECT_EQ(line.level, c.level);
    EXPECT_EQ(line.text, c.text);
    // Holds for each row, even where the expected text itself was mistyped with an escape in it.
    EXPECT_EQ(line.text.find('\x1b'), std::string::npos);
  }
}

}  // namespace
}  // namespace tvl::daemon
