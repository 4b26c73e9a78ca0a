// The page assets, icon and Content-Security-Policy compiled in by the build
// (cmake/embed_assets.cmake).
#pragma once

#include <cstdint>
#include <span>

#include "platform/assets.h"

namespace app::generated {

std::span<const platform::AssetRecord> assets();
std::span<const uint8_t> icon_rgba();  // 16 x 16, 8-bit RGBA
const char* content_security_policy();

}  // namespace app::generated
