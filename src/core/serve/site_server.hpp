#pragma once

// The site server: answers the web view's requests on the app scheme from the static
// site folder shipped beside the program. It is a pure function of the site root and one
// request, so the platform can call it on any thread, several requests side by side.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// The bytes of one response. Short bodies (error texts, small files) are held in memory;
// a larger range of a site file keeps only its first piece in memory and the file open,
// and the host reads the rest piece by piece while it sends it, so no request holds a
// whole file, however large it is and however many requests ask for it at once.
//
// Threads: one at a time (the host reads it on whichever thread feeds the web view).
class ResponseBody {
 public:
  ResponseBody() = default;
  explicit ResponseBody(std::string held);
  // `held` is the first piece of the range; `file` stands right after it, and
  // `rest` more bytes of it belong to the body.
  ResponseBody(std::string held, FileHandle file, std::uint64_t rest);

  // The number of bytes the body has (as announced in Content-Length).
  std::uint64_t size() const { return size_; }
  // Whether every byte is in memory already (no file is left to read).
  bool in_memory() const { return !file_; }
  // Copies the next bytes into `into` and says how many: 0 at the end, which comes
  // early when the file shrank meanwhile. Nothing when the file cannot be read.
  std::optional<std::size_t> read(std::span<std::byte> into);
  // Everything not read yet, as text: for small bodies and tests.
  std::string text();

  // For a host that reads the file its own way (say, only when the read cannot block):
  // the bytes still in memory come first, through read(); after them the body goes on at
  // the current position of unread_file() for file_left() bytes, and took_from_file(n)
  // records n of them read there (0: the file ended early, which ends the body).
  bool holds_unread_bytes() const { return held_read_ < held_.size(); }
  std::FILE* unread_file() const { return file_.get(); }
  std::uint64_t file_left() const { return file_ ? file_left_ : 0; }
  void took_from_file(std::uint64_t count);

 private:
  std::string held_;
  std::size_t held_read_ = 0;
  FileHandle file_;
  std::uint64_t file_left_ = 0;
  std::uint64_t size_ = 0;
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

// Computes the response for one request; of a large file only the first piece is read
// here (see ResponseBody). Reentrant: it keeps no state between calls and never throws.
SiteResponse serve(const SiteRoot& root, const SiteRequest& request);

// The policy stamped on every response, its directives joined by "; ".
std::string content_security_policy();

// The HTTP reason phrase of each status the server answers with ("" for others).
std::string_view reason_phrase(int status);

}  // namespace vantor
