/*
 * Drives the speech model download over real HTTP: a local server hands out whole, short, foreign,
 * endless and stalled bodies, and the tests check the files left behind, the error text and the
 * events. Bytes go from whole_model() through serve_in_pieces(), serve_chunked() or a test's own
 * provider to a route on FakeModelHost, then through download_model_file() into a partial file
 * beside the target. The target itself may appear or change only when the model is whole. A route
 * must be added before the download that asks for it, and a held response goes on only after
 * release().
 */
#include "audio/speech_model.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/test_home.h"
#include "support/file_bytes.h"
#include "fakes/fake_events.h"
#include "platform/folders.h"
#include "support/whisper_model_writer.h"

namespace audio {
namespace {

using nlohmann::json;

using testsupport::read_file;

// A fake model host on an ephemeral port of 127.0.0.1. Routes may be added
// while it runs: one handler looks them up.
class FakeModelHost {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // The port is bound before the thread starts, so url() gives a usable address as soon as the
  // constructor returns. The thread is started in the body, once all members exist, because the
  // handler uses mutex_ and routes_, which are declared after thread_.
  FakeModelHost() {
    server_.set_tcp_nodelay(true);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler is copied out under the lock and run after the lock is dropped, so a slow one
      // blocks neither on() nor the lookup for another request.
      Handler h;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = routes_.find(req.path);
        if (it != routes_.end()) h = it->second;
      }
      if (h) {
        h(req, res);
      } else {
        res.status = 404;
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The order matters. A provider may be waiting for released(), and the listening call returns
  // only when its workers are done, so without release() first the join could wait for good.
  ~FakeModelHost() {
    release();
    server_.stop();
    thread_.join();
  }
  // Adding a path again replaces its handler. Lookup is by the exact path, without the query
  // string.
  void on(const std::string& path, Handler h) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = std::move(h);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Lets a held response go on.
  void release() { released_.store(true); }
  bool released() const { return released_.load(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Set by the test and polled on the server's threads, hence atomic. It is not set back, so one
  // release() also lets through responses held later.
  std::atomic<bool> released_{false};
  std::mutex mutex_;
  std::map<std::string, Handler> routes_;  // guarded by mutex_
};

// A whole model as the host serves it: the download keeps nothing less.
const std::string& whole_model() {
  // Built on the first call and kept until the process ends, so providers may refer to it after
  // their handler has returned. The check is an EXPECT because a fatal ASSERT cannot stand in a
  // lambda that returns a value.
  static const std::string bytes = [] {
    const auto path = testenv::home() / "served" / "tiny.bin";
    auto written = testmodels::write_whisper_model(path, testmodels::tiny_shape());
    EXPECT_TRUE(written.ok()) << written.error();
    return read_file(path);
  }();
  return bytes;
}

// Serves `body` in pieces with its length announced, the connection dropped
// once `sent` bytes have gone out.
void serve_in_pieces(httplib::Response& res, const std::string& body, size_t sent) {
  // The provider runs after the handler has returned and holds `body` by reference, so the caller
  // must pass a string that outlives the response. With `sent` at 50000, five pieces of 10000 go
  // out and the call at offset 50000 returns false, which drops the connection. With `sent` equal
  // to the body's size, the announced length is reached first.
  res.set_content_provider(body.size(), "application/octet-stream",
                           [&body, sent](size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset >= sent) return false;
                             sink.write(body.data() + offset, std::min<size_t>(10000, sent - offset));
                             return true;
                           });
}

// Serves `body` chunked, the last chunk sent once it has all gone out.
void serve_chunked(httplib::Response& res, std::string body) {
  // The provider owns its body, so a temporary such as a substr() may be passed, unlike in
  // serve_in_pieces(). A body of 60000 bytes goes out as 25000, 25000 and 10000; the next call
  // finds the offset at the end and calls done().
  res.set_chunked_content_provider("application/octet-stream",
                                   [body = std::move(body)](size_t offset, httplib::DataSink& sink) {
                                     if (offset >= body.size()) {
                                       sink.done();
                                       return true;
                                     }
                                     return sink.write(body.data() + offset,
                                                       std::min<size_t>(25000, body.size() - offset));
                                   });
}

class DownloadModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per test name, emptied first so that a repeated run starts clean. The models
    // folder is not created here, so a first download has to make it.
    dir = testenv::home() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir);
    target = dir / "resources" / "models" / "ggml-base.en.bin";
    host.on("/model", [](const httplib::Request&, httplib::Response& res) {
      serve_in_pieces(res, whole_model(), whole_model().size());
    });
  }

