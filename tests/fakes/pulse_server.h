// A private PulseAudio server for one test, started and stopped by
// tests/harness/pulse (which documents the profiles), plus helpers that run
// the sound tools (paplay, sox, espeak-ng) against it. Needs the target to
// define HALVIX_TEST_HARNESS_DIR.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_context.h"

extern char** environ;

namespace fakes {

// Runs argv[0] found on PATH, waits for it, returns true on exit status 0.
// Its standard output is discarded.
inline bool run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class PulseServer {
 public:
  // nullptr when the server did not start (the script prints its log).
  static std::unique_ptr<PulseServer> start(const std::string& profile = "full") {
    char tmpl[] = "/tmp/halvix-pulse-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return nullptr;
    // The destructor stops the server and removes its folder, also after a failed start.
    auto server = std::unique_ptr<PulseServer>(new PulseServer(tmpl));
    if (!run_tool({script(), "start", server->dir_, profile})) return nullptr;
    std::ifstream address(server->dir_ + "/server");
    std::getline(address, server->address_);
    std::ifstream pid(server->dir_ + "/pid");
    pid >> server->pid_;
    return server;
  }

  ~PulseServer() {
    thaw();
    (void)run_tool({script(), "stop", dir_});
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& address() const { return address_; }
  const std::string& dir() const { return dir_; }

  platform::PulseOptions options() const {
    platform::PulseOptions o;
    o.server = address_;
    return o;
  }

  // Ends the server at once, as a crash would.
  void kill_now() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  // Stops the server's process (SIGSTOP) until thaw(): a server that has
  // frozen, whose socket still takes connections. The destructor thaws it.
  void freeze() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  // Waits until a record stream named `name` is connected, at most `limit`.
  bool wait_for_record_stream(const std::string& name, std::chrono::milliseconds limit) const {
    const std::string command = "pactl --server='" + address_ + "' list source-outputs 2>/dev/null";
    const std::string wanted = "media.name = \"" + name + "\"";
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string listing;
      if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) listing.append(buffer, n);
        ::pclose(pipe);
      }
      if (listing.find(wanted) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Plays a sound file into `sink` and waits until it has been played.
  bool play(const std::string& sink, const std::filesystem::path& file) const {
    return run_tool({"paplay", "--server=" + address_, "--device=" + sink, file.string()});
  }

 private:
  explicit PulseServer(std::string dir) : dir_(std::move(dir)) {}
  static std::string script() { return std::string(HALVIX_TEST_HARNESS_DIR) + "/pulse"; }

  std::string dir_;
  std::string address_;
  pid_t pid_ = 0;
};

// A socket that takes connections into its backlog and never answers: a
// server that hangs.
class StuckServer {
 public:
  StuckServer() {
    char tmpl[] = "/tmp/halvix-stuck-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    const std::string path = dir_ + "/native";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0) {
      address_ = "unix:" + path;
    }
  }
  ~StuckServer() {
    if (fd_ >= 0) ::close(fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  StuckServer(const StuckServer&) = delete;
  StuckServer& operator=(const StuckServer&) = delete;

  // Empty when the socket could not be set up.
  const std::string& address() const { return address_; }

 private:
  std::string dir_;
  std::string address_;
  int fd_ = -1;
};

// A mono sine of `seconds` at `rate` and peak `amplitude` (0..1), as WAV.
inline bool make_sine(const std::filesystem::path& out, double seconds, int rate, double amplitude,
                      int frequency = 440) {
  return run_tool({"sox", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", out.string(),
                   "synth", std::to_string(seconds), "sine", std::to_string(frequency), "vol",
                   std::to_string(amplitude)});
}

// Speech by espeak-ng, with a faint tone mixed in so that no 10 ms stretch of
// it is digital silence (the capture drops all-zero packets).
inline bool make_speech(const std::filesystem::path& out, const std::string& text) {
  const auto dir = out.parent_path();
  const auto speech = dir / "speech-raw.wav";
  const auto tone = dir / "speech-tone.wav";
  if (!run_tool({"espeak-ng", "-w", speech.string(), text})) return false;
  if (!run_tool({"sox", speech.string(), "-r", "48000", "-c", "1", "-b", "16",
                 (dir / "speech-48k.wav").string()})) {
    return false;
  }
  // The tone must last exactly as long as the speech: sox reads the length.
  if (!run_tool({"sox", (dir / "speech-48k.wav").string(), tone.string(), "synth", "sine", "300",
                 "vol", "0.01"})) {
    return false;
  }
  return run_tool({"sox", "-m", (dir / "speech-48k.wav").string(), tone.string(), out.string()});
}

// Length of a PCM WAV file in seconds, 0 when it cannot be read.
inline double wav_seconds(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  char riff[12];
  if (!in.read(riff, 12)) return 0;
  uint32_t byte_rate = 0;
  for (;;) {
    char id[4];
    uint32_t size = 0;
    if (!in.read(id, 4) || !in.read(reinterpret_cast<char*>(&size), 4)) return 0;
    const std::string name(id, 4);
    if (name == "fmt ") {
      std::vector<char> fmt(size);
      if (!in.read(fmt.data(), size) || size < 12) return 0;
      std::memcpy(&byte_rate, fmt.data() + 8, 4);
    } else if (name == "data") {
      return byte_rate == 0 ? 0 : static_cast<double>(size) / byte_rate;
    } else {
      in.seekg(size + (size & 1), std::ios::cur);
    }
  }
}

}  // namespace fakes
