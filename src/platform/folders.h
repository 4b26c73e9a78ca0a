// The user's folders, following the XDG base-directory rules.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace platform::folders {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
Result<std::filesystem::path> data_home();
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
Result<std::filesystem::path> config_home();
// The XDG documents folder, else $HOME/Documents; an error when there is no home.
Result<std::filesystem::path> documents();
// The folder of the running executable (/proc/self/exe).
Result<std::filesystem::path> executable_dir();

}  // namespace platform::folders
