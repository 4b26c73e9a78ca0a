// What the process still does once its window has closed, before it ends.
#pragma once

#include <chrono>

#include "platform/app.h"

namespace app {

struct AfterCloseBounds {
  // The Stops already asked for: a handover's own bound, and a moment for
  // the stop body that ends capture before it.
  std::chrono::milliseconds stops;
  // The webhook's queue, once the Stops have handed over.
  std::chrono::milliseconds webhook;
  // Before all of this, while the closed window is hidden: the page's last
  // saves (a delayed save of the settings). Each answers in milliseconds,
  // but the first protection of a secret may wait 3 s on a locked keyring.
  // A record's send under way is waited for within its own limits.
  std::chrono::milliseconds page_saves{10000};
};
AfterCloseBounds default_after_close_bounds();

// The longest a process goes on once its window has closed: what a later
// start waits for before it opens.
std::chrono::milliseconds finishing_bound(AfterCloseBounds bounds = default_after_close_bounds());

// Raises the finishing mark for the bridge's port, so that a start that finds
// the port taken is told the program is still finishing. Called when the
// window closes, before the page's last saves.
void mark_finishing(const platform::App& app);

// Waits until every Stop asked for has handed over its transcript, at most
// `bounds.stops`, and then until the webhook's queue is sent, at most
// `bounds.webhook` more. Nothing else is waited for, stopped or closed: a
// recording that runs keeps running, and an ask still waiting for the chat
// service is not waited for.
void hand_on_after_close(platform::App& app, AfterCloseBounds bounds = default_after_close_bounds());

}  // namespace app
