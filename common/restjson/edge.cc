#include "common/restjson/edge.h"

#include "common/localize/localize.h"

namespace tvl::restjson {
namespace {

// True when `text` has a text of its own in one of the loaded languages.
bool IsCatalogueKey(const localize::ControllerInstance& c, const std::string& text) {
  for (const auto& lang : localize::kSystemLangs) {
    if (c.HasKey(lang, text)) return true;
  }
  return false;
}

}  // namespace

Response<> NotFoundResJson() { return ErrorResJson(codes::kNotFound, codes::kMsgNotFound); }

std::optional<nlohmann::json> WithTranslatedMsg(const nlohmann::json& value,
                                                const std::function<std::string(std::string_view key)>& tr) {
  const localize::ControllerInstance* c = localize::Controller;
  if (c == nullptr || !value.is_object() || !value.contains("code")) return std::nullopt;
  auto msg = value.find("msg");
  if (msg == value.end() || !msg->is_string()) return std::nullopt;
  const std::string& text = msg->get_ref<const std::string&>();
  // A key is dotted and has no blank: most texts end here, before any look-up.
  if (text.find('.') == std::string::npos || text.find(' ') != std::string::npos) return std::nullopt;
  if (!IsCatalogueKey(*c, text)) return std::nullopt;
  nlohmann::json out = value;
  out["msg"] = tr(text);
  return out;
}

}  // namespace tvl::restjson
