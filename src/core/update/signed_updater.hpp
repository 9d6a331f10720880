#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/ports/http_fetcher.hpp"
#include "core/ports/updater.hpp"

namespace vantor {

// What this build reports to the release service. The platform names itself: "linux",
// "x86_64", "tar.gz" on Linux; "windows", "x86_64", "nsis" on Windows.
struct ReleaseTarget {
  std::string current_version;
  std::string target;
  std::string arch;
  std::string bundle_type;
};

// The address with "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}"
// replaced, also where their braces are percent-encoded.
std::string substitute_placeholders(std::string_view url, const ReleaseTarget& target);

// The release a description offers, when it is newer than the running version. The
// package address and signature come from the platform's entry ("linux-x86_64") under
// `platforms`, else from the top level.
Result<std::optional<Release>> parse_release_description(std::string_view body,
                                                         const ReleaseTarget& target);

// The updater on top of plain HTTP: releases from the service, packages verified against
// the installation's key before anything else sees them, installed by the platform.
//
// Threads: any but the UI thread.
class SignedUpdater final : public Updater {
 public:
  SignedUpdater(HttpFetcher& http, PackageInstaller& installer, ReleaseTarget target);

  Result<std::optional<Release>> check(const std::string& url, const std::string& pubkey,
                                       std::optional<std::chrono::milliseconds> limit) override;
  Result<SharedBytes> download(const Release& release, const std::string& pubkey,
                               const DownloadProgress& progress) override;
  Result<void> install(const Release& release, const Bytes& package) override;
  void restart() override;

 private:
  HttpFetcher& http_;
  PackageInstaller& installer_;
  ReleaseTarget target_;
};

}  // namespace vantor
