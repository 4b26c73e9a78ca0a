// The knowledge-base command bodies; src/app decodes the arguments.
#include "config/config.h"
#include "rag/diagnostics.h"
#include "rag/rag.h"

namespace rag {
namespace {

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

const char* word(bool flag) { return flag ? "true" : "false"; }

}  // namespace

// Reads the setting through config on each call and keeps no copy here, so a saved change shows up
// at the next call if config returns it.
bool get_rag_enabled(const platform::App& app) {
  bool enabled = config::load_rag_enabled(app);
  print_line(std::string("get_rag_enabled called, returning: ") + word(enabled));
  return enabled;
}

Result<void> save_rag_enabled(const platform::App& app, bool enabled) {
  print_line(std::string("save_rag_enabled called with enabled: ") + word(enabled));
  // The result is held in a variable so that it can be printed first and then returned unchanged;
  // a failed save reaches the caller as an error.
  auto saved = config::save_rag_enabled(app, enabled);
  print_line("save_rag_enabled result: " +
             (saved.ok() ? std::string("Ok(())") : "Err(" + debug_quoted(saved.error()) + ")"));
  return saved;
}

// Returns plain JSON, not a Result, so each failure has to be folded into the answer: a missing
// manager becomes a text in last_indexed, a failed count becomes 0.
nlohmann::json rag_status(const platform::App& app) {
  bool enabled = config::load_rag_enabled(app);
  print_line(std::string("rag_status called, rag_enabled from main config: ") + word(enabled));
  auto manager = rag_manager();
  if (!manager.ok()) {
    // Uses the same four keys as the normal answer below, so a reader needs no second shape.
    // rag_enabled still holds the configured value.
    return {{"chunk_count", 0}, {"doc_count", 0}, {"last_indexed", "RAG not initialized"},
            {"rag_enabled", enabled}};
  }
  // A store that can't be read counts as empty: the status never fails.
  auto docs = (*manager)->list_documents();
  // Asked separately from the document list, so one can fail and show 0 while the other shows its
  // real number.
  auto chunks = (*manager)->chunk_count();
  return {{"chunk_count", chunks.ok() ? *chunks : 0},
          {"doc_count", docs.ok() ? docs->size() : 0},
          {"last_indexed", (*manager)->recovery_note().empty() ? "Not implemented yet"
                                                               : (*manager)->recovery_note()},
          {"rag_enabled", enabled}};
}

// Unlike rag_status, a store that can't be read is an error here, so the caller can tell it from a
// store with no documents.
Result<nlohmann::json> rag_list_files() {
  TRY_ASSIGN(auto manager, rag_manager());
  TRY_ASSIGN(auto docs, manager->list_documents());
  // Made an array explicitly: a default JSON value is null, and with no documents the loop would
  // leave it so instead of giving [].
  auto list = nlohmann::json::array();
  for (const auto& d : docs) {
    list.push_back({{"id", d.id}, {"path", d.path}, {"size", d.size}, {"title", d.title}});
  }
  return list;
}

Result<uint64_t> rag_add_files(const std::vector<std::string>& paths) {
  print_line("rag_add_files called with paths: " + debug_list(paths));
  auto manager = rag_manager();
  if (!manager.ok()) {
    print_line("RAG manager not available: " + manager.error());
    // The manager's Result has another value type than this function's, so only its error is moved
    // out. The printing comes first because the move may empty the text.
    return std::move(manager).take_error();
  }
  auto added = (*manager)->add_files(paths);
  print_line("rag_add_files result: " + (added.ok() ? "Ok(" + std::to_string(*added) + ")"
                                                    : "Err(" + debug_quoted(added.error()) + ")"));
  return added;
}

// A missing manager is the only error returned here; add_contents gives a plain ContentAddition,
// which is passed on whole, and only its added count is printed.
Result<ContentAddition> rag_add_files_with_content(const std::vector<nlohmann::json>& files) {
  print_line("RAG Add Files With Content: called with " + std::to_string(files.size()) + " files");
  auto manager = rag_manager();
  if (!manager.ok()) {
    print_line("RAG Add Files With Content: manager error = " + manager.error());
    return std::move(manager).take_error();
  }
  ContentAddition result = (*manager)->add_contents(files);
  print_line("RAG Add Files With Content: added " + std::to_string(result.added) + " files");
  return result;
}

Result<void> rag_delete_file(int64_t id) {
  TRY_ASSIGN(auto manager, rag_manager());
  return manager->delete_document(id);
}

Result<void> rag_build_index() {
  print_line("RAG Build Index: called");
  auto manager = rag_manager();
  if (!manager.ok()) {
    print_line("RAG Build Index: manager error = " + manager.error());
    return std::move(manager).take_error();
  }
  auto built = (*manager)->build_index();
  if (!built.ok()) {
    print_line("RAG Build Index: error = " + built.error());
    return built;
  }
  print_line("RAG Build Index: completed successfully");
  return platform::ok();
}

// Finding nothing is a success with an empty list, printed as 0 results; a failed search returns
// the same error text that was printed.
Result<std::vector<std::string>> test_rag_search(const std::string& query) {
  print_line("Test RAG Search: query = '" + query + "'");
  auto manager = rag_manager();
  if (!manager.ok()) {
    print_line("Test RAG Search: manager error = " + manager.error());
    return std::move(manager).take_error();
  }
  auto found = (*manager)->search(query);
  if (!found.ok()) {
    print_line("Test RAG Search: error = " + found.error());
    return found;
  }
  print_line("Test RAG Search: found " + std::to_string(found->size()) + " results");
  return found;
}

}  // namespace rag
