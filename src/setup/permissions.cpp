#include "setup/permissions.hpp"

#include <string>

namespace vx::setup {

Result<> permission_drag(std::string_view calling_window) {
  if (calling_window == kPermissionHelperLabel) return fail(std::string(kPermissionMacOnly));
  return fail(std::string(kDragFromHelper));
}

}  // namespace vx::setup
