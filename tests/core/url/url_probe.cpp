// Reads a JSON array of address texts on standard input and writes, for each, what the
// URL parser makes of it, in the shape of the browser's URL object (or null when it
// does not parse), so a script can hold the two side by side.
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "core/url/url.hpp"

int main() {
  const std::string text{std::istreambuf_iterator<char>(std::cin),
                         std::istreambuf_iterator<char>()};
  const auto inputs = nlohmann::json::parse(text);
  nlohmann::json results = nlohmann::json::array();
  for (const auto& input : inputs) {
    const auto url = vantor::parse_url(input.get<std::string>());
    if (!url) {
      results.push_back(nullptr);
      continue;
    }
    const std::string port = url->port ? std::to_string(*url->port) : "";
    const std::string hostname = url->host.value_or("");
    results.push_back({
        {"href", url->href()},
        {"origin", url->origin()},
        {"protocol", url->scheme + ":"},
        {"username", url->username},
        {"password", url->password},
        {"hostname", hostname},
        {"host", port.empty() ? hostname : hostname + ":" + port},
        {"port", port},
        {"pathname", url->pathname()},
        {"search", url->query && !url->query->empty() ? "?" + *url->query : ""},
        {"hash", url->fragment && !url->fragment->empty() ? "#" + *url->fragment : ""},
    });
  }
  std::cout << results.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  return 0;
}
