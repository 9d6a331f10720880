// Saves survive a crash at any moment: a model disk records what a save does and then
// plays every crash a real disk allows at every point of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/documents/saving.hpp"
#include "fake_ports.hpp"

namespace vantor::testing {
namespace {

using Path = std::filesystem::path;
using Names = std::map<Path, std::string>;  // what a restart finds: each name with its bytes

std::string text_of(const Bytes& bytes) {
  auto view = bytes.view();
  return {reinterpret_cast<const char*>(view.data()), view.size()};
}

struct Operation {
  // create_unnamed makes a file without a name; link gives it one, as create does.
  enum class Kind { create, create_unnamed, link, write, sync, rename, remove, sync_folder };
  Kind kind;
  Path path;  // create, link, remove, sync_folder; the source of a rename
  Path to;    // rename
  int file = -1;
  std::size_t offset = 0;
  std::string bytes;
};

// A disk as a crash sees it. The program sees every operation at once; the platters keep
// a file's bytes only once the file was synced (un-synced writes may be lost, or land in
// any order), and a creation, rename or removal only once its folder was synced (until
// then each may or may not have happened, in the order they were made). Writes are
// recorded by file, not by handle, so bytes that another process writes into a created
// file (`write`) fit the model as well as the port's own `write_all`.
class DiskModel final : public FileSystem {
 public:
  enum class Failing { none, write, sync, rename };

  explicit DiskModel(const Names& files, bool unnamed = false) : unnamed_(unnamed) {
    for (const auto& [path, content] : files) {
      names_[path] = static_cast<int>(contents_.size());
      contents_.push_back(content);
    }
    initial_names_ = names_;
    initial_contents_ = contents_;
  }

  std::expected<FileStatus, std::error_code> status(const Path& path) override {
    const auto found = names_.find(path);
    if (found == names_.end())
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    FileStatus status;
    status.regular = true;
    status.size = contents_[found->second].size();
    status.permissions = {0640, 100};
    return status;
  }
  std::expected<SharedBytes, std::error_code> read_all(const Path& path) override {
    const auto found = names_.find(path);
    if (found == names_.end())
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return make_bytes(contents_[found->second]);
  }
  std::expected<std::unique_ptr<OutputFile>, std::error_code> create_new(
      const Path& path) override {
    if (names_.contains(path))
      return std::unexpected(std::make_error_code(std::errc::file_exists));
    const int file = static_cast<int>(contents_.size());
    contents_.emplace_back();
    names_[path] = file;
    log_.push_back({Operation::Kind::create, path, {}, file, 0, {}});
    return std::make_unique<File>(*this, file);
  }
  std::expected<std::unique_ptr<OutputFile>, std::error_code> create_private(
      const Path& path) override {
    return create_new(path);
  }
  std::expected<std::unique_ptr<OutputFile>, std::error_code> create_unnamed(const Path& folder,
                                                                             bool) override {
    if (!unnamed_)
      return std::unexpected(std::make_error_code(std::errc::not_supported));
    const int file = static_cast<int>(contents_.size());
    contents_.emplace_back();
    log_.push_back({Operation::Kind::create_unnamed, folder, {}, file, 0, {}});
    return std::make_unique<File>(*this, file);
  }
  std::error_code link(int file, const Path& path) {
    if (names_.contains(path))
      return std::make_error_code(std::errc::file_exists);
    names_[path] = file;
    log_.push_back({Operation::Kind::link, path, {}, file, 0, {}});
    return {};
  }
  std::error_code rename_replace(const Path& from, const Path& to) override {
    if (failing == Failing::rename)
      return std::make_error_code(std::errc::io_error);
    const auto found = names_.find(from);
    if (found == names_.end())
      return std::make_error_code(std::errc::no_such_file_or_directory);
    const int file = found->second;
    names_.erase(found);
    names_[to] = file;
    log_.push_back({Operation::Kind::rename, from, to, file, 0, {}});
    return {};
  }
  std::error_code sync_folder(const Path& folder) override {
    log_.push_back({Operation::Kind::sync_folder, folder, {}, -1, 0, {}});
    return {};
  }
  std::error_code remove(const Path& path) override {
    if (names_.erase(path) == 0)
      return std::make_error_code(std::errc::no_such_file_or_directory);
    log_.push_back({Operation::Kind::remove, path, {}, -1, 0, {}});
    return {};
  }

