// Installing update packages into a per-user installation, with archives made by the
// real tar tool: what is accepted lands in place and `current` moves; whatever could leave
// the version folder refuses the whole package; a kill at any moment leaves a version that
// starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "platform/linux/updates/package_installer.hpp"

namespace vantor::linux_edition {
namespace {

namespace fs = std::filesystem;

// Builds throwaway per-user installations and packages under /tmp, runs LinuxPackageInstaller on
// them and checks what is left on disk. A test lays out an Installation inside a TempFolder,
// shapes a package folder with version_folder and write, turns it into bytes with pack and hands
// those to install. The outcome is then read back through the `current` link and the version
// folders beside it. The refusal cases add one bad entry to an otherwise good package, and the
// kill test runs install in a forked child. A TempFolder has to outlive the Installation and
// installer that use its path, so it is declared first.
struct TempFolder {
  TempFolder() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/vantor-installer-XXXXXX";
    path = mkdtemp(pattern);
  }
  // remove_all deletes a symlink itself and does not follow it, so a test folder holding a link to
  // /etc/passwd leaves the target alone.
  ~TempFolder() { fs::remove_all(path); }
  fs::path path;
};

// Creates missing parent folders, so callers can name nested files directly, and replaces a file
// that already exists.
void write(const fs::path& path, std::string_view text,
           fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // permissions change.
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

std::string read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A version folder as a build installs it.
void version_folder(const fs::path& folder, std::string_view marker) {
  write(folder / "vantor-office", "#!/bin/sh\n", fs::perms::owner_all);
  write(folder / "site" / "index.html", marker);
  write(folder / "web-extensions" / "libvantor-web-extension.so", "so");
}

// The per-user layout: root/0.4.7 with extra/update.json, current -> 0.4.7.
struct Installation {
  explicit Installation(const fs::path& root) : root(root) {
    version_folder(root / "0.4.7", "old");
    write(root / "0.4.7" / "extra" / "update.json", "{\"url\":\"u\",\"pubkey\":\"k\"}");
    // The target is the bare version name, relative to root, so current() can be compared with a
    // plain "0.4.7".
    fs::create_directory_symlink("0.4.7", root / "current");
  }
  // Gives the link's own text, not a resolved path, and throws when `current` is missing or is not
  // a link.
  std::string current() const { return fs::read_symlink(root / "current").string(); }
  fs::path root;
};

// gzip tar of a folder, made by tar itself; `tar_arguments` may add entries by name.
std::vector<std::byte> pack(const fs::path& folder, const std::string& tar_arguments = ".") {
  // The archive goes beside the folder, not into it, so tar does not pack its own output. For
  // pkg/new it is pkg/new.tar.gz.
  const fs::path archive = folder.parent_path() / (folder.filename().string() + ".tar.gz");
  // The extra arguments go in unquoted so that one string can hold options and several names. With
  // -C, relative names count from the package folder.
  const std::string command = "tar -C '" + folder.string() + "' -czf '" + archive.string() + "' " +
                              tar_arguments + " 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  const std::string text = read(archive);
  std::vector<std::byte> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

TEST(PackageInstaller, AGoodPackageLandsBesideTheOldOneAndCurrentMoves) {
  TempFolder temp;
  Installation installation(temp.path / "lib");
  version_folder(temp.path / "new", "new");
  write(temp.path / "new" / "extra" / "update.json", "from the package");
  fs::create_symlink("site/index.html", temp.path / "new" / "start.html");
  // A link may end at another link. What the refusal cases below forbid is passing through one on
  // the way to something else.
  fs::create_symlink("start.html", temp.path / "new" / "home.html");  // a link to a link
  const auto package = pack(temp.path / "new");

  fs::path restarted;
  // The installer gets the running version's folder, not the root above it. The callback stands in
  // for starting the program and only records the path.
  LinuxPackageInstaller installer(installation.root / "0.4.7",
                                  [&](const fs::path& next) { restarted = next; });
  ASSERT_TRUE(installer.install("0.4.8", VectorBytes(package)).has_value());
  EXPECT_EQ(installation.current(), "0.4.8");
  EXPECT_EQ(read(installation.root / "current" / "site" / "index.html"), "new");
  EXPECT_EQ(read(installation.root / "current" / "start.html"), "new");
  EXPECT_EQ(read(installation.root / "current" / "home.html"), "new");
  // The installation's own settings, not the package's.
  EXPECT_EQ(read(installation.root / "0.4.8" / "extra" / "update.json"),
            "{\"url\":\"u\",\"pubkey\":\"k\"}");
  EXPECT_EQ(read(installation.root / "0.4.7" / "site" / "index.html"), "old");
  // The complete listing is compared, so a leftover temporary file or folder would fail the test
  // too. It is sorted because directory_iterator gives no fixed order.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(installation.root))
    names.push_back(entry.path().filename());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"0.4.7", "0.4.8", "current"}));
  // The path handed over goes through `current`, which by now leads to 0.4.8, so the new program
  // is the one started.
  installer.restart();
  EXPECT_EQ(restarted, installation.root / "current" / "vantor-office");
}

