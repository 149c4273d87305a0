#include "setup/permissions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vx::setup {
namespace {

TEST(PermissionStatusEncoding, TheConsoleValueHasItsKeysSortedAndAnErrorPassesThrough) {
  PermissionStatus status;
  status.kind = "microphone";
  status.title = "Allow Voxtane to use the microphone";
  status.body = "Switch Voxtane on in the Microphone list.";
  status.staleHint = "Already on but not hearing you?";
  auto value = encode_permission_status(status);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(json::write_compact(*value),
            R"({"assistantOpen":false,"body":"Switch Voxtane on in the Microphone list.","canReset":false,)"
            R"("draggable":false,"granted":true,"kind":"microphone","required":false,)"
            R"("staleHint":"Already on but not hearing you?","title":"Allow Voxtane to use the microphone"})");

  const Result<PermissionStatus> unknown = fail(std::string("Unknown permission: camera."));
  auto refused = encode_permission_status(unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unknown permission: camera.");
}

}  // namespace
}  // namespace vx::setup
