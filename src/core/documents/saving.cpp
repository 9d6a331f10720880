#include "core/documents/saving.hpp"

#include <algorithm>

#include "core/documents/document_paths.hpp"
#include "core/text/path_text.hpp"
#include "core/text/utf8.hpp"

namespace vantor {
namespace {

// Most file systems refuse names longer than this many bytes.
constexpr std::size_t kNameMax = 255;

// ".<name>.<8 hex>.tmp"; the name part is shortened (whole characters) when the target's
// name is already close to the limit, so a long name can still be saved.
std::string temporary_name(std::string name, const std::string& suffix) {
  const std::size_t room = kNameMax - 1 - suffix.size();
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
      --cut;
    name.resize(cut);
  }
  return "." + name + suffix;
}

}  // namespace

std::error_code write_atomically(FileSystem& files, SecureRandom& random,
                                 const std::filesystem::path& target, const Bytes& bytes) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty())
    folder = ".";
  std::string name = file_name_text(target);
  if (name.empty())
    name = "document";
  const std::filesystem::path temporary =
      folder / temporary_name(std::move(name), "." + random_hex(random, 4) + ".tmp");

  // The document's bytes must never be open to more people than the document was, not
  // even while they are written: over an existing file the temporary file starts private
  // and takes the target's permissions before its first byte. A new target gets what any
  // new file gets.
  const auto existing = files.status(target);
  if (!existing && existing.error() != std::errc::no_such_file_or_directory)
    return existing.error();
  // Where it can, the file gets its name only once its bytes are on the disk, so a save
  // that is killed or fails while writing leaves no file behind; elsewhere (and when that
  // fails for any reason: the named road reports the folder's real error) it is named from
  // the start and a killed save leaves a hidden temporary file.
  auto created = files.create_unnamed(folder, existing.has_value());
  // Whether the temporary name is ours to remove on failure.
  bool named = !created;
  if (named)
    created = existing ? files.create_private(temporary) : files.create_new(temporary);
  // Nothing of ours is there to remove: the name may belong to somebody else.
  if (!created)
    return created.error();

  auto fail_and_clean = [&](std::error_code error) {
    if (named)
      files.remove(temporary);
    return error;
  };
  std::unique_ptr<OutputFile> out = std::move(*created);
  // A failure here fails the save: carrying on would widen or narrow who may read it.
  if (existing) {
    if (auto error = out->set_permissions(existing->permissions))
      return fail_and_clean(error);
  }
  // The bytes may be written by another process (the page's, straight from its buffer);
  // one that dies or goes away meanwhile fails the save here, before anything is renamed.
  if (auto error = bytes.write_into(*out))
    return fail_and_clean(error);
  if (auto error = out->sync())
    return fail_and_clean(error);
  // A taken name is somebody else's file, left alone; ours goes with its descriptor.
  if (!named) {
    if (auto error = out->name_as(temporary))
      return error;
    named = true;
  }
  if (auto error = out->close())
    return fail_and_clean(error);
  out.reset();

  if (auto error = files.rename_replace(temporary, target))
    return fail_and_clean(error);

  // The new content is in place either way; a folder that cannot be flushed only
  // weakens the guarantee after a power cut, which is no reason to report a failed save.
  files.sync_folder(folder);
  return {};
}

std::string reason_for(std::error_code error) {
  if (error == std::errc::no_such_file_or_directory)
    return "ENOENT";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return "EACCES";
  }
  if (error == std::errc::file_exists)
    return "EEXIST";
  return "write-failed";
}

std::string extension_key(TextCase& text_case, std::string_view name) {
  const std::string component = file_name_text(path_from_text(name));
  const auto dot = component.rfind('.');
  if (dot == std::string::npos)
    return {};
  return "." + text_case.lower(std::string_view(component).substr(dot + 1));
}

std::string last_component(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string suggested_save_name(std::string_view x_name) {
  std::string name = repair_utf8(last_component(x_name));
  for (auto& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Only ASCII bytes are replaced, so the UTF-8 sequences of other characters stay whole.
    if (byte < 0x20 || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  name = utf8_prefix(name, 160);
  if (name.empty())
    return "document";
  return name;
}

}  // namespace vantor
