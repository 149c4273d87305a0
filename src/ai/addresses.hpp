#pragma once

#include <string_view>

// Every address the application reaches for its cloud models: OpenRouter's API and web hosts,
// OpenRouter's privacy-settings page, and the maker's web site with its two endpoints. Tests reach
// a stand-in under these same names through the test seam, never by changing them.
namespace vx::ai {

// OpenRouter's API host, and the API paths below it.
inline constexpr std::string_view kOpenRouterApiOrigin = "https://openrouter.ai";
inline constexpr std::string_view kChatCompletionsUrl = "https://openrouter.ai/api/v1/chat/completions";
inline constexpr std::string_view kModelsUrl = "https://openrouter.ai/api/v1/models";
inline constexpr std::string_view kZdrEndpointsUrl = "https://openrouter.ai/api/v1/endpoints/zdr";
inline constexpr std::string_view kAuthKeysUrl = "https://openrouter.ai/api/v1/auth/keys";

// OpenRouter's web host: the sign-in page and the account's privacy settings.
inline constexpr std::string_view kOpenRouterWebOrigin = "https://openrouter.ai";
inline constexpr std::string_view kSignInPageUrl = "https://openrouter.ai/auth";
inline constexpr std::string_view kOpenRouterPrivacyPage = "https://openrouter.ai/settings/privacy";

// The maker's web site (sent to OpenRouter as the referring site), the recommended-models document
// and the sign-in relay page that sends the browser back to the local callback.
inline constexpr std::string_view kMakerSite = "https://voxtane.app";
inline constexpr std::string_view kRecommendationsUrl = "https://voxtane.app/recommendations.json";
inline constexpr std::string_view kSignInRelayUrl = "https://voxtane.app/connect/openrouter";

static_assert(kChatCompletionsUrl.starts_with(kOpenRouterApiOrigin) && kModelsUrl.starts_with(kOpenRouterApiOrigin) &&
              kZdrEndpointsUrl.starts_with(kOpenRouterApiOrigin) && kAuthKeysUrl.starts_with(kOpenRouterApiOrigin));
static_assert(kSignInPageUrl.starts_with(kOpenRouterWebOrigin) && kOpenRouterPrivacyPage.starts_with(kOpenRouterWebOrigin));
static_assert(kRecommendationsUrl.starts_with(kMakerSite) && kSignInRelayUrl.starts_with(kMakerSite));

}  // namespace vx::ai
