// The GTK message dialog, for the web-view layer's own source only.
#pragma once

#include <memory>

#include "platform/message_dialog.h"

typedef struct _GtkWindow GtkWindow;

namespace platform {

// A dialog that stands in for `main_window` (borrowed; hidden while the
// dialog shows, and takes its title).
std::unique_ptr<MessageDialog> make_gtk_message_dialog(GtkWindow* main_window);

}  // namespace platform
