// Reads a JSON array of query texts on standard input and writes, for each, the pairs
// the form decoder reads and the text the form encoder writes back from them.
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "core/url/url.hpp"

int main() {
  const std::string text{std::istreambuf_iterator<char>(std::cin),
                         std::istreambuf_iterator<char>()};
  nlohmann::json results = nlohmann::json::array();
  for (const auto& input : nlohmann::json::parse(text)) {
    const auto pairs = vantor::parse_form(input.get<std::string>());
    nlohmann::json decoded = nlohmann::json::array();
    for (const auto& [name, value] : pairs)
      decoded.push_back({name, value});
    results.push_back({{"pairs", decoded}, {"serialized", vantor::serialize_form(pairs)}});
  }
  std::cout << results.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  return 0;
}
