#include "core/update/signed_updater.hpp"

#include <exception>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/update/minisign.hpp"
#include "core/update/versions.hpp"
#include "core/url/url.hpp"

namespace vantor {
namespace {

// A description is a few kilobytes; a package is the whole program.
constexpr std::uint64_t kDescriptionLimit = 1 << 20;
constexpr std::uint64_t kPackageLimit = std::uint64_t{1} << 30;

std::string user_agent(const ReleaseTarget& target) {
  return "VantorOffice/" + target.current_version + " (" + target.target + "; " + target.arch + ")";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The platform may keep an answer outside the heap and map it on first use: a mapping that
// fails is a failed exchange, not the end of the engine's thread.
Result<std::span<const std::byte>> view_of(const Bytes& bytes) {
  try {
    return bytes.view();
  } catch (const std::exception& error) {
    return fail(std::string("cannot read the answer: ") + error.what());
  }
}

const nlohmann::json* string_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object())
    return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

std::string substitute_placeholders(std::string_view url, const ReleaseTarget& target) {
  std::string text(url);
  const std::pair<std::string_view, const std::string&> values[] = {
      {"current_version", target.current_version},
      {"target", target.target},
      {"arch", target.arch},
      {"bundle_type", target.bundle_type},
  };
  for (const auto& [name, value] : values) {
    replace_all(text, "{{" + std::string(name) + "}}", value);
    replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
    replace_all(text, "%7b%7b" + std::string(name) + "%7d%7d", value);
  }
  return text;
}

Result<std::optional<Release>> parse_release_description(std::string_view body,
                                                         const ReleaseTarget& target) {
  const auto description = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!description.is_object())
    return fail("the release description is not a JSON object");
  const auto* version = string_member(description, "version");
  if (version == nullptr)
    return fail("the `version` field was not set on the updater response");
  // The version names a folder and goes into the log and the page: only a version will do.
  if (!is_version_text(version->get_ref<const std::string&>()))
    return fail("the `version` field of the updater response is not a version");
  if (!is_newer(version->get_ref<const std::string&>(), target.current_version))
    return std::optional<Release>();

  Release release;
  release.version = version->get<std::string>();
  if (const auto* notes = string_member(description, "notes"))
    release.notes = notes->get<std::string>();

  // The platform's own entry wins over the top level.
  const nlohmann::json* source = &description;
  if (const auto platforms = description.find("platforms");
      platforms != description.end() && platforms->is_object()) {
    if (const auto entry = platforms->find(target.target + "-" + target.arch);
        entry != platforms->end() && entry->is_object()) {
      source = &*entry;
    }
  }
  const auto* url = string_member(*source, "url");
  if (url == nullptr)
    return fail("the `url` field was not set on the updater response");
  const auto* signature = string_member(*source, "signature");
  if (signature == nullptr)
    return fail("the `signature` field was not set on the updater response");
  release.url = url->get<std::string>();
  release.signature = signature->get<std::string>();
  return std::optional<Release>(std::move(release));
}

SignedUpdater::SignedUpdater(HttpFetcher& http, PackageInstaller& installer, ReleaseTarget target)
    : http_(http), installer_(installer), target_(std::move(target)) {}

Result<std::optional<Release>> SignedUpdater::check(
    const std::string& url, const std::string&, std::optional<std::chrono::milliseconds> limit) {
  HttpFetch request;
  const auto address = http_address(substitute_placeholders(url, target_));
  if (!address)
    return fail("the release address is not an http or https address");
  request.url = *address;
  request.headers = {{"Accept", "application/json"}, {"User-Agent", user_agent(target_)}};
  request.max_bytes = kDescriptionLimit;
  request.limit = limit;
  auto answer = http_.fetch(request, nullptr);
  if (!answer)
    return std::unexpected(answer.error());
  // No release for this version or platform.
  if (answer->status == 204)
    return std::optional<Release>();
  if (answer->status < 200 || answer->status > 299)
    return fail("the release service answered with status: " + std::to_string(answer->status));
  const auto view = view_of(*answer->body);
  if (!view)
    return std::unexpected(view.error());
  return parse_release_description(
      std::string_view(reinterpret_cast<const char*>(view->data()), view->size()), target_);
}

Result<SharedBytes> SignedUpdater::download(const Release& release, const std::string& pubkey,
                                            const DownloadProgress& progress) {
  const auto address = http_address(release.url);
  if (!address)
    return fail("the package address is not an http or https address");
  HttpFetch request;
  request.url = *address;
  request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", user_agent(target_)}};
  request.max_bytes = kPackageLimit;
  auto answer = http_.fetch(request, progress);
  if (!answer)
    return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299)
    return fail("Download request failed with status: " + std::to_string(answer->status));
  // Nothing of a package is trusted, kept or unpacked before this passes.
  const auto view = view_of(*answer->body);
  if (!view)
    return std::unexpected(view.error());
  const auto comment = verify_minisign(*view, pubkey, release.signature);
  if (!comment)
    return fail("signature verification failed: " + comment.error().message);
  // The release description is not signed, so the version it offers proves nothing: an
  // older package, genuinely signed, offered as a newer version would roll the program
  // back for good. The version the key signed along with the package decides.
  const auto version = signed_version(*comment);
  if (!version)
    return fail("the package's signature names no version");
  if (*version != release.version)
    return fail("the package is signed as version " + *version + ", not as the offered " +
                release.version);
  if (!is_newer(*version, target_.current_version))
    return fail("the package's version " + *version + " is not newer than the running " +
                target_.current_version);
  return answer->body;
}

Result<void> SignedUpdater::install(const Release& release, const Bytes& package) {
  return installer_.install(release.version, package);
}

void SignedUpdater::restart() {
  installer_.restart();
}

}  // namespace vantor
