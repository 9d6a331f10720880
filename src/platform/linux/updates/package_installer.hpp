#pragma once

#include <filesystem>
#include <functional>

#include "core/ports/http_fetcher.hpp"

namespace vantor::linux_edition {

// A per-user installation that updates itself: one folder per version beside a `current`
// link (`~/.local/lib/vantor-office/0.4.7/`, `current -> 0.4.7`). A package is a gzip
// tar archive of one version's folder. Installing unpacks it into a temporary sibling,
// carries the installation's extra/ over, renames it into place and switches `current`
// with an atomic rename; a failure or a kill at any point leaves the old version working,
// and the next install sweeps what an interrupted one left.
//
// Threads: install on any but the UI thread; restart from any thread.
class LinuxPackageInstaller final : public PackageInstaller {
 public:
  // `program_folder` is the running version's folder; `restart` ends the program and
  // starts `current`'s executable.
  LinuxPackageInstaller(std::filesystem::path program_folder,
                        std::function<void(const std::filesystem::path&)> restart);

  Result<void> install(const std::string& version, const Bytes& package) override;
  void restart() override;

 private:
  std::filesystem::path program_folder_;
  std::function<void(const std::filesystem::path&)> restart_;
};

// Unpacks a gzip tar archive into `folder` (which must be empty), refusing the whole
// archive for an absolute name, a ".." component, an entry written through a link, a link
// whose text leads out of the folder or whose resolution passes through another link (or
// anything but a folder of the package) before its last component, a hard link, a device,
// a FIFO or a socket.
Result<void> unpack_package(std::span<const std::byte> archive,
                            const std::filesystem::path& folder);

}  // namespace vantor::linux_edition
