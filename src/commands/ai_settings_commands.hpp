#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "ai/settings.hpp"
#include "commands/rows.hpp"
#include "common/result.hpp"
#include "store/store.hpp"

// Changing where AI work runs without leaving meeting notes pointed at OpenRouter.
namespace vx::commands {

inline constexpr std::string_view kChooseLocalNotesBeforeLocal =
    "Choose a local Notes model before switching AI processing back to Local.";
inline constexpr std::string_view kChooseLocalNotesBeforeDisconnect =
    "Choose a local Notes model before disconnecting OpenRouter.";
inline constexpr std::string_view kCannotRemoveConnection = "Cannot remove the saved OpenRouter connection.";
// The `notesModel` value that sends meeting notes to OpenRouter.
inline constexpr std::string_view kOpenRouterNotesModel = "openrouter";

// Cancels a running vocabulary review, refuses "local" while the stored notes model is
// "openrouter", else store_ai_settings.
[[nodiscard]] Result<ai::AiSettingsView> save_ai_settings(const store::StoreContext& store,
                                                          const ai::AiSettings& settings);
// Cancels a running sign-in and vocabulary review, refuses while the stored notes model is
// "openrouter", else under the data-store lock sets the backend to "local" and removes the key
// file; the fresh view.
[[nodiscard]] Result<ai::AiSettingsView> disconnect_openrouter(const store::StoreContext& store);

// save_ai_settings and disconnect_openrouter over the data store.
std::vector<Row> ai_settings_rows(std::shared_ptr<const store::StoreContext> store);

}  // namespace vx::commands
