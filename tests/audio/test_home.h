// Every audio test process runs with a fresh HOME (and XDG folders) of its
// own, set before anything asks GLib for folders (GLib caches them), so the
// Documents folder and the settings file are the test's own.
#pragma once

#include <filesystem>

namespace testenv {

// The temporary home of this test process.
const std::filesystem::path& home();
// Its Documents folder (not created).
std::filesystem::path documents();

}  // namespace testenv
