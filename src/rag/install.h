// The process-wide manager slot behind rag_manager(). Internal.
#pragma once

#include <memory>

namespace rag {

class RagManager;

void install_rag_manager(std::shared_ptr<RagManager> manager);

// Empties the slot so a test can end its App before the process does.
void uninstall_rag_manager_for_tests();

}  // namespace rag
