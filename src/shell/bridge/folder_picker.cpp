#include <gtk/gtk.h>
#include <sys/stat.h>

#include "base/text.h"
#include "shell/bridge/dispatcher.h"
#include "shell/bridge/web_window.h"
#include "shell/main/app.h"
#include "shell/texts.h"

namespace brevant::shell {
namespace {

// The answer of one call while its dialog is prepared and shown. Dropped unanswered (the
// UI thread no longer takes work, or the dialog went without a response), it answers that
// the dialog could not be opened.
struct PendingChoice {
  Answer answer;
  explicit PendingChoice(Answer a) : answer(std::move(a)) {}
  ~PendingChoice() {
    if (!answer.answered()) answer.fail(std::string(kFolderDialogFailed));
  }
};

// The folder dialog of one call: shown on the UI thread and answered from its response
// signal, so the UI thread's loop runs on while the user chooses (no nested loop).
struct FolderDialog {
  GtkFileChooserNative* dialog = nullptr;
  std::shared_ptr<PendingChoice> pending;
};

void answerChoice(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<FolderDialog> shown(static_cast<FolderDialog*>(data));
  Value chosen;  // null: cancelled, or not a local folder
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native))) {
      if (char* path = g_file_get_path(file)) {
        chosen = validUTF8(path);
        g_free(path);
      }
      g_object_unref(file);
    }
  }
  shown->pending->answer.succeed(chosen);
  g_object_unref(shown->dialog);
}

void showFolderDialog(const std::optional<std::string>& from,
                      std::shared_ptr<PendingChoice> pending) {
  auto main = windowLabelled("main");
  GtkWindow* owner = main ? main->window : nullptr;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(std::string(kFolderDialogTitle).c_str(), owner,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  // Only an existing folder (links followed) is a start; anything else opens the default.
  struct stat st;
  if (from && !from->empty() && ::stat(from->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), from->c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), owner != nullptr);
  auto* shown = new FolderDialog{dialog, std::move(pending)};
  g_signal_connect(dialog, "response", G_CALLBACK(answerChoice), shown);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void pickFolder(Shell& shell, CommandCall call) {
  auto from = readOptionalText(call, "from");
  if (!from) {
    call.answer.send(std::unexpected(from.error()));
    return;
  }
  if (!calledFromMainPage(*call.view, shell.settings().serverUrl)) {
    call.answer.fail(std::string(kRefusePickFolder));
    return;
  }
  // The answer travels with the dialog to the UI thread.
  auto pending = std::make_shared<PendingChoice>(std::move(call.answer));
  shell.post([from = std::move(*from), pending] { showFolderDialog(from, pending); });
}

}  // namespace brevant::shell
