// The file and folder choosers, and the message box start-up asks through.
#include "shell/gtk/gtk_shell.hpp"

namespace kavesk::gtk {

namespace {

std::optional<std::filesystem::path> run_chooser(GtkWidget* owner, const std::string& title,
                                                 GtkFileChooserAction action,
                                                 const std::vector<FileFilter>& filters) {
  auto chooser = adopt(gtk_file_chooser_native_new(title.c_str(), owner ? GTK_WINDOW(owner) : nullptr, action,
                                                   nullptr, nullptr));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser.get()), TRUE);
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser.get()), filter);
  }
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get())) != GTK_RESPONSE_ACCEPT) return std::nullopt;
  GText name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser.get())));
  if (!name) return std::nullopt;
  return std::filesystem::path(name.get());
}

}  // namespace

std::optional<std::filesystem::path> GtkShell::pick_folder(const std::string& title) {
  return run_chooser(window_.get(), title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {});
}

std::optional<std::filesystem::path> GtkShell::pick_file(const std::string& title,
                                                         const std::vector<FileFilter>& filters) {
  return run_chooser(window_.get(), title, GTK_FILE_CHOOSER_ACTION_OPEN, filters);
}

namespace {

// Titled and kept above, not yet run; the caller runs and destroys it.
GtkWidget* new_message_box(const std::string& text, MessageIcon icon, GtkButtonsType buttons) {
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                          icon == MessageIcon::error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                          buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "KAVESK");
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  return box;
}

int run_message_box(const std::string& text, MessageIcon icon, GtkButtonsType buttons) {
  GtkWidget* box = new_message_box(text, icon, buttons);
  const int response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return response;
}

}  // namespace

bool ask_ok_cancel(const std::string& text, MessageIcon icon) {
  // Start-up asks before the window layer exists; without a display no one can press OK.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  return run_message_box(text, icon, GTK_BUTTONS_OK_CANCEL) == GTK_RESPONSE_OK;
}

std::optional<bool> ask_retry(const std::string& text, const std::string& retry, const std::string& give_up) {
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
  GtkWidget* box = new_message_box(text, MessageIcon::error, GTK_BUTTONS_NONE);
  gtk_dialog_add_buttons(GTK_DIALOG(box), give_up.c_str(), GTK_RESPONSE_CLOSE, retry.c_str(),
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT);
  // Enter tries again: the work is still running, and the window is what the player came for. The
  // player sees which answer Enter gives: it is the suggested one, drawn in the theme's accent colour
  // and in bold (a message box's buttons are otherwise drawn alike, the suggested one too).
  GtkWidget* default_button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT);
  GtkStyleContext* style = gtk_widget_get_style_context(default_button);
  gtk_style_context_add_class(style, GTK_STYLE_CLASS_SUGGESTED_ACTION);
  auto marked = adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(marked.get(), "button { font-weight: bold; }", -1, nullptr);
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(marked.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_widget_grab_focus(default_button);
  const int response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace kavesk::gtk
