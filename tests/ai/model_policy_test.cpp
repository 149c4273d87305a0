#include "ai/model_policy.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/catalog_commands.hpp"
#include "ai/openrouter_http.hpp"
#include "support/temp_dir.hpp"
#include "tools/openrouter/stand_in.hpp"

namespace vx::ai {
namespace {

namespace fs = std::filesystem;
using test::OpenRouterSite;
using test::ScriptedReply;

// One model-list element that the catalog admits unless the test changes it.
json::Value model(std::string id, std::string name = "Model") {
  // Prices are strings because a price given as a JSON number is dropped, as the 0.5 case of the
  // price test shows. In these brace lists {"text"} becomes a JSON array, while a list of pairs
  // that each start with a string becomes an object.
  return {{"id", std::move(id)},
          {"name", std::move(name)},
          {"context_length", 8192},
          {"architecture", {{"input_modalities", {"text"}}, {"output_modalities", {"text"}}}},
          {"pricing", {{"prompt", "0.000001"}, {"completion", "0.000002"}}}};
}

// Wraps the elements in the "data" envelope the readers expect. Starting from an explicit array
// keeps an empty input an empty array; a default value would stay null.
json::Value list_of(std::vector<json::Value> models) {
  json::Value data = json::Value::array();
  for (json::Value& m : models) data.push_back(std::move(m));
  return {{"data", std::move(data)}};
}

// Keeps the order of the entries, so a comparison checks the sorting as well as which models are
// present.
std::vector<std::string> ids(const std::vector<AiCatalogEntry>& entries) {
  std::vector<std::string> out;
  for (const AiCatalogEntry& e : entries) out.push_back(e.id);
  return out;
}

// Eleven elements go in and six entries come out. The image-only input, the image-only output, the
// id without a slash, the element that is no object and the second a/alpha drop out; the other odd
// elements stay and lose only their unusable members.
TEST(AiModelPolicy, TheCatalogReaderAdmitsSortsAndReadsEachMember) {
  json::Value image_only = model("img/only", "Image only");
  image_only["architecture"]["input_modalities"] = {"image"};
  image_only["reasoning"] = {{"supported_efforts", {"low"}}};
  json::Value paints = model("img/paints", "Paints");
  paints["architecture"]["output_modalities"] = {"image"};
  json::Value listens = model("aud/listens", "listens");
  // Audio input is enough for admission even without text. The 41-character string and the number
  // are dropped from the list, which leaves "audio" alone.
  listens["architecture"]["input_modalities"] = {"audio", std::string(41, 'm'), 7};
  // An empty name, like the one with a line break below, is replaced by the model's id instead of
  // costing the model its place.
  json::Value unnamed = model("n/empty", "");
  json::Value broken_name = model("n/line", "two\nlines");
  json::Value odd = model("p/odd", "Odd");
  // A negative length reads as 0, which the check on entry 5 expects, and the model is still
  // admitted.
  odd["context_length"] = -5;
  // Only "temperature" and "top_p" survive: the empty string, the one with spaces, the
  // 25-character one and the number are each skipped by themselves.
  odd["supported_parameters"] = {"temperature", "", "with space", std::string(25, 'x'), "top_p", 3};
  const json::Value document = list_of({model("b/beta", "beta"), model("a/alpha", "Alpha"), image_only, paints, listens,
                                        unnamed, broken_name, odd, model("no-slash", "Skipped"),
                                        json::Value("not an object"), model("a/alpha", "Alpha")});
  const auto catalog = read_model_catalog(document);
  ASSERT_TRUE(catalog) << catalog.error();
  // The sort keys are alpha, beta, listens, n/empty, n/line and odd, so a model without a usable
  // name is placed by its id. The indices in the checks below depend on this order.
  EXPECT_EQ(ids(*catalog),
            (std::vector<std::string>{"a/alpha", "b/beta", "aud/listens", "n/empty", "n/line", "p/odd"}))
      << "lower-cased names, then ids; a repeated id once; image models and bad elements absent";
  EXPECT_EQ((*catalog)[3].name, "n/empty");
  EXPECT_EQ((*catalog)[4].name, "n/line");
  EXPECT_EQ((*catalog)[2].inputModalities, (std::vector<std::string>{"audio"}));
  EXPECT_EQ((*catalog)[5].contextLength, 0u);
  EXPECT_EQ((*catalog)[5].supportedParameters, (std::vector<std::string>{"temperature", "top_p"}));
  EXPECT_EQ((*catalog)[0].contextLength, 8192u);
  EXPECT_EQ((*catalog)[0].promptPrice, "0.000001");
  EXPECT_FALSE((*catalog)[0].description);

  // Models the catalog leaves out still give their reasoning and proofreading facts.
  EXPECT_TRUE(read_model_reasoning(document).contains("img/only"));
  EXPECT_TRUE(read_proofreader_models(document).contains("img/only"));
  EXPECT_TRUE(read_proofreader_models(document).contains("img/paints"));

  // The three bad shapes are a bare array, a "data" member that is an object, and no "data"
  // member. The catalog reader reports an error for them, while the reasoning reader has nothing
  // to report and returns an empty map.
  for (const json::Value& bad : {json::Value::array(), json::Value{{"data", {{"id", "a/b"}}}}, json::Value{{"models", {}}}}) {
    EXPECT_EQ(read_model_catalog(bad), fail(std::string("OpenRouter returned an invalid model list."))) << bad.dump();
    EXPECT_TRUE(read_model_reasoning(bad).empty());
  }
  // An empty "data" array is a valid list: the result is a success without entries, not the error
  // above.
  EXPECT_EQ(read_model_catalog(list_of({})), Result<std::vector<AiCatalogEntry>>(std::in_place));
}

// By name the order is alpha, Alpha, Beta, Middle, Zulu, so the two a/b elements are not
// neighbours. Removing only adjacent repeats after sorting would leave a/b in the list twice.
TEST(AiModelPolicy, AnIdListedTwiceUnderTwoNamesIsOneEntry) {
  // The two names sort apart, with another model between them.
  json::Value later = model("a/b", "Zulu");
  // A different length marks this element, so the 8192 checked below proves that the entry named
  // Beta survived whole and was not merged with this one.
  later["context_length"] = 4096;
  const auto catalog = read_model_catalog(list_of({model("a/b", "Beta"), model("c/d", "Middle"), later,
                                                   model("e/f", "alpha"), model("e/f", "Alpha")}));
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(ids(*catalog), (std::vector<std::string>{"e/f", "a/b", "c/d"}));
  EXPECT_EQ((*catalog)[0].name, "alpha") << "of two equal sort keys, the first in the list";
  EXPECT_EQ((*catalog)[1].name, "Beta") << "the entry that sorts first";
  EXPECT_EQ((*catalog)[1].contextLength, 8192u);
}

TEST(AiModelPolicy, PricesAreKeptAsWrittenOnlyWhenTheyReadAsAPrice) {
  struct Case {
    json::Value price;
    std::optional<std::string> kept;
  };
  // A kept price is the text itself, not a reformatted number: "1e-6" stays "1e-6", and "-0"
  // passes although "-0.5" does not. Forty characters are accepted and 41 are not. Spaces at
  // either end, hexadecimal, an empty string and a JSON number all leave the price unset.
  const Case cases[] = {
      {"0", "0"},         {"-0", "-0"},       {"0.0000004", "0.0000004"}, {"1e-6", "1e-6"},
      {"-0.5", {}},       {"NaN", {}},        {"inf", {}},                {std::string(41, '1'), {}},
      {std::string(40, '1'), std::string(40, '1')},                       {0.5, {}},
      {"", {}},           {" 1", {}},         {"1 ", {}},                 {"0x1", {}},
  };
  for (const Case& c : cases) {
    json::Value element = model("a/b");
    element["pricing"]["prompt"] = c.price;
    const auto catalog = read_model_catalog(list_of({element}));
    // A price that cannot be read costs the model only that price; the entry itself has to remain.
    ASSERT_TRUE(catalog && catalog->size() == 1u);
    EXPECT_EQ(catalog->front().promptPrice, c.kept) << c.price.dump();
  }
}

TEST(AiModelPolicy, ReasoningFactsFromEachShape) {
  json::Value full = model("r/full");
  // "bad effort" is dropped for its space, and the limit of eight counts what is left: low, high
  // and a to f fill it, so g is cut. Counting before the filter would have lost f as well.
  full["reasoning"] = {{"supported_efforts", {"low", "bad effort", "high", "a", "b", "c", "d", "e", "f", "g"}},
                       {"default_effort", "high"},
                       {"mandatory", true},
                       {"default_enabled", "yes"}};
  // Five billion does not fit in 32 bits, so the expected value is the largest unsigned 32-bit
  // number, 4,294,967,295.
  full["top_provider"] = {{"max_completion_tokens", 5'000'000'000LL}};
  // A "reasoning" member of the wrong type still earns the model an entry, with default facts. The
  // token limits 0 and 100.5 are both ignored, so this entry and the fractional one equal a
  // default ModelReasoning.
  json::Value as_text = model("r/text");
  as_text["reasoning"] = "on";
  as_text["top_provider"] = {{"max_completion_tokens", 0}};
  json::Value fractional = model("r/fraction");
  fractional["reasoning"] = json::Value::object();
  fractional["top_provider"] = {{"max_completion_tokens", 100.5}};
  json::Value none = model("r/none");
  json::Value first = model("r/twice");
  first["reasoning"] = {{"mandatory", true}};
  json::Value second = model("r/twice");
  second["reasoning"] = {{"mandatory", false}};

  const auto facts = read_model_reasoning(list_of({full, as_text, fractional, none, first, second}));
  // Six elements give four facts: r/none has no "reasoning" member and gets no entry, and the two
  // r/twice elements share one.
  ASSERT_EQ(facts.size(), 4u);
  const ModelReasoning& f = facts.at("r/full");
  EXPECT_EQ(f.supportedEfforts, (std::vector<std::string>{"low", "high", "a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(f.defaultEffort, "high");
  EXPECT_TRUE(f.mandatory);
  EXPECT_FALSE(f.defaultEnabled);
  EXPECT_EQ(f.maxCompletionTokens, 4'294'967'295u);
  EXPECT_EQ(facts.at("r/text"), ModelReasoning{});
  EXPECT_EQ(facts.at("r/fraction"), ModelReasoning{});
  EXPECT_FALSE(facts.at("r/twice").mandatory) << "the later element wins";
}

TEST(AiModelPolicy, TheTrainingCheck) {
  struct Case {
    const char* id;
    json::Value extra;
    bool training;
  };
  // In the id, "training" counts in any case as a part of its own, so "model-TRAINING:free"
  // matches and "pretraining-model" does not. In the members, "allow" and "enabled" count, but the
  // capitalised "Required" does not. Free text needs a telling phrase: "MAY TRAIN" matches in any
  // case, while "training plans" does not.
  const Case cases[] = {
      {"acme/model-TRAINING:free", json::Value::object(), true},
      {"acme/contributor.v1", json::Value::object(), true},
      {"acme/pretraining-model", json::Value::object(), false},
      {"acme/plain", {{"data_policy", {{"training", "allow"}}}}, true},
      {"acme/plain", {{"training_required", true}}, true},
      {"acme/plain", {{"top_provider", {{"training", "enabled"}}}}, true},
      {"acme/plain", {{"privacy", {{"training", "Required"}}}}, false},
      {"acme/plain", {{"training_required", false}}, false},
      {"acme/plain", {{"data_collection", "allow"}}, true},
      {"acme/plain", {{"top_provider", {{"data_collection", "deny"}}}}, false},
      {"acme/plain", {{"description", "Prompts MAY TRAIN future models."}}, true},
      {"acme/plain", {{"name", "Community Contributor tier"}}, true},
      {"acme/plain", {{"description", "Great for training plans."}}, false},
  };
  for (const Case& c : cases) {
    json::Value element = model(c.id, "Plain");
    // Extra members overwrite those of the plain element, which is how one case replaces the name
    // "Plain".
    for (const auto& [key, value] : c.extra.items()) element[key] = value;
    EXPECT_EQ(model_requires_training(c.id, &element), c.training) << c.id << " " << c.extra.dump();
  }
  // Without an element the id alone decides; a null JSON value, checked next, is accepted too and
  // adds nothing to the verdict.
  EXPECT_TRUE(model_requires_training("acme/training", nullptr));
  const json::Value null_element;
  EXPECT_FALSE(model_requires_training("acme/plain", &null_element));
}

// The one usable model stands at position 4,001, behind 4,000 fillers, so a reader that stops
// after 4,000 elements finds nothing.
TEST(AiModelPolicy, TheProofreadingFactsLookAtTheFirst4000Elements) {
  std::vector<json::Value> models(4'000, json::Value("filler"));
  models.push_back(model("late/one"));
  const json::Value document = list_of(std::move(models));
  EXPECT_TRUE(read_proofreader_models(document).empty());
  // The catalog does not cut a list of 4,001 elements at the limit; it refuses the whole of it.
  EXPECT_EQ(read_model_catalog(document), fail(std::string("OpenRouter returned an invalid model list.")));
}

class AiModelListing : public ::testing::Test {
 protected:
  OpenRouterSite site;
  test::TempDir tmp;
  // Initialised from tmp, so it has to stay declared after it: members are built in the order of
  // their declaration.
  fs::path data_dir = fs::canonical(tmp.path());
  // Reads the file anew on each call, so a test sees what the latest listing call left on disk.
  std::optional<PolicyCache> cache() const { return load_model_policy_cache(data_dir); }
};

// The order matters, because the listing is compared with this whole vector and the effort checks
// address entries by position: 1 is openai/gpt-6-luna and 4 is anthropic/claude-sonnet-5.5.
const std::vector<std::string> kBuiltInIds = {"z-ai/glm-5.3-flash",        "openai/gpt-6-luna",
                                              "anthropic/claude-haiku-5.5", "openai/gpt-6.1-sol",
                                              "anthropic/claude-sonnet-5.5", "google/gemini-3.8-flash",
                                              "x-ai/grok-4.7"};

TEST_F(AiModelListing, WithoutPublishedRecommendationsTheBuiltInOnesAreListed) {
  // A missing file, a server error and a well-formed document with version 2 all have to lead to
  // the same built-in list.
  const ScriptedReply answers[] = {
      ScriptedReply{404, {}, "", false, false, {}, 0},
      ScriptedReply{500, {}, "", false, false, {}, 0},
      ScriptedReply{200, {}, R"({"version":2,"models":[{"id":"a/b"}]})", false, false, {}, 0},
  };
  for (const ScriptedReply& answer : answers) {
    site.server.script("/recommendations.json", answer);
    // Removing the file makes each pass prove that its own call wrote the cache; otherwise the
    // file of the pass before would satisfy the checks. On the first pass there is nothing to
    // remove, which is no error.
    fs::remove(data_dir / kModelPolicyFileName);
    const auto listed = list_ai_models_body(data_dir);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(ids(*listed), kBuiltInIds) << answer.status;
    EXPECT_EQ(listed->at(1).reasoningEffort, "xhigh");
    EXPECT_EQ(listed->at(4).reasoningEffort, "medium");
    EXPECT_FALSE(listed->at(0).description);
    const auto written = cache();
    ASSERT_TRUE(written);
    ASSERT_TRUE(written->recommendedEfforts);
    EXPECT_EQ(written->recommendedEfforts->size(), 7u);
    EXPECT_EQ(written->models.size(), 7u) << "the seven stand-in models that reason";
    EXPECT_GT(written->fetchedAt, 0u);
  }
  // The model list is fetched with OpenRouter's identification and without a key.
  for (const test::SeenRequest& request : site.server.requests_to("/api/v1/models")) {
    EXPECT_EQ(request.headers.count("authorization"), 0u);
    EXPECT_EQ(request.headers.at("x-openrouter-title"), "Voxtane");
  }
}

TEST_F(AiModelListing, PublishedRecommendationsChooseAndOrderTheList) {
  // Of the four published ids only the first two come back, in published order, which here is not
  // the alphabetical order of the ids.
  site.server.script("/recommendations.json",
                     ScriptedReply{200, {}, R"({"version":1,"models":[
                       {"id":"x-ai/grok-4.7","description":"Quick.","reasoning":{"effort":"low"}},
                       {"id":"mistralai/voxtral-small-2"},
                       {"id":"black-forest-labs/flux-3-pro"},
                       {"id":"nobody/unlisted"}]})",
                                   false, false, {}, 0});
  const auto listed = list_ai_models_body(data_dir);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"x-ai/grok-4.7", "mistralai/voxtral-small-2"}));
  EXPECT_EQ(listed->at(0).description, "Quick.");
  EXPECT_EQ(listed->at(0).reasoningEffort, "low");
  EXPECT_FALSE(listed->at(1).reasoningEffort);
  const auto written = cache();
  ASSERT_TRUE(written && written->recommendedEfforts);
  // A recommendation without an effort adds no entry to this map, so two listed models leave one
  // effort.
  EXPECT_EQ(*written->recommendedEfforts, (std::unordered_map<std::string, std::string>{{"x-ai/grok-4.7", "low"}}));

  // The whole catalog keeps those efforts on disk.
  const auto catalog = list_ai_catalog_body(data_dir);
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->size(), 10u) << "all but the image model";
  EXPECT_EQ(catalog->front().id, "anthropic/claude-haiku-5.5");
  // cache() reads the file again here, so these checks see its state after the catalog call and
  // not the copy in `written`.
  ASSERT_TRUE(cache() && cache()->recommendedEfforts);
  EXPECT_EQ(cache()->recommendedEfforts->size(), 1u);
}

TEST_F(AiModelListing, ARefusedListStillRewritesTheCacheAndAFailedFetchLeavesIt) {
  std::vector<json::Value> models;
  // One element more than the catalog accepts. The empty "reasoning" object is enough for a
  // reasoning fact, so the cache can show how many elements were read.
  for (int i = 0; i < 4'001; ++i) {
    json::Value m = model(fmt::format("bulk/model-{}", i));
    m["reasoning"] = json::Value::object();
    models.push_back(std::move(m));
  }
  site.server.script("/api/v1/models", ScriptedReply{200, {}, list_of(std::move(models)).dump(), false, false, {}, 0});
  EXPECT_EQ(list_ai_models_body(data_dir), fail(std::string("OpenRouter returned an invalid model list.")));
  auto written = cache();
  ASSERT_TRUE(written);
  // The reasoning facts cover all 4,001 elements while the proofreading facts stop at 4,000. Both
  // are written although the call itself returned an error.
  EXPECT_EQ(written->models.size(), 4'001u);
  EXPECT_EQ(written->proofreaderModels.size(), 4'000u);
  EXPECT_EQ(list_ai_catalog_body(data_dir), fail(std::string("OpenRouter returned an invalid model list.")));

  // Comparing the whole text also catches a rewrite that changes nothing but the fetch time.
  const std::string before = test::read_text_file(data_dir / kModelPolicyFileName);
  site.server.script("/api/v1/models", ScriptedReply{503, {}, "", false, false, {}, 0});
  EXPECT_EQ(list_ai_catalog_body(data_dir), fail(std::string("The model's providers are temporarily unavailable. Try again later.")));
  EXPECT_EQ(test::read_text_file(data_dir / kModelPolicyFileName), before);
}

}  // namespace
}  // namespace vx::ai
