// A line a supervised child wrote, made fit for the supervisor's log: terminal
// control sequences (colours, cursor moves) are taken out, and the level the child
// gave the line is read from its level mark.
//
//   ChildLine l = ReadChildLine("-\x1b[31m [ERRO] \x1b[0mdisk gone [pool.cc:9]");
//   // l.level == spdlog::level::err, l.text == "- [ERRO] disk gone [pool.cc:9]"
//
// The mark is the first bracketed word of the line, after an optional "-" and an
// optional time stamp: the four-letter words of our loggers (PANI FATA ERRO WARN INFO
// DEBU TRAC) and the full words (PANIC FATAL ERROR WARNING WARN DEBUG TRACE), in
// either case. Panics and fatal lines are errors here. A line without a mark is info.
#pragma once

#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace tvl::daemon {

struct ChildLine {
  spdlog::level::level_enum level = spdlog::level::info;
  std::string text;
};

// The text without its escape sequences.
std::string StripTerminalCodes(std::string_view raw);

ChildLine ReadChildLine(std::string_view raw);

}  // namespace tvl::daemon