  // Bytes written into a file, through the port or by anybody holding it open.
  std::error_code write(int file, std::size_t offset, std::string bytes) {
    if (failing == Failing::write)
      return std::make_error_code(std::errc::no_space_on_device);
    apply_write(contents_[file], offset, bytes);
    log_.push_back({Operation::Kind::write, {}, {}, file, offset, std::move(bytes)});
    return {};
  }
  std::error_code sync(int file) {
    if (failing == Failing::sync)
      return std::make_error_code(std::errc::io_error);
    log_.push_back({Operation::Kind::sync, {}, {}, file, 0, {}});
    return {};
  }

  std::size_t operations() const { return log_.size(); }
  int file_of(const Path& path) const { return names_.at(path); }

  // Every state a restart may find after a crash that struck once the first `count`
  // operations were made.
  std::vector<Names> crash_states(std::size_t count) const {
    std::map<Path, int> durable_names = initial_names_;
    std::vector<std::string> durable = initial_contents_;
    std::vector<std::string> current = initial_contents_;
    std::vector<const Operation*> pending_names;
    std::map<int, std::vector<const Operation*>> pending_writes;
    for (std::size_t i = 0; i < count; ++i) {
      const Operation& op = log_[i];
      switch (op.kind) {
        case Operation::Kind::create:
        case Operation::Kind::create_unnamed:
          durable.resize(std::max<std::size_t>(durable.size(), op.file + 1));
          current.resize(durable.size());
          if (op.kind == Operation::Kind::create)
            pending_names.push_back(&op);
          break;
        case Operation::Kind::link:
          pending_names.push_back(&op);
          break;
        case Operation::Kind::write:
          apply_write(current[op.file], op.offset, op.bytes);
          pending_writes[op.file].push_back(&op);
          break;
        case Operation::Kind::sync:
          durable[op.file] = current[op.file];
          pending_writes.erase(op.file);
          break;
        case Operation::Kind::rename:
        case Operation::Kind::remove:
          pending_names.push_back(&op);
          break;
        case Operation::Kind::sync_folder: {
          std::vector<const Operation*> elsewhere;
          for (const Operation* name_op : pending_names) {
            if (name_op->path.parent_path() == op.path)
              apply_name(durable_names, *name_op);
            else
              elsewhere.push_back(name_op);
          }
          pending_names = std::move(elsewhere);
          break;
        }
      }
    }

    std::vector<Names> states;
    const std::size_t subsets = std::size_t{1} << pending_names.size();
    for (std::size_t mask = 0; mask < subsets; ++mask) {
      std::map<Path, int> names = durable_names;
      for (std::size_t i = 0; i < pending_names.size(); ++i) {
        if (mask & (std::size_t{1} << i))
          apply_name(names, *pending_names[i]);
      }
      // Every combination of the possible contents of the files these names lead to.
      std::vector<Names> partial{Names{}};
      for (const auto& [path, file] : names) {
        const auto writes = pending_writes.find(file);
        const std::set<std::string> contents = writes == pending_writes.end()
                                                   ? std::set<std::string>{durable[file]}
                                                   : contents_after(durable[file], writes->second);
        std::vector<Names> grown;
        for (const Names& state : partial) {
          for (const std::string& content : contents) {
            Names next = state;
            next[path] = content;
            grown.push_back(std::move(next));
          }
        }
        partial = std::move(grown);
      }
      states.insert(states.end(), partial.begin(), partial.end());
    }
    return states;
  }

  Failing failing = Failing::none;

 private:
  class File final : public OutputFile {
   public:
    File(DiskModel& disk, int file) : disk_(disk), file_(file) {}
    std::error_code set_permissions(const FilePermissions&) override { return {}; }
    // In three pieces, so a crash can keep some of them and lose others.
    std::error_code write_all(const Bytes& bytes) override {
      const std::string text = text_of(bytes);
      const std::size_t piece = std::max<std::size_t>(1, (text.size() + 2) / 3);
      for (std::size_t at = 0; at < text.size(); at += piece) {
        if (auto error = disk_.write(file_, at, text.substr(at, piece)))
          return error;
      }
      return {};
    }
    std::error_code sync() override { return disk_.sync(file_); }
    std::error_code name_as(const Path& path) override { return disk_.link(file_, path); }
    std::error_code close() override { return {}; }

   private:
    DiskModel& disk_;
    int file_;
  };

  static void apply_write(std::string& content, std::size_t offset, const std::string& bytes) {
    if (content.size() < offset + bytes.size())
      content.resize(offset + bytes.size(), '\0');
    content.replace(offset, bytes.size(), bytes);
  }

