#include "ai/catalog_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/openrouter/stand_in.hpp"

namespace vx::ai {
namespace {

using test::OpenRouterSite;
using test::ScriptedReply;

// The values are given by position, so a member added to or moved within ScriptedReply shifts
// their meaning here.
ScriptedReply json_reply(int status, const json::Value& body) {
  return ScriptedReply{status, {}, body.dump(), false, false, {}, 0};
}

// The status is a JSON value rather than an integer, so that a case can also send 0.0 or "0".
json::Value endpoint_list(std::vector<std::pair<std::string, json::Value>> routes) {
  json::Value list = json::Value::array();
  for (auto& [tag, status] : routes) list.push_back({{"tag", tag}, {"status", status}});
  return {{"data", {{"id", "x"}, {"endpoints", std::move(list)}}}};
}

json::Value zdr_list(std::string model, std::vector<std::string> tags) {
  json::Value data = json::Value::array();
  for (std::string& tag : tags) data.push_back({{"model_id", model}, {"tag", std::move(tag)}, {"status", 0}});
  return {{"data", std::move(data)}};
}

TEST(AiModelCheck, TheCheckReadsRoutesAndAsksTheZdrListOnlyForActiveOnes) {
  OpenRouterSite site;
  const std::string kId = "acme/chat-1";
  const std::string kEndpoints = "/api/v1/models/acme/chat-1/endpoints";
  const std::string kZdr = "/api/v1/endpoints/zdr";
  // Three routes, of which a and b are active with status 0 and c is not.
  const json::Value two_of_three = endpoint_list({{"a", 0}, {"b", 0}, {"c", 1}});
  using A = ModelAvailability;
  using P = ModelPrivacy;
  struct Case {
    const char* what;
    ScriptedReply endpoints;
    // Empty where the ZDR list must not be requested at all.
    std::optional<ScriptedReply> zdr;
    A availability;
    P privacy;
    std::uint32_t routes;
    std::uint32_t active;
    bool zdr_asked;
  };
  // Only the integer 0 makes a route active: 1, 0.0 and "0" give three routes and none active. For
  // zdr_listed each active tag must be on the ZDR list under the exact model id, so naming only a,
  // or the ":free" model, leaves the privacy unknown. A 404 or an empty list means unlisted, while
  // a 500 or an unexpected shape says nothing about the model and gives unknown.
  const Case cases[] = {
      {"every active route on the ZDR list", json_reply(200, two_of_three), json_reply(200, zdr_list(kId, {"a", "b"})),
       A::listed, P::zdr_listed, 3, 2, true},
      {"the ZDR list names one of two", json_reply(200, two_of_three), json_reply(200, zdr_list(kId, {"a"})), A::listed,
       P::unknown, 3, 2, true},
      {"the ZDR list names another model", json_reply(200, two_of_three),
       json_reply(200, zdr_list("acme/chat-1:free", {"a", "b"})), A::listed, P::unknown, 3, 2, true},
      {"a bare ZDR array", json_reply(200, two_of_three), json_reply(200, zdr_list(kId, {"a", "b"})["data"]), A::listed,
       P::zdr_listed, 3, 2, true},
      {"the ZDR list unreachable", json_reply(200, two_of_three), json_reply(500, json::Value::object()), A::listed,
       P::unknown, 3, 2, true},
      {"routes but none active", json_reply(200, endpoint_list({{"a", 1}, {"b", 0.0}, {"c", "0"}})), std::nullopt,
       A::listed, P::unknown, 3, 0, false},
      {"no routes", json_reply(200, endpoint_list({})), std::nullopt, A::unlisted, P::unknown, 0, 0, false},
      {"404", json_reply(404, {{"error", {{"code", 404}, {"message", "No endpoints"}}}}), std::nullopt, A::unlisted,
       P::unknown, 0, 0, false},
      {"500", json_reply(500, json::Value::object()), std::nullopt, A::unknown, P::unknown, 0, 0, false},
      {"another shape", json_reply(200, {{"data", json::Value::array()}}), std::nullopt, A::unknown, P::unknown, 0, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    site.server.script(kEndpoints, c.endpoints);
    if (c.zdr) site.server.script(kZdr, *c.zdr);
    // The site keeps its request log across all cases, so each case counts only the growth.
    const std::size_t zdr_before = site.server.requests_to(kZdr).size();
    const auto check = check_ai_model_body(kId);
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ(check->availability, c.availability);
    EXPECT_EQ(check->privacy, c.privacy);
    EXPECT_EQ(check->routes, c.routes);
    EXPECT_EQ(check->activeRoutes, c.active);
    EXPECT_FALSE(check->variant);
    EXPECT_EQ(site.server.requests_to(kZdr).size() - zdr_before, c.zdr_asked ? 1u : 0u);
  }
  // The catalog is read without the key, in every case above.
  for (const test::SeenRequest& request : site.server.requests()) {
    EXPECT_EQ(request.headers.count("authorization"), 0u) << request.path;
  }
}

TEST(AiModelCheck, AVariantIsMatchedWithItsSuffixAndBadIdsSendNothing) {
  OpenRouterSite site;
  // The stand-in lists this free variant with one active route on its ZDR list.
  const auto free = check_ai_model_body("meta-llama/llama-5-8b-instruct:free");
  ASSERT_TRUE(free) << free.error();
  EXPECT_EQ(free->variant, "free");
  EXPECT_EQ(free->availability, ModelAvailability::listed);
  EXPECT_EQ(free->privacy, ModelPrivacy::zdr_listed);
  EXPECT_EQ(ai_model_check_value(*free).dump(),
            R"({"availability":"listed","privacy":"zdrListed","variant":"free","routes":1,"activeRoutes":1})");
  // The suffix stays part of the requested model instead of being cut off.
  EXPECT_EQ(site.server.requests_to("/api/v1/models/meta-llama/llama-5-8b-instruct:free/endpoints").size(), 1u);

  const auto unknown = check_ai_model_body("nobody/nothing:");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->availability, ModelAvailability::unlisted);
  // A colon with nothing after it gives an empty variant, which differs from the absent variant of
  // an id without a colon.
  EXPECT_EQ(unknown->variant, "");

  // The count before and after the refused ids must be equal, which shows that they are turned
  // down before any request.
  const std::size_t sent = site.server.requests().size();
  for (const char* bad : {"", "no-slash", "https://evil.example/x", "acme/model:online", "acme/has space"}) {
    EXPECT_EQ(check_ai_model_body(bad), fail(std::string("Choose a model identifier from the OpenRouter catalog."))) << bad;
  }
  EXPECT_EQ(site.server.requests().size(), sent);
}

TEST(AiModelCheck, EachPieceOfTheIdIsOneEncodedSegment) {
  // Only the first slash separates segments. A later one becomes %2F and the colon %3A, so they
  // cannot add path levels.
  EXPECT_EQ(model_endpoints_url("acme/chat/extra:free"),
            "https://openrouter.ai/api/v1/models/acme/chat%2Fextra%3Afree/endpoints");
  EXPECT_EQ(model_endpoints_url("acme/chat-1.5_x~y"), "https://openrouter.ai/api/v1/models/acme/chat-1.5_x~y/endpoints");
  // The variant is what follows the last colon.
  EXPECT_EQ(model_variant("a/b:c:d"), "d");
  EXPECT_EQ(model_variant("a/b"), std::nullopt);
  // The first row is matched through "model" and "provider_tag" and has no status, yet p counts.
  // In the second, "model_id" is present beside a different "model", and t is left out with its
  // status of 1. The text status "down" does not exclude s, and a tag that is the number 5 is
  // skipped.
  const json::Value answer = {{"data",
                               {{{"model", "a/b"}, {"provider_tag", "p"}},
                                {{"model_id", "a/b"}, {"model", "other/x"}, {"tag", "t"}, {"status", 1}},
                                {{"model_id", "a/b"}, {"tag", "s"}, {"status", "down"}},
                                {{"model_id", "a/b"}, {"tag", 5}}}}};
  EXPECT_EQ(zdr_tags_for_model(answer, "a/b"), (std::set<std::string>{"p", "s"}));
  // A document that holds no list gives no set at all, which callers can tell from an empty set.
  EXPECT_EQ(zdr_tags_for_model(json::Value("x"), "a/b"), std::nullopt);
}

}  // namespace
}  // namespace vx::ai
