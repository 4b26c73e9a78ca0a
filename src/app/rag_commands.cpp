// The knowledge-base commands: decode the page's arguments and run the bodies
// of src/rag. Those that touch the store run as tasks, so the window stays
// live and progress events reach the page while a long addition or rebuild
// works; the manager's connection lock orders the writers, and the status,
// the list and the test search read beside them.
#include "app/dispatcher.h"
#include "platform/child_memory.h"
#include "rag/rag.h"

namespace app {
namespace {

Result<Json> null_or_error(Result<void> r) {
  if (!r.ok()) return std::move(r).take_error();
  return Json();
}

template <class T>
Result<Json> json_or_error(Result<T> r) {
  if (!r.ok()) return std::move(r).take_error();
  return Json(std::move(r).value());
}

}  // namespace

void register_rag_commands(CommandTable& t) {
  // Settings commands: off the UI thread, as the others (config_commands.cpp).
  t.add("get_rag_enabled", Mode::kAsync,
        [](CommandCall& c) -> Result<Json> { return Json(rag::get_rag_enabled(c.app())); });
  t.add("save_rag_enabled", Mode::kInOrder, [](CommandCall& c) -> Result<Json> {
    TRY_ASSIGN(bool enabled, c.flag("enabled"));
    return null_or_error(rag::save_rag_enabled(c.app(), enabled));
  });
  t.add("rag_status", Mode::kAsync,
        [](CommandCall& c) -> Result<Json> { return rag::rag_status(c.app()); });
  t.add("rag_list_files", Mode::kAsync, [](CommandCall&) { return rag::rag_list_files(); });
  t.add("rag_add_files", Mode::kAsync, [](CommandCall& c) -> Result<Json> {
    TRY_ASSIGN(auto paths, c.texts("paths"));
    return json_or_error(rag::rag_add_files(paths));
  });
  // Answers the number of documents added; with `reportFailures` true,
  // {"added": n, "failed": [{"error", "index", "name"}...]} so that the page
  // can name each file not stored and why.
  t.add("rag_add_files_with_content", Mode::kAsync, [](CommandCall& c) -> Result<Json> {
    TRY_ASSIGN(auto files, c.values("files"));
    TRY_ASSIGN(bool report, c.optional_flag("reportFailures", false));
    TRY_ASSIGN(rag::ContentAddition result, rag::rag_add_files_with_content(files));
    if (!report) return Json(result.added);
    Json failed = Json::array();
    for (const auto& f : result.failed) {
      failed.push_back({{"error", f.error}, {"index", f.index}, {"name", f.name}});
    }
    return Json{{"added", result.added}, {"failed", std::move(failed)}};
  });
  t.add("rag_delete_file", Mode::kAsync, [](CommandCall& c) -> Result<Json> {
    TRY_ASSIGN(int64_t id, c.i64("id"));
    return null_or_error(rag::rag_delete_file(id));
  });
  t.add("rag_build_index", Mode::kAsync,
        [](CommandCall&) { return null_or_error(rag::rag_build_index()); });
  // What the web engine's page processes hold (bytes), asked by the page
  // while a worker reads a document: a reader that grows past its limit is
  // ended. The kernel cuts the process name to 15 bytes.
  t.add("reader_memory", Mode::kSync, [](CommandCall&) -> Result<Json> {
    return Json(platform::children_resident_bytes("WebKitWebProces"));
  });
  t.add("test_rag_search", Mode::kAsync, [](CommandCall& c) -> Result<Json> {
    TRY_ASSIGN(auto query, c.text("query"));
    return json_or_error(rag::test_rag_search(query));
  });
}

}  // namespace app