  static void apply_name(std::map<Path, int>& names, const Operation& op) {
    switch (op.kind) {
      case Operation::Kind::create:
      case Operation::Kind::link:
        names[op.path] = op.file;
        break;
      case Operation::Kind::rename:
        // Only a rename of the very file the program renamed: a creation the crash lost
        // leaves nothing to move.
        if (auto found = names.find(op.path); found != names.end() && found->second == op.file) {
          names.erase(found);
          names[op.to] = op.file;
        }
        break;
      case Operation::Kind::remove:
        names.erase(op.path);
        break;
      default:
        break;
    }
  }

  // The file's synced bytes with any of the later writes applied, in any order.
  static std::set<std::string> contents_after(const std::string& synced,
                                              const std::vector<const Operation*>& writes) {
    std::set<std::string> contents;
    for (std::size_t mask = 0; mask < (std::size_t{1} << writes.size()); ++mask) {
      std::vector<const Operation*> kept;
      for (std::size_t i = 0; i < writes.size(); ++i) {
        if (mask & (std::size_t{1} << i))
          kept.push_back(writes[i]);
      }
      std::ranges::sort(kept);
      do {
        std::string content = synced;
        for (const Operation* op : kept)
          apply_write(content, op->offset, op->bytes);
        contents.insert(std::move(content));
      } while (std::ranges::next_permutation(kept).found);
    }
    return contents;
  }

