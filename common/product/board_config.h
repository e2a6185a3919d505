// The board configuration: what differs between the boards that run the image.
//
// Read from "/oem/board-config" (YAML, root key "main-board") through LoadConfig, the
// one entry every program uses. A missing or unreadable file gives the built-in record
// (re-read on every call until a file appears); a parsed file is cached for the life of
// the process; a malformed file is an error on every call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tvlerrors/error.h"

namespace tvl::product {

inline constexpr std::string_view kBoardConfigPath = "/oem/board-config";
inline constexpr std::string_view kLogoPath = "/oem/manufacturer-logo.png";
inline constexpr std::string_view kPrimaryVisualPath = "/oem/manufacturer-primary-visual.png";
inline constexpr std::string_view kBrandVanterholm = "VANTERHOLM";
inline constexpr std::string_view kDefaultHomepage = "https://www.tarvelle.com";

// One switch. In JSON its keys are "Gpio", "Register", "On", "Off", "Num".
struct Gpio {
  std::string Gpio;
  std::string Register;  // decimal or "0x" hex register address, or a register index
  std::string On;
  std::string Off;
  std::string Num;  // name of a GPIO line
  bool operator==(const struct Gpio&) const = default;
};

struct Manufacturer {
  std::string Name;
  bool Logo = false;
  bool operator==(const Manufacturer&) const = default;
};

struct Interface {
  std::string Type;
  int Count = 0;
  bool operator==(const Interface&) const = default;
};

struct SATA {
  std::string HCTL;  // "4:0:0:0"
  int SlotNum = 0;   // bay number on the case, from 1
  struct Gpio Power;
  bool operator==(const SATA&) const = default;
};

// Labels: "system", "network", "hctl:<h:c:t:l>", "nvme:<id>".
struct Led {
  std::string Label;
  struct Gpio Blue;
  struct Gpio Red;
  bool operator==(const Led&) const = default;
};

struct MainBoard {
  std::string Name;
  std::string Homepage;
  std::string OSName;
  std::string BrandName;
  std::string BrandNameEN;
  std::string Channel;
  std::string DefaultLanguage;
  struct Manufacturer Manufacturer;
  bool PrimaryVisual = false;
  std::vector<struct Interface> Interfaces;
  std::vector<SATA> Sata;
  struct Gpio ResetBtn;
  struct Gpio Beep;
  std::vector<Led> Leds;  // never written in JSON
  bool operator==(const MainBoard&) const = default;
};

// The root record: YAML {"main-board": ...}, JSON {"MainBoardConf": ...}.
struct MainBoardConf {
  MainBoard MainBoardConf;
};

// The built-in record of a board without a configuration file.
MainBoard DefaultMainBoard();

// The board record. Missing/unreadable file: the built-in record, no error, nothing
// cached. Malformed YAML: error "error unmarshaling YAML: <parser error>". Otherwise
// the parsed record, cached for good. The record is shared and immutable; the call is
// thread-safe.
Result<std::shared_ptr<const MainBoard>> LoadConfig();

// Parses a board configuration document (the same rules as LoadConfig, no caching).
Result<MainBoardConf> ParseBoardConfig(std::string_view yaml);

// Loads the configuration once at program start and, on success, writes
// "成功载入OEM配置: <brand>" to the plain logger.
void LogLoadedConfig();

// Forgets the cached record (tests only).
void ResetCacheForTest();

void to_json(nlohmann::json& j, const Gpio& v);
void from_json(const nlohmann::json& j, Gpio& v);
void to_json(nlohmann::json& j, const Manufacturer& v);
void from_json(const nlohmann::json& j, Manufacturer& v);
void to_json(nlohmann::json& j, const Interface& v);
void from_json(const nlohmann::json& j, Interface& v);
void to_json(nlohmann::json& j, const SATA& v);
void from_json(const nlohmann::json& j, SATA& v);
void to_json(nlohmann::json& j, const MainBoard& v);
void from_json(const nlohmann::json& j, MainBoard& v);
void to_json(nlohmann::json& j, const MainBoardConf& v);

}  // namespace tvl::product
