// The release service's description of a release. Input: the description text.
//
// Oracle: parsing never throws; a release is offered only when its version is a version
// text (it becomes a folder name and a log value) newer than the running one, and its
// address and signature are strings the description holds for this platform or at its
// top level, never taken from another platform's entry.

#include <nlohmann/json.hpp>

#include "core/update/signed_updater.hpp"
#include "core/update/versions.hpp"
#include "fuzz_check.hpp"

using namespace vantor;
using vantor::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = vantor::fuzz::as_text(data, size);
  const ReleaseTarget target{
      .current_version = "1.4.0", .target = "linux", .arch = "x86_64", .bundle_type = "tar.gz"};
  const auto parsed = parse_release_description(body, target);
  if (!parsed) {
    check(!parsed.error().message.empty(), "a failure that names nothing");
    return 0;
  }
  if (!parsed->has_value())
    return 0;
  const Release& release = **parsed;
  check(is_version_text(release.version), "offered a version no folder or log line may hold",
        release.version);
  check(is_newer(release.version, target.current_version), "offered an older release",
        release.version);
  const auto description = nlohmann::json::parse(body, nullptr, false);
  check(description.is_object() && description.value("version", "") == release.version,
        "a version the description does not hold");
  const auto holds = [&](const nlohmann::json& where) {
    return where.is_object() && where.value("url", "") == release.url &&
           where.value("signature", "") == release.signature;
  };
  const nlohmann::json* entry = nullptr;
  if (const auto platforms = description.find("platforms");
      platforms != description.end() && platforms->is_object()) {
    if (const auto found = platforms->find("linux-x86_64"); found != platforms->end())
      entry = &*found;
  }
  check(holds(description) || (entry != nullptr && holds(*entry)),
        "an address or signature from elsewhere");
  return 0;
}