TEST(PackageInstaller, AnythingThatCouldLeaveTheFolderRefusesTheWholePackage) {
  struct Case {
    const char* what;
    // Runs on a complete, valid package folder just before it is packed, and spoils it in one way.
    std::function<std::string(const fs::path& folder)> prepare;  // tar arguments
    // Only the start of the message is compared, as it may go on to name the entry.
    const char* error_start;
  };
  const Case cases[] = {
      {"absolute name", [](const fs::path&) { return "-P /etc/hostname ."; },
       "the package holds a name outside its folder"},
      {"dot-dot name",
       [](const fs::path& folder) {
         // -P keeps tar from stripping the leading "../" from the stored name, which would make
         // the entry harmless.
         write(folder.parent_path() / "outside.txt", "x");
         return std::string("-P ../outside.txt .");
       },
       "the package holds a name outside its folder"},
      {"link out",
       [](const fs::path& folder) {
         fs::create_symlink("/etc/passwd", folder / "passwd");
         return std::string(".");
       },
       "the package holds a link leading outside its folder"},
      {"link up and out",
       [](const fs::path& folder) {
         // The target counts from site, the folder holding the link: the first ".." reaches the
         // package folder, and the other two climb two levels above it.
         fs::create_symlink("../../..", folder / "site" / "up");
         return std::string(".");
       },
       "the package holds a link leading outside its folder"},
      // Each text alone stays inside; together the kernel resolves "www" to three folders
      // above the package, and the new version's site server would serve from there.
      {"chain of links out",
       [](const fs::path& folder) {
         fs::create_directories(folder / "a");
         fs::create_symlink("..", folder / "a" / "l");
         // Read as text, a/l/a/l is four deep and three ".." leave "a", which is inside. Followed
         // on disk, each a/l leads back to the package folder, so the three ".." start from there.
         fs::create_symlink("a/l/a/l/../../..", folder / "www");
         return std::string(".");
       },
       "the package holds a link leading through another link: www"},
      {"chain whose first link comes last in the archive",
       [](const fs::path& folder) {
         fs::create_directories(folder / "a");
         fs::create_symlink("..", folder / "a" / "l");
         fs::create_symlink("a/l/a/l/../../..", folder / "www");
         // Naming the entries fixes their order: www arrives before a/l exists, so a check against
         // what is already unpacked would find no link in its way.
         return std::string("./www ./vantor-office ./site ./web-extensions ./a");
       },
       "the package holds a link leading through another link: www"},
      {"link through a link to a folder",
       [](const fs::path& folder) {
         // Both links stay inside the package. It is refused all the same, because start.html
         // passes through the link "pages" on its way to a file.
         fs::create_symlink("site", folder / "pages");
         fs::create_symlink("pages/index.html", folder / "start.html");
         return std::string(".");
       },
       "the package holds a link leading through another link: start.html"},
      {"link through a file",
       [](const fs::path& folder) {
         // As text this comes to "site", but it steps through a regular file, which the kernel
         // would not resolve. It shares its message with paths through links.
         fs::create_symlink("vantor-office/../site", folder / "up");
         return std::string(".");
       },
       "the package holds a link leading through another link: up"},
      {"fifo",
       [](const fs::path& folder) {
         mkfifo((folder / "pipe").c_str(), 0600);
         return std::string(".");
       },
       "the package holds a device, FIFO or socket"},
      {"hard link",
       [](const fs::path& folder) {
         // tar stores the contents under the first of the two names it meets and a hard link entry
         // for the other.
         fs::create_hard_link(folder / "site" / "index.html", folder / "again.html");
         return std::string(".");
       },
       "the package holds a hard link"},
      {"no program",
       [](const fs::path& folder) {
         fs::remove(folder / "vantor-office");
         return std::string(".");
       },
       "the package holds no program"},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    Installation installation(temp.path / "lib");
    const fs::path folder = temp.path / "pkg" / "new";
    version_folder(folder, "new");
    // prepare runs while the arguments are evaluated, so its changes are in the folder before tar
    // starts.
    const auto package = pack(folder, c.prepare(folder));
    LinuxPackageInstaller installer(installation.root / "0.4.7", [](const fs::path&) {});
    const auto result = installer.install("0.4.8", VectorBytes(package));
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_TRUE(result.error().message.starts_with(c.error_start))
        << c.what << ": " << result.error().message;
    EXPECT_EQ(installation.current(), "0.4.7") << c.what;
    EXPECT_FALSE(fs::exists(installation.root / "0.4.8")) << c.what;
    EXPECT_FALSE(fs::exists(temp.path / "passwd-written")) << c.what;
    // A refused package must not leave hidden entries beside the versions either.
    for (const auto& entry : fs::directory_iterator(installation.root))
      EXPECT_FALSE(entry.path().filename().string().starts_with("."))
          << c.what << " left " << entry.path();
  }
}