  // `free_before`: the folder's free bytes before the download, less what
  // the partial file takes as it grows; unset, the real free space.
  Result<void> download(const std::string& path, uint64_t max_bytes = kMaxModelBytes,
                        std::optional<uint64_t> free_before = std::nullopt) {
    ModelDownload d{host.url(path), target, std::chrono::seconds(60), max_bytes};
    if (free_before) {
      // Plays a disk that fills as the download grows: with 1048576 bytes free before and 300000
      // in the partial file, it reports 748576. While there is no partial file, file_size() sets
      // `ec` and nothing is taken off.
      d.free_space = [this, free_before](const std::filesystem::path&) -> Result<uint64_t> {
        std::error_code ec;
        const auto taken = std::filesystem::file_size(part(), ec);
        return *free_before - (ec ? 0 : taken);
      };
    }
    return download_model_file(d, events);
  }
  std::filesystem::path part() const {
    // `+=` extends the file name, giving ggml-base.en.bin.part in the same folder, where `/=`
    // would add a path component.
    auto p = target;
    p += ".part";
    return p;
  }
  bool part_left() const { return std::filesystem::exists(part()); }

  FakeModelHost host;
  fakes::FakeEvents events;
  std::filesystem::path dir;
  std::filesystem::path target;
};

// The target has to equal what model_path() gives, or a finished download would land where that
// path does not point.
TEST(ModelDownload, FetchesTheFileItselfIntoTheModelPath) {
  auto d = model_download();
  ASSERT_TRUE(d.ok());
  EXPECT_THAT(d->url, ::testing::EndsWith("/ggml-base.en.bin?download=true"));
  EXPECT_EQ(d->target, *model_path());
  EXPECT_EQ(d->target.parent_path().filename(), "models");
  EXPECT_EQ(d->target.parent_path().parent_path().filename(), "resources");
  EXPECT_EQ(d->stall_timeout, std::chrono::seconds(60));
}

// Progress may repeat a value but not fall, and it ends at 100. Completion has to be the last
// event of all, after the final progress.
TEST_F(DownloadModelTest, WritesTheWholeBodyWithProgressThenComplete) {
  ASSERT_TRUE(download("/model").ok());
  EXPECT_EQ(read_file(target), whole_model());
  EXPECT_FALSE(part_left());
  auto progress = events.payloads("model-download-progress");
  ASSERT_FALSE(progress.empty());
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]);
  EXPECT_EQ(progress.back(), json(100));
  auto all = events.events();
  EXPECT_EQ(all.back().first, "model-download-complete");
  EXPECT_EQ(all.back().second, json(nullptr));
}

TEST_F(DownloadModelTest, ReplacesAnExistingModelAndFollowsRedirects) {
  std::filesystem::create_directories(target.parent_path());
  // The temporary stream closes at the end of this statement, so the old bytes are in the file
  // before the download starts.
  std::ofstream(target) << "old model bytes";
  host.on("/old", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(host.url("/model"));
  });
  ASSERT_TRUE(download("/old").ok());
  EXPECT_EQ(read_file(target), whole_model());
}

