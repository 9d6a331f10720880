// The previous edition's migration manifest. Input: the manifest text.
//
// Oracle: a manifest is accepted only when every body it names is one plain file name
// inside the blobs folder (no separator, no "..", not hidden behind a different case of
// the rules), its lists stay within their limits, and the version it reports is short
// valid UTF-8.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/migrate/export_check.hpp"
#include "fuzz_check.hpp"

using namespace vantor;
using vantor::fuzz::check;

namespace {

bool is_plain_blob_file(const std::string& name) {
  const std::filesystem::path path = name;
  return path.filename() == path && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name.find("..") == std::string::npos && name.ends_with(".bin") && !name.empty() &&
         name.size() <= 64;
}

void check_blobs(const nlohmann::json& list, std::size_t limit, bool required) {
  check(list.is_array() && list.size() <= limit, "a list beyond its limit");
  for (const auto& entry : list) {
    const auto blob = entry.find("blob");
    if (blob == entry.end() || blob->is_null()) {
      check(!required, "a draft without a body");
      continue;
    }
    check(blob->is_string() && is_plain_blob_file(blob->get<std::string>()),
          "a body name that leaves the blobs folder", blob->dump());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto manifest = nlohmann::json::parse(vantor::fuzz::as_text(data, size), nullptr, false);
  const auto version = check_manifest(manifest);
  if (!version)
    return 0;
  check(manifest.at("format") == kManifestFormat, "another format accepted");
  check_blobs(manifest.at("recent"), kMaxRecentEntries, false);
  check_blobs(manifest.at("drafts"), kMaxDraftEntries, true);
  if (*version) {
    check(vantor::fuzz::is_valid_utf8(**version) && (**version).size() <= 4 * 32,
          "a version that is not short UTF-8", **version);
  }
  return 0;
}
