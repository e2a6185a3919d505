/*
 * Turns a YAML board description into a shared record and converts that record to and from JSON.
 * LoadConfig reads the file, hands the text to ParseBoardConfig and publishes the result in one
 * process-wide atomic pointer, which later calls return without touching the file. The Read
 * helpers throw YAML::Exception on bad values, and ParseBoardConfig is the one place that turns
 * those into an error result. The JSON functions stand apart from the YAML path and use their own
 * key spellings.
 */
#include "common/product/board_config.h"

#include <yaml-cpp/yaml.h>

#include <atomic>

#include <fmt/format.h>

#include "common/concurrent/plain_log.h"
#include "common/sutils/fileio.h"
#include "common/sutils/root.h"

namespace tvl::product {
namespace {

// The function-local static is built on first use, so a caller that runs during static
// initialisation still finds a constructed cache. Null means nothing has been parsed yet.
std::atomic<std::shared_ptr<const MainBoard>>& Cache() {
  static std::atomic<std::shared_ptr<const MainBoard>> cache;
  return cache;
}

// An absent or null key leaves `out` as it was, so the defaults in the structs hold. A value that
// does not convert, such as "abc" for an int, throws a YAML::Exception. Existence is tested before
// IsNull because asking an undefined node for its type throws.
template <class T>
void Read(const YAML::Node& n, const char* key, T& out) {
  const YAML::Node v = n[key];
  if (v && !v.IsNull()) out = v.as<T>();
}

Gpio ReadGpio(const YAML::Node& n) {
  Gpio g;
  if (!n || n.IsNull()) return g;
  Read(n, "gpio", g.Gpio);
  Read(n, "register", g.Register);
  Read(n, "on", g.On);
  Read(n, "off", g.Off);
  Read(n, "num", g.Num);
  return g;
}

// Absent and null give an empty list; another non-list value is an error rather than one item.
// `each` may throw, which abandons the whole document.
template <class T, class F>
std::vector<T> ReadList(const YAML::Node& n, const char* key, F each) {
  std::vector<T> out;
  const YAML::Node v = n[key];
  if (!v || v.IsNull()) return out;
  if (!v.IsSequence()) throw YAML::Exception(v.Mark(), fmt::format("{}: not a list", key));
  for (const auto& item : v) out.push_back(each(item));
  return out;
}

// An absent or null node gives an empty record, not the one from DefaultMainBoard. Keys that are
// not asked for here are ignored.
MainBoard ReadBoard(const YAML::Node& n) {
  MainBoard b;
  if (!n || n.IsNull()) return b;
  if (!n.IsMap()) throw YAML::Exception(n.Mark(), "main-board: not a mapping");
  Read(n, "name", b.Name);
  Read(n, "homepage", b.Homepage);
  Read(n, "osName", b.OSName);
  Read(n, "brandName", b.BrandName);
  Read(n, "brandNameEn", b.BrandNameEN);
  Read(n, "channel", b.Channel);
  Read(n, "defaultLanguage", b.DefaultLanguage);
  // A manufacturer that is not a mapping is skipped without an error, unlike the lists below.
  if (const YAML::Node m = n["manufacturer"]; m && m.IsMap()) {
    Read(m, "name", b.Manufacturer.Name);
    Read(m, "logo", b.Manufacturer.Logo);
  }
  Read(n, "primary-visual", b.PrimaryVisual);
  b.Interfaces = ReadList<Interface>(n, "interfaces", [](const YAML::Node& i) {
    Interface x;
    Read(i, "type", x.Type);
    Read(i, "count", x.Count);
    return x;
  });
  b.Sata = ReadList<SATA>(n, "sata", [](const YAML::Node& i) {
    SATA x;
    Read(i, "hctl", x.HCTL);
    Read(i, "slotNum", x.SlotNum);
    x.Power = ReadGpio(i["power"]);
    return x;
  });
  b.ResetBtn = ReadGpio(n["resetBtn"]);
  b.Beep = ReadGpio(n["beep"]);
  b.Leds = ReadList<Led>(n, "leds", [](const YAML::Node& i) {
    Led x;
    Read(i, "label", x.Label);
    x.Blue = ReadGpio(i["blue"]);
    x.Red = ReadGpio(i["red"]);
    return x;
  });
  return b;
}

}  // namespace

MainBoard DefaultMainBoard() {
  MainBoard b;
  b.Name = "Tarvelle";
  b.Homepage = std::string(kDefaultHomepage);
  b.BrandName = "Tarvelle";
  b.BrandNameEN = "Tarvelle";
  b.Manufacturer.Name = "Tarvelle";
  return b;
}

Result<MainBoardConf> ParseBoardConfig(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    MainBoardConf conf;
    // An empty document is valid and gives an empty record; only a non-mapping root is refused.
    if (!root || root.IsNull()) return conf;
    if (!root.IsMap()) throw YAML::Exception(root.Mark(), "document is not a mapping");
    conf.MainBoardConf = ReadBoard(root["main-board"]);
    return conf;
  } catch (const YAML::Exception& e) {
    return Err(fmt::format("error unmarshaling YAML: {}", e.what()));
  }
}