TEST(PackageInstaller, GarbageAndForeignInstallationsAreRefused) {
  TempFolder temp;
  Installation installation(temp.path / "lib");
  LinuxPackageInstaller installer(installation.root / "0.4.7", [](const fs::path&) {});
  const std::string garbage = "not an archive at all";
  std::vector<std::byte> bytes(garbage.size());
  std::memcpy(bytes.data(), garbage.data(), garbage.size());
  EXPECT_FALSE(installer.install("0.4.8", VectorBytes(bytes)).has_value());
  EXPECT_FALSE(installer.install("../x", VectorBytes(bytes)).has_value());

  // A system installation (no `current` link) never updates itself.
  version_folder(temp.path / "usr" / "lib" / "vantor-office", "system");
  // The package is a good one, so the refusal comes from the layout of the installation and not
  // from the archive.
  version_folder(temp.path / "new", "new");
  LinuxPackageInstaller system(temp.path / "usr" / "lib" / "vantor-office", [](const fs::path&) {});
  const auto result = system.install("0.4.8", VectorBytes(pack(temp.path / "new")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "this installation does not update itself (no `current` link to it)");
}

TEST(PackageInstaller, AKillAtAnyMomentLeavesAVersionThatStartsAndTheNextInstallWorks) {
  TempFolder temp;
  version_folder(temp.path / "new", "new");
  // 200 files of 20,000 bytes, about 4 MB unpacked, stretch the install so that kills can land in
  // the middle of it.
  for (int i = 0; i < 200; ++i)
    write(temp.path / "new" / "site" / ("f" + std::to_string(i) + ".js"), std::string(20000, 'x'));
  const auto package = pack(temp.path / "new");
  // How long one whole install takes here: kills land anywhere in that span.
  std::chrono::microseconds span{};
  {
    TempFolder run;
    Installation installation(run.path / "lib");
    LinuxPackageInstaller installer(installation.root / "0.4.7", [](const fs::path&) {});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(installer.install("0.4.8", VectorBytes(package)).has_value());
    // The extra 30 percent lets some kills come after the install is done: a 100 ms install gives
    // delays of up to 130 ms.
    span = std::chrono::duration_cast<std::chrono::microseconds>(
        (std::chrono::steady_clock::now() - start) * 1.3);
  }
  // The fixed seed repeats the same raw numbers, but the delays still vary between runs because
  // they are reduced by the measured span.
  std::mt19937 random(7);
  int old_after = 0;
  int new_after = 0;
  for (int round = 0; round < 40; ++round) {
    TempFolder run;
    Installation installation(run.path / "lib");
    const pid_t child = fork();
    if (child == 0) {
      LinuxPackageInstaller installer(installation.root / "0.4.7", [](const fs::path&) {});
      // _exit skips destructors, so the child does not delete the TempFolder that the parent is
      // about to inspect.
      _exit(installer.install("0.4.8", VectorBytes(package)) ? 0 : 1);
    }
    // The + 1 makes the full span a possible delay and keeps the divisor above zero.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (span.count() + 1)));
    kill(child, SIGKILL);
    int status = 0;
    // The folder may be inspected only once the child is gone. Its status is ignored, since a
    // killed child and a finished one are both expected.
    waitpid(child, &status, 0);

    const std::string current = installation.current();
    ASSERT_TRUE(current == "0.4.7" || current == "0.4.8") << current;
    (current == "0.4.7" ? old_after : new_after) += 1;
    EXPECT_TRUE(fs::is_regular_file(installation.root / "current" / "vantor-office"));
    // The contents must match the version the link names, so `current` may not move before the new
    // folder is filled.
    EXPECT_EQ(read(installation.root / "current" / "site" / "index.html"),
              current == "0.4.7" ? "old" : "new");
    if (current == "0.4.7") {
      // The next attempt sweeps the leftovers and succeeds.
      LinuxPackageInstaller installer(installation.root / "0.4.7", [](const fs::path&) {});
      // Runs on whatever the killed child left behind, with no cleanup by the test in between.
      ASSERT_TRUE(installer.install("0.4.8", VectorBytes(package)).has_value());
      EXPECT_EQ(installation.current(), "0.4.8");
    }
  }
  // The split depends on timing, so it is printed and not asserted. After a full run the two
  // counts add up to 40.
  std::printf("kills: %d left the old version, %d the new one\n", old_after, new_after);
}

}  // namespace
}  // namespace vantor::linux_edition
