/*
 * Picks the tray image by mapping the desktop's colour scheme to a contrasting variant and looking
 * up that variant's embedded PNG.
 */
#include "app/tray_icon.hpp"

#include "common/embedded.hpp"

namespace vx::app {

TrayIconVariant tray_icon_variant(platform::ColourScheme scheme) {
  return scheme == platform::ColourScheme::light ? TrayIconVariant::black : TrayIconVariant::white;
}

std::string_view tray_icon_png(TrayIconVariant variant) {
  const auto png = embedded_document(variant == TrayIconVariant::black ? "tray/tray-black.png" : "tray/tray-white.png");
  // An image that is not embedded gives an empty view, not an error.
  return png.value_or(std::string_view{});
}

std::string_view tray_icon_image() { return tray_icon_png(tray_icon_variant(platform::desktop_colour_scheme())); }

}  // namespace vx::app
