#pragma once

// The site server: answers the web view's requests on the app scheme from the static
// site folder shipped beside the program. It is a pure function of the site root and one
// request, so the platform can call it on any thread, several requests side by side.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace vantor {

// Header names keep the case they were given; lookups ignore ASCII case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kSiteFolderName = "site";
inline constexpr std::string_view kDefaultDocument = "index.html";

struct SiteRequest {
  std::string method;
  std::string uri;  // the full URI, e.g. "vantor://localhost/a/b.js?x=1"
  HeaderList headers;
};

// The bytes of one response. The buffer comes from plain `new std::byte[n]` and is never
// value-initialised, so the pages of a large file are touched once, by the read that
// fills them. The host may release() it and hand it on without copying; whoever ends up
// owning it frees it with delete[].
struct ResponseBody {
  std::unique_ptr<std::byte[]> data;
  std::size_t size = 0;

  std::span<const std::byte> bytes() const { return {data.get(), size}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data.get()), size}; }
};

struct SiteResponse {
  int status = 500;
  std::string reason_phrase;
  HeaderList headers;  // in the order they are to be sent
  ResponseBody body;
};

// The canonical site folder, set once at start-up and only read afterwards. Reads take
// no lock: the value is published through one atomic pointer and never changes again.
class SiteRoot {
 public:
  SiteRoot() = default;
  ~SiteRoot();
  SiteRoot(const SiteRoot&) = delete;
  SiteRoot& operator=(const SiteRoot&) = delete;

  // True for the first call only; later calls leave the stored root as it is.
  [[nodiscard]] bool set(std::filesystem::path root);
  // Empty until set.
  std::optional<std::filesystem::path> get() const;

 private:
  std::atomic<const std::filesystem::path*> root_{nullptr};
};

// The one cell of the process. It is never destroyed, so request threads that are still
// running while the process exits cannot read a freed root.
SiteRoot& process_site_root();

// Joins "site" to the resource folder (the working directory when the folder is absent
// or empty), canonicalises it and stores it in `root`. Fails with the I/O error when the
// folder is missing, unreadable or not a directory, and when `root` was already set; in
// every failure nothing is stored.
Result<std::filesystem::path> establish_site_root(
    SiteRoot& root, const std::optional<std::filesystem::path>& resource_folder);

// Computes the whole response for one request. Reentrant: it keeps no state between
// calls and never throws.
SiteResponse serve(const SiteRoot& root, const SiteRequest& request);

// The policy stamped on every response, its directives joined by "; ".
std::string content_security_policy();

// The HTTP reason phrase of each status the server answers with ("" for others).
std::string_view reason_phrase(int status);

}  // namespace vantor
