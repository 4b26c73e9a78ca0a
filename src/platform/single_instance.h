// One program per data folder, as desktop programs are: the first start owns
// a well-known name on the session bus made from the folder, and a later
// start asks that owner to bring its window forward instead of running beside
// it on the same files. Test sessions with folders of their own get names of
// their own. The bus drops the name when its owner ends, however it ends.
//
// claim() is called on the main thread, before the main loop runs; later
// starts are answered on a thread of the instance's own, and `present` runs
// on the main loop. set_finishing() may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace platform {

enum class InstanceClaim {
  kOwned,       // this process is the one program for the folder
  kPresented,   // another process is, and brought its window forward
  kUnanswered,  // another process is, but did not answer in time
  kUnshared,    // no session bus, or the earlier run is still finishing
                // past the bound: run as a program without the name
};

class SingleInstance {
 public:
  // `present` brings the window forward when a later start asks; it runs on
  // the main loop, possibly before the window exists.
  explicit SingleInstance(std::function<void()> present);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Claims `bus_name`. When its owner is finishing (its window closed, the
  // process still handing on what it holds), calls `waiting` once and waits
  // for that process to end, at most `finishing_bound`.
  InstanceClaim claim(const std::string& bus_name, std::chrono::milliseconds finishing_bound,
                      const std::function<void()>& waiting);

  // From now on a later start is told that this process is finishing, and
  // waits for it to end in place of asking for its window.
  void set_finishing();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bus name of the program `identifier` on the data folder `data_dir`:
// the identifier, then "i" and 16 hex digits of the folder's fingerprint.
std::string instance_bus_name(const std::string& identifier, const std::filesystem::path& data_dir);

}  // namespace platform
