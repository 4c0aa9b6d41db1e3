/*
 * Shows a modal yes/no warning with GTK.
 */
#include <gtk/gtk.h>

#include "platform/dialog.h"

namespace platform {

Answer AskYesNo(const std::string& caption, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return Answer::NoDisplay;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_YES_NO, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // No is the default, so Enter declines.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  // Closing the window also gives No.
  return response == GTK_RESPONSE_YES ? Answer::Yes : Answer::No;
}

}  // namespace platform
