#pragma once

#include <string_view>

#include "platform/system_info.hpp"

// The tray icon's image: a white mark for a dark panel, a black one for a light panel.
namespace vx::app {

enum class TrayIconVariant { white, black };

// Black for a light desktop; white for a dark one and when the scheme cannot be read.
TrayIconVariant tray_icon_variant(platform::ColourScheme scheme);
// The 32 x 32 RGBA PNG bytes of a variant, carried in the executable.
std::string_view tray_icon_png(TrayIconVariant variant);
// The PNG for the desktop's colour scheme as it is now; chosen once, when the tray is created.
std::string_view tray_icon_image();

}  // namespace vx::app
