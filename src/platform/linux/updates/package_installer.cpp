/*
 * Turns a downloaded package into the version that `current` points at. install checks that the
 * running folder is the one behind the link, has unpack_package extract the archive into a hidden
 * staging folder, checks the result and makes it live through renames inside one root.
 * unpack_package judges links twice: by their text on arrival and by the folders on disk at the
 * end. Progress is kept in folder names rather than in memory, so sweep can recognise leftovers by
 * prefix.
 */
#include "platform/linux/updates/package_installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <set>
#include <system_error>

#include "core/update/versions.hpp"

namespace vantor::linux_edition {
namespace fs = std::filesystem;

namespace {

// install demands this file at the top of the package, and restart starts it below `current`.
constexpr const char* kProgramName = "vantor-office";

// The suffix only makes a clash unlikely; creating the staging folder or the temporary link fails
// if the name is already taken.
std::string random_suffix() {
  std::random_device device;
  return std::to_string(device()) + std::to_string(device());
}

// A relative path that stays inside its folder: no empty, "." or ".." part.
std::optional<fs::path> contained(std::string_view name) {
  while (name.starts_with("./"))
    name.remove_prefix(2);
  while (name.ends_with('/'))
    name.remove_suffix(1);
  if (name.empty() || name == "." || name.starts_with('/'))
    return std::nullopt;
  // Rebuilding the path part by part turns "./bin//app/" into bin/app, while "a/../b" is refused
  // rather than resolved.
  fs::path path;
  for (const auto& part : fs::path(name)) {
    if (part.empty() || part == "." || part == "..")
      return std::nullopt;
    path /= part;
  }
  return path;
}

// Where a link's text leads, from the folder that holds the link, without leaving root.
bool link_stays_inside(const fs::path& link, std::string_view target) {
  if (target.empty() || target.starts_with('/'))
    return false;
  // Treats the path as a stack that starts with the link's own folders. For a link a/l, "../b"
  // pops a and pushes b, which stays inside; "../../b" finds nothing to pop at its second step and
  // is refused.
  std::vector<fs::path> parts;
  for (const auto& part : link.parent_path())
    parts.push_back(part);
  for (const auto& part : fs::path(target)) {
    if (part == "." || part.empty())
      continue;
    if (part == "..") {
      if (parts.empty())
        return false;
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  return true;
}

// Whether the kernel, resolving a link's text from the folder that holds it, would pass
// through anything but a real folder of the package before the text's last component. Read
// alone, each text of a chain can look harmless ("a/l -> ..", then "x -> a/l/a/l/../../..")
// while the chain leads out; a text whose every step is a real folder is resolved exactly
// as it reads. The last component may be a link: that link is checked on its own.
bool passes_through_a_link(const fs::path& folder, const fs::path& link, std::string_view target) {
  // The way to the link itself counts too.
  const fs::path way = link.parent_path();
  std::vector<fs::path> parts(way.begin(), way.end());
  for (const auto& part : fs::path(target)) {
    // ".." stays in the list, because the folder before it must be checked before it is left.
    if (part != "." && !part.empty())
      parts.push_back(part);
  }
  fs::path here;
  // For a link a/l with the text "../b/c" the parts are a, .., b and c: the loop checks a, the
  // package's root and b, but not c.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    here = parts[i] == ".." ? here.parent_path() : here / parts[i];
    std::error_code error;
    // symlink_status does not follow links, so a link to a folder is not taken for a folder. A
    // missing component is refused as well.
    if (!fs::is_directory(fs::symlink_status(folder / here, error)))
      return true;
  }
  return false;
}

Result<void> write_file(archive* reader, const fs::path& path, mode_t mode) {
  // O_EXCL makes a second entry of the same name fail instead of overwriting the first, and it
  // refuses an existing link. The mode drops group and other write and special bits but keeps the
  // owner's access: 0777 becomes 0755 and 0444 becomes 0644, before the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        (mode & 0755) | 0600);
  if (fd < 0)
    return fail("cannot create " + path.string(), {errno, std::generic_category()});
  const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF)
      break;
    if (status != ARCHIVE_OK)
      return fail(std::string("the package is damaged: ") + archive_error_string(reader));
    const auto* bytes = static_cast<const char*>(block);
    while (size > 0) {
      // libarchive gives each block its place in the file, so gaps of a sparse entry are skipped,
      // not filled. A short write advances pointer, size and offset together and the loop
      // continues from there.
      const ssize_t written = ::pwrite(fd, bytes, size, offset);
      if (written < 0) {
        if (errno == EINTR)
          continue;
        return fail("cannot write " + path.string(), {errno, std::generic_category()});
      }
      bytes += written;
      size -= static_cast<std::size_t>(written);
      offset += written;
    }
  }
  if (::fsync(fd) != 0)
    return fail("cannot flush " + path.string(), {errno, std::generic_category()});
  return {};
}

// Makes renames inside the folder durable. This is best effort: a folder that cannot be opened is
// passed over.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Leftovers of an install that was cut off: never the current version or its target.
void sweep(const fs::path& root) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".install-") || name.starts_with(".old-") ||
        name.starts_with(".current-")) {
      fs::remove_all(entry.path(), error);
    }
  }
}

}  // namespace

