/*
 * Turns the login configuration file into a LoginConfig, or into nothing when a required part is
 * unusable. Loading checks the file's size and reads it, then hands the text to the parser, which
 * applies the content rules. The parser checks the issuer and client id first, then picks the
 * providers, and normalises the issuer last.
 */
#include "core/auth/login_config.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "core/text/utf8.hpp"
#include "core/url/url.hpp"

namespace vantor {

namespace {

// Larger than any real configuration; a bigger file is not one.
constexpr std::uintmax_t kMaxConfigBytes = 64 * 1024;

}  // namespace

std::optional<LoginConfig> parse_login_config(std::string_view text) {
  if (!is_valid_utf8(text))
    return std::nullopt;
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object())
    return std::nullopt;

  const auto issuer = document.find("issuer");
  const auto client_id = document.find("clientId");
  // The type tests come before get_ref, which throws when the value is not a string.
  if (issuer == document.end() || !issuer->is_string() || client_id == document.end() ||
      !client_id->is_string() || client_id->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  const std::string& issuer_text = issuer->get_ref<const std::string&>();
  const auto issuer_url = parse_url(issuer_text);
  if (!issuer_url)
    return std::nullopt;

  // Plain http only for a provider on this machine's IPv4 loopback address, and only when
  // the file says so with a real JSON true: a test set-up, never a deployment.
  if (issuer_url->scheme != "https") {
    const auto allow = document.find("allowHttpForTest");
    const bool allowed = allow != document.end() && allow->is_boolean() && allow->get<bool>();
    if (!allowed || issuer_url->host != "127.0.0.1")
      return std::nullopt;
  }

  LoginConfig config;
  const auto providers = document.find("providers");
  for (const char* known : {"google", "apple"}) {
    // A missing list, or one that is not an array, admits both providers. An array acts as a
    // filter on the fixed order, so unknown names and duplicates have no effect: ["apple", "x",
    // "google", "apple"] gives google, apple. An empty array leaves no provider and the
    // configuration is refused.
    const bool listed = providers == document.end() || !providers->is_array() ||
                        std::ranges::any_of(*providers, [known](const nlohmann::json& entry) {
                          return entry.is_string() && entry.get_ref<const std::string&>() == known;
                        });
    if (listed)
      config.providers.emplace_back(known);
  }
  if (config.providers.empty())
    return std::nullopt;

  config.issuer = issuer_text;
  // Later code compares the issuer as text: load_session tests it for equality with the stored
  // record, and denied_by_group looks at how it ends. A trailing slash left here would make that
  // suffix test miss.
  while (!config.issuer.empty() && config.issuer.back() == '/')
    config.issuer.pop_back();
  config.client_id = client_id->get<std::string>();
  return config;
}

std::optional<LoginConfig> load_login_config(const std::filesystem::path& resource_folder) {
  const auto path = resource_folder / kLoginConfigFolder / kLoginConfigFileName;
  std::error_code error;
  // The error_code overload reports a missing file through error instead of throwing. The size is
  // tested before reading, so an oversized file is never loaded; exactly 65536 bytes still passes.
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kMaxConfigBytes)
    return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad())
    return std::nullopt;
  return parse_login_config(text);
}

}  // namespace vantor
