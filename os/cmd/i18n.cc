#include "os/cmd/i18n.h"

namespace tvl::cmd {

std::string RequestLanguage(web::Context& ctx) {
  std::string q = ctx.Query("lang");
  if (!q.empty()) return q;
  std::string al = ctx.Header("Accept-Language");
  auto end = al.find_first_of(",;");
  al = al.substr(0, end);
  return al.empty() ? "zh-CN" : al;
}

std::string Translate(std::string_view lang, std::string_view key) {
  if (key == "error.common.internal_server_err") return lang == "en-US" ? "Internal server error" : "服务内部错误";
  return std::string(key);
}

}  // namespace tvl::cmd

namespace tvl::cmd {
void InitCatalogues() {}
}  // namespace tvl::cmd