Result<void> unpack_package(std::span<const std::byte> bytes, const fs::path& folder) {
  const std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                      &archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(std::string("the package is not a gzip tar archive: ") +
                archive_error_string(reader.get()));

  std::set<fs::path> links;  // nothing may be written through a link of the package
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF)
      break;
    if (status != ARCHIVE_OK)
      return fail(std::string("the package is damaged: ") + archive_error_string(reader.get()));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    // Archives often list their own root; contained would refuse it, so it is skipped first.
    if (name == "." || name == "./")
      continue;
    const auto relative = contained(name);
    if (!relative)
      return fail("the package holds a name outside its folder: " + name);
    // Checks each folder above the entry: for a/b/c these are a and a/b. The entry's own name is
    // left to the creating call.
    for (fs::path prefix; const auto& part : relative->parent_path()) {
      prefix /= part;
      if (links.contains(prefix))
        return fail("the package writes through one of its links: " + name);
    }
    // Must come before the switch, since a hard link entry may otherwise look like a regular file.
    if (archive_entry_hardlink(entry) != nullptr)
      return fail("the package holds a hard link: " + name);

    const fs::path target = folder / *relative;
    std::error_code error;
    // The error is not checked here: without the parent folder, the creation below fails and
    // reports it.
    fs::create_directories(target.parent_path(), error);
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        fs::create_directories(target, error);
        if (error)
          return fail("cannot create " + target.string(), error);
        break;
      case AE_IFREG:
        if (auto written = write_file(reader.get(), target, archive_entry_perm(entry)); !written)
          return written;
        break;
      case AE_IFLNK: {
        const char* link_target = archive_entry_symlink(entry);
        if (link_target == nullptr || !link_stays_inside(*relative, link_target))
          return fail("the package holds a link leading outside its folder: " + name);
        if (::symlink(link_target, target.c_str()) != 0)
          return fail("cannot create " + target.string(), {errno, std::generic_category()});
        links.insert(*relative);
        break;
      }
      default:
        return fail("the package holds a device, FIFO or socket: " + name);
    }
  }
  // Only now is every link in place, whatever order the archive had.
  for (const auto& link : links) {
    // A link may arrive before the folders its text names, so this check would refuse good
    // packages if made during extraction.
    std::error_code error;
    const auto target = fs::read_symlink(folder / link, error);
    if (error || passes_through_a_link(folder, link, target.native()))
      return fail("the package holds a link leading through another link: " + link.string());
  }
  return {};
}

