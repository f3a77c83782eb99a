#include <gtk/gtk.h>
#include <sys/stat.h>

#include "base/text.h"
#include "shell/badge/notifications.h"
#include "shell/bridge/dispatcher.h"
#include "shell/main/app.h"
#include "shell/texts.h"

namespace brevant::shell {
namespace {

// The folder dialog of one call: shown on the UI thread and answered from its response
// signal, so the UI thread's loop runs on while the user chooses (no nested loop).
struct FolderDialog {
  GtkFileChooserNative* dialog = nullptr;
  Answer answer;
};

void answerChoice(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<FolderDialog> pending(static_cast<FolderDialog*>(data));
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
  pending->answer.succeed(chosen);
  g_object_unref(pending->dialog);
}

void showFolderDialog(Shell& shell, std::optional<std::string> from, Answer answer) {
  GtkWindow* owner = findMainWindow(shell);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(std::string(kFolderDialogTitle).c_str(), owner,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  struct stat st;
  if (from && !from->empty() && ::stat(from->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), from->c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), owner != nullptr);
  auto* pending = new FolderDialog{dialog, std::move(answer)};
  g_signal_connect(dialog, "response", G_CALLBACK(answerChoice), pending);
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
  // The answer travels with the dialog; a UI thread that no longer takes work fails it.
  auto answer = std::make_shared<Answer>(std::move(call.answer));
  bool posted = shell.post([&shell, from = std::move(*from), answer]() mutable {
    showFolderDialog(shell, std::move(from), std::move(*answer));
  });
  if (!posted) answer->fail(std::string(kFolderDialogFailed));
}

}  // namespace brevant::shell
