/*
 * Shows a blocking GTK error dialog in place of the main window. A nested GTK loop runs until the
 * user answers or a one-shot timer answers for them, and the timer's state lives on the stack of
 * that call.
 */
#include "platform/message_dialog_gtk.h"

#include <gtk/gtk.h>

namespace platform {
namespace {

class DesktopMessageDialog final : public MessageDialog {
 public:
  explicit DesktopMessageDialog(GtkWindow* main_window) : main_window_(main_window) {}

  void show_and_wait(const std::string& heading, const std::string& text) override {
    // The message replaces the window: what is behind it is about to end.
    gtk_widget_hide(GTK_WIDGET(main_window_));
    // The "%s" keeps a percent sign in the heading from being read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(main_window_, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", heading.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    if (const char* title = gtk_window_get_title(main_window_)) {
      gtk_window_set_title(GTK_WINDOW(dialog), title);
    }
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    struct Timer {
      GtkWidget* dialog;
      guint id;
    } timer{dialog, 0};
    timer.id = g_timeout_add_seconds(
        kTimeLimitSeconds,
        [](gpointer p) -> gboolean {
          auto* t = static_cast<Timer*>(p);
          // The source ends by returning G_SOURCE_REMOVE, so its id must not be removed again
          // below.
          t->id = 0;
          gtk_dialog_response(GTK_DIALOG(t->dialog), GTK_RESPONSE_DELETE_EVENT);
          return G_SOURCE_REMOVE;
        },
        &timer);
    gtk_dialog_run(GTK_DIALOG(dialog));
    // The user answered first: the pending timer still points into this stack frame.
    if (timer.id != 0) g_source_remove(timer.id);
    gtk_widget_destroy(dialog);
  }

 private:
  GtkWindow* main_window_;
};

}  // namespace

std::unique_ptr<MessageDialog> make_gtk_message_dialog(GtkWindow* main_window) {
  return std::make_unique<DesktopMessageDialog>(main_window);
}

}  // namespace platform
