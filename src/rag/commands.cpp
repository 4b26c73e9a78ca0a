// The knowledge-base command bodies; src/app decodes the arguments.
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

}  // namespace

Result<nlohmann::json> rag_list_files() {
  TRY_ASSIGN(auto manager, rag_manager());
  TRY_ASSIGN(auto docs, manager->list_documents());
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
    return std::move(manager).take_error();
  }
  auto added = (*manager)->add_files(paths);
  print_line("rag_add_files result: " + (added.ok() ? "Ok(" + std::to_string(*added) + ")"
                                                    : "Err(" + debug_quoted(added.error()) + ")"));
  return added;
}

Result<uint64_t> rag_add_files_with_content(const std::vector<nlohmann::json>& files) {
  print_line("RAG Add Files With Content: called with " + std::to_string(files.size()) + " files");
  auto manager = rag_manager();
  if (!manager.ok()) {
    print_line("RAG Add Files With Content: manager error = " + manager.error());
    return std::move(manager).take_error();
  }
  uint64_t added = (*manager)->add_files_with_content(files);
  print_line("RAG Add Files With Content: added " + std::to_string(added) + " files");
  return added;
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
  auto reloaded = (*manager)->reload_corpus();
  if (!reloaded.ok()) {
    print_line("RAG Build Index: error = " + reloaded.error());
    return reloaded;
  }
  print_line("RAG Build Index: completed successfully");
  return platform::ok();
}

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
