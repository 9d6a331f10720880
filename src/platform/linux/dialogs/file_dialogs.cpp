/*
 * Shows native GTK choosers and a warning box for callers on other threads. A request is posted to
 * the UI thread, where a factory builds the dialog, while the calling thread blocks on a future.
 * The response handler fulfils the matching promise, which wakes the caller, and then releases the
 * dialog. Cancelling is not an error: the choosers report it as an empty optional.
 */
#include "platform/linux/dialogs/file_dialogs.hpp"

#include <future>
#include <memory>

namespace vantor::linux_edition {
namespace {

// Patterns are case-insensitive, as file names of documents come in any case.
void add_filter(GtkFileChooser* chooser, const FileFilter& filter) {
  GtkFileFilter* gtk_filter = gtk_file_filter_new();
  gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
  for (const auto& extension : filter.extensions) {
    std::string pattern = "*.";
    // A letter becomes a two-character class and anything without case is kept as it is, so "mp3"
    // gives "*.[mM][pP]3".
    for (char c : extension) {
      const char lower = g_ascii_tolower(c);
      const char upper = g_ascii_toupper(c);
      if (lower == upper) {
        pattern += c;
      } else {
        pattern += '[';
        pattern += lower;
        pattern += upper;
        pattern += ']';
      }
    }
    gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
  }
  gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes ownership
}

// Lives on the heap because it must survive from the posted task until the user answers. Whoever
// sets the answer deletes it: on_response, or the posted task when no dialog could be made.
struct PendingDialog {
  GtkFileChooserNative* dialog;
  std::promise<std::optional<std::vector<std::string>>> answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  std::optional<std::vector<std::string>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    // Both the list and each string in it belong to the caller, so every name is copied before it
    // is freed and the list nodes go last.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = files; item != nullptr; item = item->next) {
      paths.emplace_back(static_cast<char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(files);
    // An accepted dialog that yields no path stays nullopt, so a list handed back is never empty.
    if (!paths.empty())
      chosen = std::move(paths);
  }
  // The waiting thread may resume right here. It holds only the future, whose shared state
  // outlives the promise, so deleting pending afterwards is harmless to it.
  pending->answer.set_value(std::move(chosen));
  g_object_unref(pending->dialog);
  delete pending;
}

// Shows the dialog on the UI thread and waits (on the calling thread) for the answer.
std::optional<std::vector<std::string>> run_chooser(UiDispatcher& ui,
                                                    std::function<GtkFileChooserNative*()> make) {
  auto* pending = new PendingDialog{nullptr, {}};
  // Taken before posting: once the task is queued, the UI thread may answer and delete pending at
  // any moment.
  auto answer = pending->answer.get_future();
  ui.post([pending, make = std::move(make)] {
    pending->dialog = make();
    if (pending->dialog == nullptr) {
      pending->answer.set_value(std::nullopt);
      delete pending;
      return;
    }
    g_signal_connect(pending->dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
  });
  return answer.get();
}

}  // namespace

std::optional<std::vector<std::string>> GtkDialogs::choose_files_to_open(
    const OpenDialogOptions& options) {
  return run_chooser(ui_, [this, options]() {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, host_.toplevel(options.owner), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
    // The answer is read as file names, which only local files have.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    if (options.filter)
      add_filter(GTK_FILE_CHOOSER(dialog), *options.filter);
    return dialog;
  });
}

std::optional<std::string> GtkDialogs::choose_file_to_save(const SaveDialogOptions& options) {
  auto chosen = run_chooser(ui_, [this, options]() {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(options.title.c_str(), host_.toplevel(options.owner),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    // Replacing an existing file is confirmed by the dialog, as users expect.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!options.start_folder.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options.start_folder.c_str());
    if (!options.file_name.empty())
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), options.file_name.c_str());
    if (options.filter)
      add_filter(GTK_FILE_CHOOSER(dialog), *options.filter);
    return dialog;
  });
  if (!chosen || chosen->empty())
    return std::nullopt;
  return chosen->front();
}

void GtkDialogs::show_warning(const std::string& caption, const std::string& text) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  ui_.post([caption, text, done] {
    // The text goes through "%s" so that a percent sign in it is shown, not read as a format.
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    // A signal handler gets only a raw pointer, so a heap-held shared_ptr keeps the promise alive
    // after the posted task is gone. The handler deletes it, then destroys the box, so the promise
    // is set once. Closing the window also counts as a response and ends the wait.
    auto* keep = new std::shared_ptr<std::promise<void>>(done);
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer data) {
                       auto* promise = static_cast<std::shared_ptr<std::promise<void>>*>(data);
                       (*promise)->set_value();
                       delete promise;
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     keep);
    gtk_widget_show_all(box);
  });
  finished.wait();
}

}  // namespace vantor::linux_edition
