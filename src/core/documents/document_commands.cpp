#include "core/documents/document_commands.hpp"

#include <memory>
#include <string>

#include "core/documents/document_paths.hpp"
#include "core/documents/saving.hpp"
#include "core/text/path_text.hpp"

namespace vantor {
namespace {

constexpr std::string_view kSaveDialogTitle = "다른 이름으로 저장";
constexpr std::string_view kDocumentFilterName = "문서";

nlohmann::json refusal(std::string_view reason) {
  return nlohmann::json{{"ok", false}, {"reason", reason}};
}

FileFilter document_filter() {
  FileFilter filter{std::string(kDocumentFilterName), {}};
  filter.extensions.assign(kSupportedExtensions.begin(), kSupportedExtensions.end());
  return filter;
}

// The window's token table; null once the window is gone. The table outlives the
// window-map lock because the record holds it by shared handle.
std::shared_ptr<TokenTable> token_table_of(Shell& shell, const WindowLabel& label) {
  std::lock_guard lock(shell.window_map_mutex);
  auto it = shell.windows.find(label);
  if (it == shell.windows.end())
    return nullptr;
  return it->second.tokens;
}

// The path behind the page's token, when the header holds one this window issued.
std::optional<std::filesystem::path> path_for_token(Shell& shell, const WindowLabel& label,
                                                    const std::string& token) {
  if (!is_document_token(token))
    return std::nullopt;
  auto table = token_table_of(shell, label);
  if (!table)
    return std::nullopt;
  return table->find(token);
}

// The page may name its document in another letter case than the file has
// ("Report.DOCX" for a.docx); only bytes of another type (a PDF into a .docx) are refused.
bool same_extension(TextCase& text_case, std::string_view page_name,
                    const std::filesystem::path& target) {
  return extension_key(text_case, last_component(page_name)) ==
         extension_key(text_case, path_text(target));
}

}  // namespace

DocumentCommands::DocumentCommands(Shell& shell, Ports ports, DocumentOpener& opener)
    : shell_(shell), ports_(ports), opener_(opener) {}

void DocumentCommands::register_into(Commands& commands) {
  using K = ArgumentKind;
  using S = SenderRefusal;
  constexpr auto kUi = RunsOn::ui;
  constexpr auto kWorker = RunsOn::worker;
  constexpr auto kBuilt = Availability::built;

  // clang-format off
  commands.add({"shell_open_bytes",  kUi,     Body::json,
                {{{"id", K::whole_number}}},  S::failure_origin, kBuilt,
                [this](const CommandCall& c) { return open_bytes(c); }});
  commands.add({"shell_pick_file",   kWorker, Body::json,
                {},                           S::reason_sender,  kBuilt,
                [this](const CommandCall& c) { return pick_file(c); }});
  commands.add({"shell_pick_files",  kWorker, Body::json,
                {},                           S::reason_sender,  kBuilt,
                [this](const CommandCall& c) { return pick_files(c); }});
  commands.add({"shell_save_file",   kWorker, Body::raw,
                {},                           S::reason_sender,  kBuilt,
                [this](const CommandCall& c) { return save_file(c); }});
  commands.add({"shell_save_as",     kWorker, Body::raw,
                {},                           S::reason_sender,  kBuilt,
                [this](const CommandCall& c) { return save_as(c); }});
  commands.add({"shell_print",       kWorker, Body::json,
                {},                           S::reason_origin,  kBuilt,
                [this](const CommandCall& c) { return print(c); }});
  // clang-format on
}

CommandAnswer DocumentCommands::open_bytes(const CommandCall& call) {
  const auto id = call.arguments->at("id").get<std::uint64_t>();
  auto bytes = opener_.take_pending_open(call.label, id);
  if (!bytes)
    return CommandFailure{"none"};
  return std::move(*bytes);
}

CommandAnswer DocumentCommands::pick_file(const CommandCall& call) {
  auto chosen =
      ports_.dialogs.choose_files_to_open(OpenDialogOptions{call.label, false, document_filter()});
  if (!chosen || chosen->empty())
    return refusal("cancelled");
  const std::filesystem::path path = path_from_text(chosen->front());
  if (!has_supported_extension(path))
    return refusal("unsupported");
  auto document = read_document(ports_.files, path);
  if (!document)
    return refusal("unreadable");

  const std::string name = document->name;
  const std::uint64_t id = opener_.register_open(call.label, name, std::move(document->bytes));
  auto table = token_table_of(shell_, call.label);
  if (!table) {
    // The window closed while the dialog was open; nobody will fetch these bytes.
    opener_.take_pending_open(call.label, id);
    return refusal("cancelled");
  }
  // Registered before the look above, so a window destroyed after it has its pending
  // opens swept by the destroy handling.
  std::string token = opener_.issue_token(*table, path);
  return nlohmann::json{{"ok", true}, {"name", name}, {"id", id}, {"token", token}};
}

CommandAnswer DocumentCommands::pick_files(const CommandCall& call) {
  auto chosen =
      ports_.dialogs.choose_files_to_open(OpenDialogOptions{call.label, true, document_filter()});
  if (!chosen || chosen->empty())
    return refusal("cancelled");
  std::vector<std::string> kept;
  for (const auto& path : *chosen) {
    if (has_supported_extension(path))
      kept.push_back(path);
  }
  if (kept.empty())
    return refusal("unsupported");

  const OpenCounts counts = opener_.open_paths(kept, call.label, true);
  const bool any = counts.opened + counts.focused > 0;
  return nlohmann::json{{"ok", any},
                        {"reason", any ? "" : "unreadable"},
                        {"opened", counts.opened},
                        {"focused", counts.focused},
                        {"failed", counts.failed}};
}

CommandAnswer DocumentCommands::save_file(const CommandCall& call) {
  if (call.arguments)
    return refusal("bridge");
  auto target = path_for_token(shell_, call.label, decode_header(call.headers, "x-token"));
  if (!target)
    return refusal("unknown-token");
  // An empty body may arrive as no body at all.
  if (!call.raw_body || call.raw_body->size() == 0)
    return refusal("empty");
  const Bytes& body = *call.raw_body;
  if (body.size() > kDocumentSizeLimit)
    return refusal("too-large");
  if (!same_extension(ports_.text_case, decode_header(call.headers, "x-name"), *target)) {
    return refusal("ext-mismatch");
  }

  // The permission bits decide, not whether the process could write anyway (root can):
  // a file the user made read-only is kept as it is.
  auto status = ports_.files.status(*target);
  if (!status && status.error() != std::errc::no_such_file_or_directory) {
    return refusal(reason_for(status.error()));
  }
  if (status && !status->writable)
    return refusal("EACCES");

  if (auto error = write_atomically(ports_.files, ports_.random, *target, body)) {
    return refusal(reason_for(error));
  }
  return nlohmann::json{{"ok", true}, {"name", file_name_text(*target)}};
}

CommandAnswer DocumentCommands::save_as(const CommandCall& call) {
  if (call.arguments)
    return refusal("bridge");
  if (!call.raw_body || call.raw_body->size() == 0)
    return refusal("empty");
  const Bytes& body = *call.raw_body;

  const std::string token = decode_header(call.headers, "x-token");
  std::string start_folder = ".";
  if (auto current = path_for_token(shell_, call.label, token);
      current && !current->parent_path().empty()) {
    start_folder = path_text(current->parent_path());
  } else if (auto documents = ports_.folders.documents_folder()) {
    start_folder = path_text(*documents);
  }

  SaveDialogOptions options{call.label, std::string(kSaveDialogTitle), start_folder,
                            suggested_save_name(decode_header(call.headers, "x-name")),
                            std::nullopt};
  if (const std::string extension = extension_key(ports_.text_case, options.file_name);
      extension.size() > 1) {
    const std::string bare = extension.substr(1);  // already lower case
    options.filter = FileFilter{ports_.text_case.upper(bare), {bare}};
  }
  auto chosen_text = ports_.dialogs.choose_file_to_save(options);
  if (!chosen_text || chosen_text->empty())
    return refusal("cancelled");
  const std::filesystem::path chosen = path_from_text(*chosen_text);
  if (body.size() > kDocumentSizeLimit)
    return refusal("too-large");

  if (decode_header(call.headers, "x-copy-only") == "1") {
    // A copy never replaces anything, so it is written in place; a failure removes the
    // partial file, which nobody had before.
    auto created = ports_.files.create_new(chosen);
    if (!created) {
      if (created.error() == std::errc::file_exists)
        return refusal("already-exists");
      return refusal(reason_for(created.error()));
    }
    auto& out = **created;
    std::error_code error = body.write_into(out);
    if (!error)
      error = out.sync();
    if (!error)
      error = out.close();
    if (error) {
      created->reset();
      ports_.files.remove(chosen);
      return refusal(reason_for(error));
    }
    return nlohmann::json{{"ok", true}, {"name", file_name_text(chosen)}};
  }

  // A link chosen in the dialog stands for the file it points at, as it does when a
  // document is opened: that file gets the bytes, and the link stays a link.
  const std::filesystem::path written = resolve_path(ports_.files, chosen);
  if (auto error = write_atomically(ports_.files, ports_.random, written, body)) {
    return refusal(reason_for(error));
  }
  // A window that closed meanwhile gets a token nobody will use; the file is saved.
  auto table = token_table_of(shell_, call.label);
  if (!table)
    table = std::make_shared<TokenTable>();
  std::string answer_token;
  if (is_document_token(token) && table->contains(token)) {
    table->put(token, written);
    answer_token = token;
  } else {
    answer_token = opener_.issue_token(*table, written);
  }
  return nlohmann::json{
      {"ok", true}, {"name", file_name_text(chosen)}, {"token", std::move(answer_token)}};
}

CommandAnswer DocumentCommands::print(const CommandCall& call) {
  auto queued = ports_.host.print(call.label);
  if (!queued)
    return CommandFailure{queued.error().message};
  return nlohmann::json{{"ok", true}, {"reason", ""}};
}

}  // namespace vantor
