/*
 * Quotes identifiers for statement text and turns the text cells of a result into integers,
 * booleans and doubles. The typed readers test for NULL before parsing, and text with no number in
 * it reads as 0 instead of raising an error.
 */
#include "common/db/handle.h"

#include <charconv>
#include <cstdlib>

namespace tvl::db {

std::string QuoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char ch : name) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

int Rows::ColumnIndex(std::string_view name) const {
  for (int c = 0; c < Columns(); ++c) {
    if (ColumnName(c) == name) return c;
  }
  return -1;
}

int64_t Rows::Int(int r, int c) const { return IsNull(r, c) ? 0 : ParseInt(Get(r, c)); }
bool Rows::Bool(int r, int c) const { return !IsNull(r, c) && ParseBool(Get(r, c)); }
double Rows::Double(int r, int c) const { return IsNull(r, c) ? 0 : ParseDouble(Get(r, c)); }

bool ParseBool(std::string_view s) {
  return s == "t" || s == "true" || s == "1" || s == "TRUE" || s == "True";
}

int64_t ParseInt(std::string_view s) {
  int64_t v = 0;
  // Parsing stops without an error at the first character that is not a digit, so "3.0" already
  // gives 3 here. The fallback handles text such as "t", which gives 1, and an empty cell, which
  // gives 0.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) {
    // Booleans stored in integer columns and integral doubles ("3.0").
    if (s == "t" || s == "true") return 1;
    if (s == "f" || s == "false") return 0;
    return static_cast<int64_t>(ParseDouble(s));
  }
  return v;
}

double ParseDouble(std::string_view s) {
  std::string tmp(s);
  return std::strtod(tmp.c_str(), nullptr);
}

}  // namespace tvl::db
