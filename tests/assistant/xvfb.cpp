/*
 * Runs a virtual X server as a child process for tests. The constructor spawns it, learns its
 * display number through a pipe and polls until a connection succeeds; the destructor terminates
 * and reaps it. Drawing and error counting each open a short-lived connection of their own by
 * display name, so they need the child to be running.
 */
#include "assistant/xvfb.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

namespace xvfb_testing {

Xvfb::Xvfb(int width, int height) {
  // -displayfd lets the server pick a free display itself: two tests choosing
  // one by looking at /tmp could both take the same number.
  int fds[2];
  // Returning here leaves pid_ at -1 and ready_ false, so the destructor has nothing to kill.
  if (pipe(fds) != 0) return;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-noreset",
                        "-nolisten", "tcp", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading. Otherwise a child that exits without
  // printing a number would never produce end of file, and the read loop would hang.
  close(fds[1]);
  std::string number;
  char c;
  while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return;
  name_ = ":" + number;
  // At most 100 tries with 50 ms between them, about five seconds of sleep in total.
  for (int i = 0; i < 100 && pid_ > 0 && !ready_; ++i) {
    if (::Display* d = XOpenDisplay(name_.c_str())) {
      XCloseDisplay(d);
      ready_ = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

void Xvfb::fill(int x, int y, int w, int h, unsigned long rgb) {
  ::Display* d = XOpenDisplay(name_.c_str());
  if (d == nullptr) return;
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

namespace {
// Xlib handlers are plain functions without a user argument, so the count has to be global.
std::atomic<int> g_seen{0};
int count_error(Display*, XErrorEvent*) {
  ++g_seen;
  return 0;
}
}  // namespace

int Xvfb::errors_reaching_own_handler(int requests) {
  Display* d = XOpenDisplay(name_.c_str());
  if (d == nullptr) return -1;
  g_seen = 0;
  auto* previous = XSetErrorHandler(&count_error);
  for (int i = 0; i < requests; ++i) {
    // No such window: BadWindow.
    XMapWindow(d, static_cast<Window>(0x7fffff0));
    // XMapWindow only queues the request. The round trip brings its error to the handler before
    // the next request is made.
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return g_seen;
}

}  // namespace xvfb_testing