  std::map<Path, int> names_;
  std::vector<std::string> contents_;
  bool unnamed_;
  std::map<Path, int> initial_names_;
  std::vector<std::string> initial_contents_;
  std::vector<Operation> log_;
};

const Path kFolder = "/home/user/Documents";
const Path kTarget = kFolder / "report.docx";
const Path kNeighbour = kFolder / "notes.txt";
const std::string kOld = "old report: every byte the user saved last time";
const std::string kNew = "NEW REPORT, longer than the old one, in three pieces on the disk";

// What a user would call damage after a restart: the target neither wholly old nor wholly
// new (or missing when it existed), the neighbour changed, a file in sight that was not
// there before, or a save reported done whose bytes a crash can still take away. Leftover
// temporary files are dot files, which file managers and pickers hide. Empty when sound.
std::string first_damage(const DiskModel& disk, const std::optional<std::string>& old_content,
                         bool reported_done) {
  for (std::size_t count = 0; count <= disk.operations(); ++count) {
    const bool after_return = reported_done && count == disk.operations();
    for (const Names& state : disk.crash_states(count)) {
      const auto at = " (crash after " + std::to_string(count) + " operations)";
      const auto target = state.find(kTarget);
      const std::optional<std::string> found =
          target == state.end() ? std::nullopt : std::optional(target->second);
      if (found != kNew && (after_return || found != old_content))
        return "target holds \"" + found.value_or("<missing>") + "\"" + at;
      if (!state.contains(kNeighbour) || state.at(kNeighbour) != "notes")
        return "the neighbour changed" + at;
      for (const auto& [path, content] : state) {
        const std::string name = path.filename().native();
        if (path != kTarget && path != kNeighbour &&
            !(name.starts_with(".") && name.ends_with(".tmp")))
          return "a stray file in sight: " + name + at;
      }
    }
  }
  return {};
}

TEST(CrashConsistencyTest, EveryCrashDuringASaveLeavesTheTargetWhollyOldOrWhollyNew) {
  struct Case {
    const char* name;
    bool existing;
    DiskModel::Failing failing;
  };
  for (bool unnamed : {true, false}) {
    for (const Case& c :
         {Case{"new document", false, DiskModel::Failing::none},
          Case{"replaced document", true, DiskModel::Failing::none},
          Case{"replacement that fails to write", true, DiskModel::Failing::write},
          Case{"replacement that fails to sync", true, DiskModel::Failing::sync},
          Case{"replacement that fails to rename", true, DiskModel::Failing::rename},
          Case{"new document that fails to sync", false, DiskModel::Failing::sync}}) {
      SCOPED_TRACE(::testing::Message() << c.name << (unnamed ? ", unnamed file" : ", named file"));
      Names files{{kNeighbour, "notes"}};
      if (c.existing)
        files[kTarget] = kOld;
      DiskModel disk(files, unnamed);
      disk.failing = c.failing;
      CountingRandom random;
      const auto error = write_atomically(disk, random, kTarget, *make_bytes(kNew));
      EXPECT_EQ(!error, c.failing == DiskModel::Failing::none);
      EXPECT_EQ(first_damage(disk, c.existing ? std::optional(kOld) : std::nullopt, !error), "");
    }
  }
}

// A file that gets its name only once its bytes are synced leaves a hidden temporary file
// behind only when the crash strikes between its naming and the folder's sync, not at any
// moment of the long write as a file named from the start does.
TEST(CrashConsistencyTest, AFileNamedAfterItsBytesLeavesATemporaryFileOnlyAroundItsNaming) {
  // Operations: create, three writes, sync, [link,] rename, sync folder.
  struct Case {
    bool unnamed;
    std::vector<std::size_t> crash_points;  // operations made before a crash that can leave one
  };
  for (const Case& c : {Case{true, {6, 7}}, Case{false, {1, 2, 3, 4, 5, 6}}}) {
    SCOPED_TRACE(c.unnamed);
    DiskModel disk({{kTarget, kOld}, {kNeighbour, "notes"}}, c.unnamed);
    CountingRandom random;
    ASSERT_FALSE(write_atomically(disk, random, kTarget, *make_bytes(kNew)));
    std::vector<std::size_t> points;
    for (std::size_t count = 0; count <= disk.operations(); ++count) {
      const auto states = disk.crash_states(count);
      if (std::ranges::any_of(states, [](const Names& state) { return state.size() > 2; }))
        points.push_back(count);
    }
    EXPECT_EQ(points, c.crash_points);
  }
}

// The model finds the classic ways to lose a document, so its silence above means something.
TEST(CrashConsistencyTest, TheModelCatchesSavesThatCanLoseTheDocument) {
  const Path temporary = kFolder / ".report.docx.0.tmp";
  auto write_new = [](DiskModel& disk, const Path& path, bool sync) {
    auto out = disk.create_new(path);
    ASSERT_TRUE(out);
    ASSERT_FALSE((*out)->write_all(*make_bytes(kNew)));
    if (sync) {
      ASSERT_FALSE((*out)->sync());
    }
  };
  struct Case {
    const char* name;
    std::function<void(DiskModel&)> save;
    const char* damage;  // the start of what the model reports
  };
  const Case cases[] = {
      {"renamed before its bytes were synced",
       [&](DiskModel& disk) {
         write_new(disk, temporary, false);
         disk.rename_replace(temporary, kTarget);
         disk.sync_folder(kFolder);
       },
       "target holds"},
      {"written in place over the old document",
       [&](DiskModel& disk) {
         disk.remove(kTarget);
         write_new(disk, kTarget, true);
         disk.sync_folder(kFolder);
       },
       "target holds \"<missing>\""},
      {"reported done before the folder was synced",
       [&](DiskModel& disk) {
         write_new(disk, temporary, true);
         disk.rename_replace(temporary, kTarget);
       },
       "target holds \"old report"},
      {"with a temporary file a user can see",
       [&](DiskModel& disk) {
         write_new(disk, kFolder / "report.docx.tmp", true);
         disk.rename_replace(kFolder / "report.docx.tmp", kTarget);
         disk.sync_folder(kFolder);
       },
       "a stray file in sight: report.docx.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskModel disk({{kTarget, kOld}, {kNeighbour, "notes"}});
    c.save(disk);
    EXPECT_TRUE(first_damage(disk, kOld, true).starts_with(c.damage))
        << first_damage(disk, kOld, true);
  }
}

// Bytes that another process writes into the created file between its creation and the
// sync are as safe as the port's own, and the disk keeps what was synced before a crash.
TEST(CrashConsistencyTest, WritesFromOutsideThePortFollowTheSameRules) {
  DiskModel disk({{kTarget, kOld}, {kNeighbour, "notes"}});
  const Path temporary = kFolder / ".report.docx.1.tmp";
  auto out = disk.create_private(temporary);
  ASSERT_TRUE(out);
  const int file = disk.file_of(temporary);
  ASSERT_FALSE(disk.write(file, 0, kNew.substr(0, 20)));
  ASSERT_FALSE(disk.write(file, 20, kNew.substr(20)));
  // Before the sync a crash may keep either piece, both or none; after it only the whole.
  std::set<std::string> before;
  for (const Names& state : disk.crash_states(disk.operations())) {
    if (state.contains(temporary))
      before.insert(state.at(temporary));
  }
  EXPECT_EQ(before, (std::set<std::string>{"", kNew.substr(0, 20),
                                           std::string(20, '\0') + kNew.substr(20), kNew}));
  ASSERT_FALSE((*out)->sync());
  ASSERT_FALSE(disk.rename_replace(temporary, kTarget));
  ASSERT_FALSE(disk.sync_folder(kFolder));
  EXPECT_EQ(first_damage(disk, kOld, true), "");
}

}  // namespace
}  // namespace vantor::testing