TEST_F(DownloadModelTest, OnePieceWithALengthGivesOneEventOfOneHundred) {
  // Eight bytes received of eight announced are 100 percent, so that event goes out although the
  // body is then refused. Progress counts bytes and does not vouch for the model.
  host.on("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(whole_model().substr(0, 8), "application/octet-stream");
  });
  auto r = download("/small");
  EXPECT_EQ(events.payloads("model-download-progress"), (std::vector<json>{100}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The download is not a whole speech model: it ends after 8 bytes, inside its header");
}

// A chunked response announces no total, so there is nothing to take a percentage of.
TEST_F(DownloadModelTest, WithoutALengthThereIsNoProgressButACompletion) {
  host.on("/chunked", [](const httplib::Request&, httplib::Response& res) {
    serve_chunked(res, whole_model());
  });
  ASSERT_TRUE(download("/chunked").ok());
  EXPECT_TRUE(events.payloads("model-download-progress").empty());
  EXPECT_EQ(events.payloads("model-download-complete").size(), 1u);
  EXPECT_EQ(read_file(target), whole_model());
}

TEST_F(DownloadModelTest, KeepsOnlyAWholeModelAndSaysWhyNot) {
  const std::string& model = whole_model();
  const std::string size = std::to_string(model.size());
  const std::string html = "<!DOCTYPE html><html><body>Repository not found</body></html>";
  host.on("/model.bin", [&](const httplib::Request&, httplib::Response& res) {
    serve_in_pieces(res, model, model.size());
  });
  host.on("/html", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(html, "text/html");
  });
  host.on("/truncated", [&](const httplib::Request&, httplib::Response& res) {
    serve_in_pieces(res, model, 50000);
  });
  host.on("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/octet-stream");
  });
  host.on("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such file", "text/plain");
  });
  // This body and the next are true beginnings of a model and end with a proper last chunk, so
  // HTTP sees nothing missing. Only the model's own layout shows the cut, and the error names the
  // part it falls in.
  host.on("/chunked-short", [&](const httplib::Request&, httplib::Response& res) {
    serve_chunked(res, model.substr(0, 1004));
  });
  host.on("/chunked-four", [&](const httplib::Request&, httplib::Response& res) {
    serve_chunked(res, model.substr(0, 4));
  });
  host.on("/chunked-whole", [&](const httplib::Request&, httplib::Response& res) {
    serve_chunked(res, model);
  });
  // No length, no chunks: the end of the body is the connection's close,
  // which comes half-way.
  const size_t closed_at = (model.size() / 2 + 9999) / 10000 * 10000;
  // closed_at is half the size rounded up to whole writes of 10000: a model of 123456 bytes has a
  // half of 61728, which gives 70000. The offset therefore lands on it exactly, and the count in
  // the expected error is known beforehand.
  host.on("/closed-early", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= closed_at) return false;
      return sink.write(model.data() + offset, 10000);
    });
  });
  // done() is not called, so the stream runs until a write fails or the server stops. Sixteen
  // pieces of 65536 bytes make exactly 1 MiB; the seventeenth passes the cap.
  host.on("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      return sink.write(model.data(), 65536);
    });
  });
  const std::string folder = target.parent_path().string();
  struct Limits {
    uint64_t max_bytes;
    std::optional<uint64_t> free_before;  // unset: the disk's own
  };
  constexpr uint64_t kMiB = 1 << 20;
  const Limits kUsual{kMaxModelBytes, std::nullopt};
  // The served model must be larger than 1 MiB for this limit and the next to refuse it. A smaller
  // test model would turn those cases into successes.
  const Limits kSmallCap{kMiB, std::nullopt};
  const Limits kLittleRoom{kMaxModelBytes, kMiB};
  struct Case {
    std::string name;
    std::string path;
    std::string error;  // the reason's start; empty: the download succeeds
    Limits limits;
  };
  // Each error is matched by its start, so a transport reason, a tensor name or a varying count
  // may follow. /model.bin is used three times: the same response succeeds, passes the cap or
  // lacks room, by the limits alone.
  const std::vector<Case> cases = {
      {"a small model", "/model.bin", "", kUsual},
      {"an HTML page with 200", "/html",
       "The server sent something that is not a speech model (text/html)", kUsual},
      {"an empty body with 200", "/empty",
       "The server sent something that is not a speech model (application/octet-stream)", kUsual},
      {"fewer bytes than announced", "/truncated",
       "The download ended early after 50000 of " + size + " bytes: ", kUsual},
      {"not found", "/missing", "HTTP 404 Not Found", kUsual},
      {"chunked with a short body", "/chunked-short",
       "The download is not a whole speech model: it ends after 1004 bytes, inside its mel filters", kUsual},
      {"chunked, four bytes", "/chunked-four",
       "The download is not a whole speech model: it ends after 4 bytes, inside its header", kUsual},
      {"no length and closed early", "/closed-early",
       "The download is not a whole speech model: it ends after " + std::to_string(closed_at) +
           " bytes, inside its tensor ",
       kUsual},
      {"an endless stream", "/endless",
       "The download passed 1 MiB, more than a speech model can be, and was stopped", kSmallCap},
      {"a length past the cap", "/model.bin",
       "The server announced " + size + " bytes, more than the 1 MiB a speech model can be", kSmallCap},
      {"a length past the free space", "/model.bin",
       "Not enough free space for the speech model in " + folder + ": it needs ", kLittleRoom},
      {"a stream past the free space", "/chunked-whole",
       "Not enough free space for the speech model in " + folder + ": the download was stopped after ",
       kLittleRoom},
  };
  // A refused download must neither create a target nor touch one already there, so the whole
  // table runs once for each situation.
  for (const bool had_model : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (had_model ? ", over an earlier model" : ", first download"));
      std::filesystem::remove_all(target.parent_path());
      if (had_model) {
        std::filesystem::create_directories(target.parent_path());
        std::ofstream(target) << "previous model";
      }
      // The recorder keeps its events from case to case, so completions are compared with the
      // count before this download and not with zero.
      const size_t completions = events.payloads("model-download-complete").size();
      auto r = download(c.path, c.limits.max_bytes, c.limits.free_before);
      EXPECT_FALSE(part_left());
      if (c.error.empty()) {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(read_file(target), model);
        EXPECT_EQ(events.payloads("model-download-complete").size(), completions + 1);
        continue;
      }
      EXPECT_FALSE(r.ok());
      // Non-fatal, so an unexpected success is reported and the remaining cases still run; error()
      // is read only when there is one.
      if (!r.ok()) {
        EXPECT_THAT(r.error(), ::testing::StartsWith(c.error));
      }
      EXPECT_EQ(events.payloads("model-download-complete").size(), completions);
      if (had_model) {
        EXPECT_EQ(read_file(target), "previous model");
      } else {
        EXPECT_FALSE(std::filesystem::exists(target));
      }
    }
  }
}