// `program_folder` must not end in a slash, or parent_path would give the folder itself instead of
// the root that holds the versions.
LinuxPackageInstaller::LinuxPackageInstaller(fs::path program_folder,
                                             std::function<void(const fs::path&)> restart)
    : program_folder_(std::move(program_folder)), restart_(std::move(restart)) {}

Result<void> LinuxPackageInstaller::install(const std::string& version, const Bytes& package) {
  // Only a folder of versions beside a `current` link that leads here updates itself.
  const fs::path root = program_folder_.parent_path();
  std::error_code error;
  const fs::path current = root / "current";
  // After a successful install `current` leads to the new version, so another install from the
  // same process is refused here until the program restarts.
  if (!fs::is_symlink(current, error) ||
      !fs::equivalent(fs::canonical(current, error), program_folder_, error)) {
    return fail("this installation does not update itself (no `current` link to it)");
  }
  if (!is_version_text(version) || !contained(version))
    return fail("the release version cannot name a folder");

  sweep(root);
  // Staging lies in the root because a rename cannot cross file systems. Installs over one root
  // must not overlap, as the sweep of one would delete the other's staging folder.
  const fs::path staging = root / (".install-" + random_suffix());
  if (!fs::create_directory(staging, error))
    return fail("cannot create " + staging.string(), error);
  const auto abandon = [&](Result<void> failure) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return failure;
  };

  if (auto unpacked = unpack_package(package.view(), staging); !unpacked)
    return abandon(unpacked);
  const fs::path program = staging / kProgramName;
  // A link named like the program is refused, and so is a file this user may not execute.
  if (!fs::is_regular_file(fs::symlink_status(program, error)) ||
      ::access(program.c_str(), X_OK) != 0)
    return abandon(fail("the package holds no program"));

  // The installation's own settings (release service, key, sign-in) stay as they are.
  fs::remove_all(staging / "extra", error);
  if (fs::exists(program_folder_ / "extra", error)) {
    fs::copy(program_folder_ / "extra", staging / "extra", fs::copy_options::recursive, error);
    if (error)
      return abandon(fail("cannot carry extra/ over", error));
  }
  // Flushes the whole file system, including the copied extra/ and the new folders, which
  // write_file's fsync does not cover. It comes before the renames so that a version's name should
  // not outlive its contents in a power loss.
  if (const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }

  const fs::path destination = root / version;
  if (fs::exists(fs::symlink_status(destination, error))) {
    if (fs::equivalent(destination, program_folder_, error))
      return abandon(fail("version " + version + " is the one running"));
    // A folder cannot be renamed onto one with contents, so an earlier copy of this version moves
    // away first; its prefix lets a sweep delete it.
    fs::rename(destination, root / (".old-" + random_suffix()), error);
    if (error)
      return abandon(fail("cannot move the old " + version + " aside", error));
  }
  fs::rename(staging, destination, error);
  if (error)
    return abandon(fail("cannot put " + version + " in place", error));

  // The switch itself is one rename: `current` is old or new, never missing.
  const fs::path next_link = root / (".current-" + random_suffix());
  // The text is the bare version, resolved from the root. A failure from here on leaves the
  // unpacked version in place, and a later install of the same version moves it aside.
  if (::symlink(version.c_str(), next_link.c_str()) != 0)
    return fail("cannot make the new link", {errno, std::generic_category()});
  fs::rename(next_link, current, error);
  if (error) {
    fs::remove(next_link, error);
    return fail("cannot switch `current`", error);
  }
  sync_folder(root);
  // Removes the copy moved aside above. The running version's folder stays, as the program is
  // still using it.
  sweep(root);
  return {};
}

void LinuxPackageInstaller::restart() {
  // Going through `current` starts whichever version the link names now, not the folder this
  // process came from. The callback must not be empty, or the call throws.
  restart_(program_folder_.parent_path() / "current" / kProgramName);
}

}  // namespace vantor::linux_edition
