/*
 * Checks that the colour scheme picks the right tray icon variant, with an unknown scheme treated
 * as dark, and that both embedded images have the expected PNG header and differ from each other.
 */
#include "app/tray_icon.hpp"

#include <gtest/gtest.h>

#include <cstdint>


namespace vx::app {
namespace {

using platform::ColourScheme;

// Bytes 00 00 00 20 give 32. The cast keeps bytes from 0x80 up from being sign-extended.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

TEST(TrayIconTest, LightDesktopsGetTheBlackMark) {
  const struct {
    ColourScheme scheme;
    TrayIconVariant variant;
  } cases[] = {{ColourScheme::light, TrayIconVariant::black},
               {ColourScheme::dark, TrayIconVariant::white},
               {ColourScheme::unknown, TrayIconVariant::white}};
  for (const auto& c : cases) EXPECT_EQ(tray_icon_variant(c.scheme), c.variant) << static_cast<int>(c.scheme);
}

TEST(TrayIconTest, BothImagesAre32By32RgbaPngs) {
  for (TrayIconVariant variant : {TrayIconVariant::white, TrayIconVariant::black}) {
    const std::string_view png = tray_icon_png(variant);
    // The signature takes 8 bytes and the IHDR chunk 25, so the reads below stay in range.
    ASSERT_GT(png.size(), 33U);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(big_endian(png, 16), 32U);
    EXPECT_EQ(big_endian(png, 20), 32U);
    EXPECT_EQ(png[24], 8) << "bit depth";
    EXPECT_EQ(png[25], 6) << "colour type RGBA";
  }
  EXPECT_NE(tray_icon_png(TrayIconVariant::white), tray_icon_png(TrayIconVariant::black));
}

}  // namespace
}  // namespace vx::app