TEST_F(DownloadModelTest, MissingModelCountsFromThePartFileOnlyOnceComplete) {
  EXPECT_FALSE(std::filesystem::exists(target));
  host.on("/held", [&](const httplib::Request&, httplib::Response& res) {
    const std::string& body = whole_model();
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               // The piece at offset 0 goes out at once, enough for a partial file
                               // and a first progress event. Later calls wait here until
                               // release().
                               if (offset > 0) {
                                 while (!host.released()) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 }
                               }
                               sink.write(body.data() + offset, std::min<size_t>(50000, body.size() - offset));
                               return true;
                             });
  });
  // The launch policy forces a thread of its own: a deferred call would start only at get(), and
  // the loop below would wait for progress that cannot come. That loop gives up after 400 turns of
  // 5 ms, about two seconds.
  auto first = std::async(std::launch::async, [&] { return download("/held"); });
  for (int i = 0; i < 400 && events.payloads("model-download-progress").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(events.payloads("model-download-progress").empty());
  EXPECT_TRUE(part_left());
  EXPECT_FALSE(std::filesystem::exists(target)) << "half a model never counts as the model";
  remove_partial_download(target);
  EXPECT_TRUE(part_left()) << "a running download keeps its file";

  // This route would succeed by itself, so the refusal can only come from the download still being
  // held.
  auto second = download("/model");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "A model download is already running");

  host.release();
  ASSERT_TRUE(first.get().ok());
  EXPECT_EQ(read_file(target), whole_model());
}

TEST_F(DownloadModelTest, AStalledTransferEnds) {
  host.on("/stalled", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(whole_model().size(), "application/octet-stream",
                             [&](size_t, size_t, httplib::DataSink&) {
                               // Headers go out, then nothing.
                               while (!host.released()) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               }
                               return false;
                             });
  });
  const auto start = std::chrono::steady_clock::now();
  // The stall limit is one second here, against 60 in the fixture's download(). The 30 seconds
  // allowed below leave room for a slow machine and would still expose a wait of the usual length.
  auto r = download_model_file(ModelDownload{host.url("/stalled"), target, std::chrono::seconds(1)},
                               events);
  const auto took = std::chrono::steady_clock::now() - start;
  host.release();
  ASSERT_FALSE(r.ok());
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_FALSE(part_left());
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(RemovePartialDownloads, RemovesWhatAClosedWindowLeftInEitherPlace) {
  auto exe_dir = platform::folders::executable_dir();
  auto data = platform::folders::data_home();
  ASSERT_TRUE(exe_dir.ok());
  ASSERT_TRUE(data.ok());
  // The first place is beside the test binary and not in the temporary home, so the folders made
  // there outlast the run; only the partial files have to go.
  const std::vector<std::filesystem::path> parts = {
      *exe_dir / "resources" / "models" / "ggml-base.en.bin.part",
      *data / "halvix" / "models" / "ggml-base.en.bin.part",
  };
  for (const auto& p : parts) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "lmgg half a model";
  }
  remove_partial_downloads();
  for (const auto& p : parts) EXPECT_FALSE(std::filesystem::exists(p)) << p;
}

}  // namespace
}  // namespace audio
