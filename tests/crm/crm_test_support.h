// Shared pieces of the CRM tests: a temporary settings folder with an App,
// scoped environment changes, a free loopback port and a fake browser that
// performs the provider's redirect to the sign-in's listener.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crm/crm.h"
#include "crm/environment.h"
#include "crm/oauth_url.h"
#include "fakes/fake_events.h"
#include "platform/app.h"
#include "platform/http_client.h"

namespace crm::testing {

// Sets and unsets variables; restores every touched one when destroyed, and
// forgets the values `.env` loads put in the CRM table, before and after.
class ScopedEnv {
 public:
  ScopedEnv() { crm::env::clear_table(); }
  ~ScopedEnv() {
    crm::env::clear_table();
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable the CRM code reads.
inline const std::vector<std::string>& crm_variables() {
  static const std::vector<std::string> names = {
      "SF_SCOPES", "SF_AUTH_URL", "SF_TOKEN_URL", "SF_CLIENT_ID",
      "HS_SCOPES", "HS_AUTH_URL", "HS_TOKEN_URL", "HS_CLIENT_ID", "HS_API_BASE_URL",
      "HS_CLIENT_SECRET", "ZOHO_SCOPES", "ZOHO_AUTH_URL", "ZOHO_TOKEN_URL",
      "ZOHO_CLIENT_ID", "ZOHO_API_BASE_URL", "DYN_SCOPES", "DYN_AUTH_URL",
      "DYN_TOKEN_URL", "DYN_CLIENT_ID", "DYN_API_BASE_URL", "LOOPBACK_PORT", "REDIRECT_URI"};
  return names;
}

// A temporary data folder (XDG_DATA_HOME) and working folder, an App on it,
// and none of the CRM variables set.
class CrmTest : public ::testing::Test {
 protected:
  CrmTest() : app_("com.halvix.test", events_) {
    char pattern[] = "/tmp/halvix-crm-XXXXXX";
    root_ = ::mkdtemp(pattern);
    env_.set("XDG_DATA_HOME", (root_ / "data").string());
    env_.set("HOME", (root_ / "home").string());
    for (const auto& name : crm_variables()) env_.unset(name);
    std::filesystem::create_directories(root_ / "work");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_ / "work");
  }
  ~CrmTest() override {
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path root_;
  std::filesystem::path old_cwd_;
  ScopedEnv env_;
  fakes::FakeEvents events_;
  platform::App app_;
};

// A port that was free a moment ago (bound to 0, then released).
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A connected TCP socket to 127.0.0.1:port, or -1.
inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What arrives on `fd` until the peer closes or `limit` passes.
inline std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends `bytes` on a new connection and gives the whole reply (the peer closes).
inline std::string exchange_raw(int port, const std::string& bytes,
                                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  int fd = connect_loopback(port);
  if (fd < 0) return "<no connection>";
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply = read_until_closed(fd, limit);
  ::close(fd);
  return reply;
}

// Stands in for the user's browser: records the authorization address, then
// (on its own thread, as a browser would) requests the callback target that
// `redirect` builds from the attempt's state, on the listener's port. Targets
// that `forged` builds are requested first, one after another, as a hostile
// page open in the same browser would.
class FakeBrowser {
 public:
  using Redirect = std::function<std::string(const std::string& state)>;
  using Forged = std::function<std::vector<std::string>(const std::string& state)>;
  struct Answer {
    long status = 0;  // -1: no answer
    std::string page;
  };

  FakeBrowser(int port, Redirect redirect, Forged forged = nullptr)
      : port_(port), redirect_(std::move(redirect)), forged_(std::move(forged)) {}
  ~FakeBrowser() {
    for (auto& t : threads_) t.join();
  }

  crm::BrowserOpener opener() {
    return [this](const std::string& url) -> platform::Result<void> {
      std::lock_guard<std::mutex> lock(mutex_);
      opened_.push_back(url);
      if (!redirect_) return platform::ok();
      std::string state = crm::query_param(url, "state").value_or("");
      std::vector<std::string> forged = forged_ ? forged_(state) : std::vector<std::string>{};
      std::string target = redirect_(state);
      threads_.emplace_back([this, forged, target] {
        for (const auto& f : forged) {
          Answer a = get(f);
          std::lock_guard<std::mutex> l(mutex_);
          forged_answers_.push_back(a);
        }
        Answer a = get(target);
        std::lock_guard<std::mutex> l(mutex_);
        status_ = a.status;
        page_ = a.page;
      });
      return platform::ok();
    };
  }
  // The answers to the forged targets, in order, once the browser is done.
  std::vector<Answer> forged_answers() {
    page();
    std::lock_guard<std::mutex> lock(mutex_);
    return forged_answers_;
  }
  // Waits for the browser's request to finish, then gives the page.
  std::string page() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    return page_;
  }
  long status() {
    page();
    return status_;
  }
  std::vector<std::string> opened() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }

 private:
  Answer get(const std::string& target) {
    auto r = platform::http::get("http://127.0.0.1:" + std::to_string(port_) + target, {},
                                 std::chrono::seconds(20));
    if (r.ok()) return {r->status, r->body};
    return {-1, r.error()};
  }

  int port_;
  Redirect redirect_;
  Forged forged_;
  std::vector<Answer> forged_answers_;  // guarded by mutex_
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::thread> threads_;
  long status_ = 0;
  std::string page_;
};

}  // namespace crm::testing
