/*
 * Turns one raw line from a supervised child into a ChildLine. ReadChildLine first has
 * StripTerminalCodes drop the escape sequences, then looks in the cleaned text for a bracketed
 * level word near the start and maps it through LevelOfWord. The mark itself stays in the text. No
 * input is rejected: a line whose mark is absent, too long, unclosed or unknown keeps the level
 * info.
 */
#include "common/daemon/child_line.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tvl::daemon {
namespace {

constexpr char kEsc = '\x1b';

bool StampChar(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '.' || c == ' ' || c == 'T' ||
         c == 'Z' || c == '+' || c == '/';
}

spdlog::level::level_enum LevelOfWord(std::string word) {
  // The word is put in upper case, so one table serves both cases; spdlog::level::off stands for
  // "not a level word" and is not handed on to the log.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::toupper(c); });
  static constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 13> kWords{{
      {"PANI", spdlog::level::err},
      {"PANIC", spdlog::level::err},
      {"FATA", spdlog::level::err},
      {"FATAL", spdlog::level::err},
      {"ERRO", spdlog::level::err},
      {"ERROR", spdlog::level::err},
      {"WARN", spdlog::level::warn},
      {"WARNING", spdlog::level::warn},
      {"INFO", spdlog::level::info},
      {"DEBU", spdlog::level::debug},
      {"DEBUG", spdlog::level::debug},
      {"TRAC", spdlog::level::trace},
      {"TRACE", spdlog::level::trace},
  }};
  for (const auto& [w, level] : kWords) {
    if (w == word) return level;
  }
  return spdlog::level::off;
}

}  // namespace

std::string StripTerminalCodes(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != kEsc) {
      out += raw[i];
      continue;
    }
    if (i + 1 < raw.size() && raw[i + 1] == '[') {
      // A control sequence: parameters and intermediates up to a final byte in @..~.
      size_t j = i + 2;
      while (j < raw.size() && (raw[j] < 0x40 || raw[j] > 0x7e)) ++j;
      // Leaves i on the final byte, which the loop's own ++i then passes. An unfinished sequence
      // such as "\x1b[31" sets i to the end, so the rest is dropped.
      i = j;
    } else if (i + 1 < raw.size()) {
      ++i;  // a two-byte escape
    }
  }
  return out;
}

ChildLine ReadChildLine(std::string_view raw) {
  ChildLine line{spdlog::level::info, StripTerminalCodes(raw)};
  std::string_view t = line.text;
  if (t.starts_with('-')) t.remove_prefix(1);
  size_t open = 0;
  while (open < t.size() && StampChar(t[open])) ++open;
  if (open >= t.size() || t[open] != '[') return line;
  const size_t close = t.find(']', open);
  // The longest word, WARNING, has 7 letters, which makes close - open 8; a longer bracket cannot
  // be a level.
  if (close == std::string_view::npos || close - open > 8) return line;
  const auto level = LevelOfWord(std::string(t.substr(open + 1, close - open - 1)));
  if (level != spdlog::level::off) line.level = level;
  return line;
}

}  // namespace tvl::daemon