Result<std::shared_ptr<const MainBoard>> LoadConfig() {
  if (auto cached = Cache().load()) return cached;
  auto text = sutils::ReadFile(sutils::RootPath(kBoardConfigPath));
  // The built-in record is deliberately not stored: the next call tries the file again and picks
  // it up once it exists.
  if (!text) return std::make_shared<const MainBoard>(DefaultMainBoard());
  auto parsed = ParseBoardConfig(*text);
  if (!parsed) return std::unexpected(parsed.error());
  auto rec = std::make_shared<const MainBoard>(std::move(parsed->MainBoardConf));
  std::shared_ptr<const MainBoard> expected;
  // Two first calls may both parse. The exchange succeeds only while the cache is null; the loser
  // gets the winner's pointer in `expected` and returns it, so both callers share one record.
  if (!Cache().compare_exchange_strong(expected, rec)) return expected;  // another first call won
  return rec;
}

void LogLoadedConfig() {
  // An error is passed over silently. Without a file the line is still written, with the built-in
  // brand "Tarvelle".
  if (auto r = LoadConfig()) concurrent::PlainPrintf("成功载入OEM配置: {}", (*r)->BrandName);
}

void ResetCacheForTest() { Cache().store(nullptr); }

// A braced list whose items are all pairs starting with a string becomes a JSON object, here and
// in the functions below.
void to_json(nlohmann::json& j, const Gpio& v) {
  j = {{"Gpio", v.Gpio}, {"Register", v.Register}, {"On", v.On}, {"Off", v.Off}, {"Num", v.Num}};
}
void from_json(const nlohmann::json& j, Gpio& v) {
  v.Gpio = j.value("Gpio", "");
  v.Register = j.value("Register", "");
  v.On = j.value("On", "");
  v.Off = j.value("Off", "");
  v.Num = j.value("Num", "");
}
void to_json(nlohmann::json& j, const Manufacturer& v) { j = {{"name", v.Name}, {"logo", v.Logo}}; }
void from_json(const nlohmann::json& j, Manufacturer& v) {
  v.Name = j.value("name", "");
  v.Logo = j.value("logo", false);
}
void to_json(nlohmann::json& j, const Interface& v) { j = {{"type", v.Type}, {"count", v.Count}}; }
void from_json(const nlohmann::json& j, Interface& v) {
  v.Type = j.value("type", "");
  v.Count = j.value("count", 0);
}
void to_json(nlohmann::json& j, const SATA& v) { j = {{"hctl", v.HCTL}, {"slotNum", v.SlotNum}, {"power", v.Power}}; }
void from_json(const nlohmann::json& j, SATA& v) {
  v.HCTL = j.value("hctl", "");
  v.SlotNum = j.value("slotNum", 0);
  if (j.contains("power")) v.Power = j.at("power").get<Gpio>();
}
// Leds are left out, so a record sent through JSON and back loses them. The YAML key
// "primary-visual" is "primaryVisual" here.
void to_json(nlohmann::json& j, const MainBoard& v) {
  j = {{"name", v.Name},
       {"homepage", v.Homepage},
       {"osName", v.OSName},
       {"brandName", v.BrandName},
       {"brandNameEn", v.BrandNameEN},
       {"channel", v.Channel},
       {"defaultLanguage", v.DefaultLanguage},
       {"manufacturer", v.Manufacturer},
       {"primaryVisual", v.PrimaryVisual},
       {"interfaces", v.Interfaces},
       {"sata", v.Sata},
       {"resetBtn", v.ResetBtn},
       {"beep", v.Beep}};
}
// Missing text and bool keys reset their fields, while missing nested objects and lists leave what
// `v` already holds. A present key of the wrong type throws from the JSON library, except for the
// two lists, which are skipped unless they are arrays.
void from_json(const nlohmann::json& j, MainBoard& v) {
  v.Name = j.value("name", "");
  v.Homepage = j.value("homepage", "");
  v.OSName = j.value("osName", "");
  v.BrandName = j.value("brandName", "");
  v.BrandNameEN = j.value("brandNameEn", "");
  v.Channel = j.value("channel", "");
  v.DefaultLanguage = j.value("defaultLanguage", "");
  if (j.contains("manufacturer")) v.Manufacturer = j.at("manufacturer").get<Manufacturer>();
  v.PrimaryVisual = j.value("primaryVisual", false);
  if (j.contains("interfaces") && j.at("interfaces").is_array()) v.Interfaces = j.at("interfaces").get<std::vector<Interface>>();
  if (j.contains("sata") && j.at("sata").is_array()) v.Sata = j.at("sata").get<std::vector<SATA>>();
  if (j.contains("resetBtn")) v.ResetBtn = j.at("resetBtn").get<Gpio>();
  if (j.contains("beep")) v.Beep = j.at("beep").get<Gpio>();
}
void to_json(nlohmann::json& j, const MainBoardConf& v) { j = {{"MainBoardConf", v.MainBoardConf}}; }

}  // namespace tvl::product
