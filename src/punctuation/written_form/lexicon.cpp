/*
 * Loads the model-name lexicon from its embedded JSON document and tests whether a run of words
 * starts with one of its names. Parsing goes top down, from the document to families and products,
 * and each record's spellings pass through lexicon_words to become word lists called forms. The
 * lexicon is built once, on first use, and the cue index built over it stores pointers into its
 * forms. Parse errors travel upwards as Result values until load_lexicon_or_stop, which prints
 * them and aborts.
 */
#include "punctuation/written_form/lexicon.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/embedded.hpp"
#include "common/json.hpp"

namespace vx::punctuation::written_form {

namespace {

constexpr std::string_view kLexiconDocument = "punctuation/written_form/model_lexicon.json";

struct Patterns {
  // Two patterns are needed because a match uses up both of its characters: in "a1b" one combined
  // pattern would take "a1" and miss the boundary between "1" and "b".
  Regex letter_digit = compile_written_form_regex(R"(([a-zA-Z])(\d))");
  Regex digit_letter = compile_written_form_regex(R"((\d)([a-zA-Z]))");
};

// Compiled on the first call, so texts without digits never pay for it.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

std::string space_between_groups(const Regex& regex, std::string_view text) {
  return regex.replace_all_with(text, [&](const Regex::Match& m) {
    std::string out(m.group(text, 1));
    out.push_back(' ');
    out.append(m.group(text, 2));
    return out;
  });
}

// The canonical spelling is added as a form too, so a name already in its written form is also
// recognised. A text that yields no words leaves an empty form in the list, and the readers of
// forms have to skip it.
std::vector<LexiconForm> build_forms(const std::vector<std::string>& spoken, const std::vector<std::string>& misheard,
                                     const std::string& canonical) {
  std::vector<LexiconForm> forms;
  forms.reserve(spoken.size() + misheard.size() + 1);
  for (const std::string& s : spoken) forms.push_back(lexicon_words(s));
  for (const std::string& s : misheard) forms.push_back(lexicon_words(s));
  forms.push_back(lexicon_words(canonical));
  return forms;
}

// Field readers over one record; each names the field in its error.
struct Fields {
  // Held by reference, so the reader must outlive this object.
  const json::RecordReader& reader;

  [[nodiscard]] Result<std::string> string(std::string_view key) const {
    VX_ASSIGN_OR_RETURN(const json::Value* v, reader.require(key));
    return json::to_string(*v, key);
  }
  [[nodiscard]] Result<std::vector<std::string>> strings(std::string_view key) const {
    VX_ASSIGN_OR_RETURN(const json::Value* v, reader.require(key));
    return json::to_string_list(*v, key);
  }
  // An absent key gives an empty list, but a key that is present goes through the same conversion
  // as a required one and can still fail.
  [[nodiscard]] Result<std::vector<std::string>> optional_strings(std::string_view key) const {
    const json::Value* v = reader.find(key);
    if (v == nullptr) return std::vector<std::string>{};
    return json::to_string_list(*v, key);
  }
  [[nodiscard]] Result<bool> flag(std::string_view key) const {
    VX_ASSIGN_OR_RETURN(const json::Value* v, reader.require(key));
    return json::to_bool(*v, key);
  }
  [[nodiscard]] Result<bool> optional_flag(std::string_view key) const {
    const json::Value* v = reader.find(key);
    if (v == nullptr) return false;
    return json::to_bool(*v, key);
  }
};

// Checking the type here lets callers take the size and iterate without a check of their own.
[[nodiscard]] Result<const json::Value*> require_array(const json::RecordReader& reader, std::string_view key) {
  VX_ASSIGN_OR_RETURN(const json::Value* v, reader.require(key));
  if (!v->is_array()) return fail(fmt::format("invalid type for `{}`, expected a sequence", key));
  return v;
}

[[nodiscard]] Result<LexiconName> read_name(const json::Value& value) {
  static constexpr std::array<std::string_view, 5> kKeys = {"canonical", "spoken", "misheard", "join", "ambiguous"};
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader, json::RecordReader::open(value, "struct Name", kKeys, false));
  const Fields fields{reader};
  LexiconName name;
  VX_ASSIGN_OR_RETURN(name.canonical, fields.string("canonical"));
  VX_ASSIGN_OR_RETURN(name.spoken, fields.strings("spoken"));
  VX_ASSIGN_OR_RETURN(name.misheard, fields.optional_strings("misheard"));
  // Without the key, the member keeps the value LexiconName gives it, as no default is set here.
  if (const json::Value* join = reader.find("join")) {
    VX_ASSIGN_OR_RETURN(name.join, json::to_string(*join, "join"));
  }
  VX_ASSIGN_OR_RETURN(name.ambiguous, fields.optional_flag("ambiguous"));
  // The forms are derived from the three fields read above, so they must be built after them and
  // would not follow a later change to them.
  name.forms = build_forms(name.spoken, name.misheard, name.canonical);
  return name;
}

// Serves both tiers and products. The first bad item ends the read with its error, so no partial
// list is returned.
[[nodiscard]] Result<std::vector<LexiconName>> read_names(const json::Value& list) {
  std::vector<LexiconName> names;
  names.reserve(list.size());
  for (const json::Value& item : list) {
    VX_ASSIGN_OR_RETURN(LexiconName name, read_name(item));
    names.push_back(std::move(name));
  }
  return names;
}

[[nodiscard]] Result<LexiconFamily> read_family(const json::Value& value) {
  static constexpr std::array<std::string_view, 9> kKeys = {
      "id", "canonical", "spoken", "misheard", "ambiguous", "version_join", "version_format", "tiers", "tier_alone_anchor",
  };
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader, json::RecordReader::open(value, "struct Family", kKeys, false));
  const Fields fields{reader};
  LexiconFamily family;
  VX_ASSIGN_OR_RETURN(family.id, fields.string("id"));
  VX_ASSIGN_OR_RETURN(family.canonical, fields.string("canonical"));
  VX_ASSIGN_OR_RETURN(family.spoken, fields.strings("spoken"));
  // A family must state its misheard list and its ambiguous flag, whereas read_name accepts a
  // record without them.
  VX_ASSIGN_OR_RETURN(family.misheard, fields.strings("misheard"));
  VX_ASSIGN_OR_RETURN(family.ambiguous, fields.flag("ambiguous"));
  VX_ASSIGN_OR_RETURN(family.version_join, fields.string("version_join"));
  VX_ASSIGN_OR_RETURN(family.version_format, fields.string("version_format"));
  VX_ASSIGN_OR_RETURN(const json::Value* tiers, require_array(reader, "tiers"));
  VX_ASSIGN_OR_RETURN(family.tiers, read_names(*tiers));
  VX_ASSIGN_OR_RETURN(family.tier_alone_anchor, fields.optional_flag("tier_alone_anchor"));
  family.forms = build_forms(family.spoken, family.misheard, family.canonical);
  return family;
}

// Forms that can start a model name, keyed by their first word so that the span finder's
// per-word test compares only the few forms that could match.
using CueIndex = std::unordered_map<std::string, std::vector<const LexiconForm*>>;

// The index points at forms inside the lexicon, so the lexicon must outlive it and its form lists
// must not change afterwards.
CueIndex build_cue_index(const Lexicon& lexicon) {
  CueIndex index;
  auto add = [&](const std::vector<LexiconForm>& forms) {
    for (const LexiconForm& form : forms) {
      // An empty form has no first word to serve as a key, and calling front() on it would be
      // undefined.
      if (!form.empty()) index[form.front()].push_back(&form);
    }
  };
  for (const LexiconFamily& family : lexicon.families) {
    add(family.forms);
    // Tier forms become cues only for families that set this flag; otherwise a tier word cannot
    // start a name by itself.
    if (!family.tier_alone_anchor) continue;
    for (const LexiconName& tier : family.tiers) add(tier.forms);
  }
  for (const LexiconName& product : lexicon.products) add(product.forms);
  return index;
}

// The size test must come before std::equal, which reads as many words as the form has and would
// run past a shorter input.
bool form_is_prefix(Words words, const LexiconForm& form) {
  return !form.empty() && form.size() <= words.size() && std::equal(form.begin(), form.end(), words.begin());
}

}  // namespace

Result<Lexicon> parse_lexicon(std::string_view document) {
  auto parsed = json::parse_strict(document);
  if (!parsed) return fail(parsed.error().describe());
  static constexpr std::array<std::string_view, 2> kKeys = {"families", "products"};
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader, json::RecordReader::open(*parsed, "struct Lexicon", kKeys, false));
  Lexicon lexicon;
  VX_ASSIGN_OR_RETURN(const json::Value* families, require_array(reader, "families"));
  VX_ASSIGN_OR_RETURN(const json::Value* products, require_array(reader, "products"));
  lexicon.families.reserve(families->size());
  for (const json::Value& item : *families) {
    VX_ASSIGN_OR_RETURN(LexiconFamily family, read_family(item));
    lexicon.families.push_back(std::move(family));
  }
  VX_ASSIGN_OR_RETURN(lexicon.products, read_names(*products));
  return lexicon;
}

Lexicon load_lexicon_or_stop(std::string_view document) {
  auto lexicon = parse_lexicon(document);
  if (!lexicon) {
    std::fprintf(stderr, "embedded model lexicon\n%s\n", lexicon.error().c_str());
    std::abort();
  }
  return std::move(*lexicon);
}

// The reference stays valid until static destruction, which the pointers in the cue index depend
// on.
const Lexicon& model_lexicon() {
  // A function-local static: concurrent first callers wait for the one load.
  static const Lexicon lexicon = [] {
    const auto document = embedded_document(kLexiconDocument);
    if (!document) {
      std::fputs("embedded model lexicon\n", stderr);
      std::abort();
    }
    return load_lexicon_or_stop(*document);
  }();
  return lexicon;
}

// Spellings that differ only in hyphens, underscores or spaces around digits end up as the same
// words. For example, "ab-c4d" becomes "ab c4d", then "ab c 4d", then "ab c 4 d" before it is
// split.
std::vector<std::string> lexicon_words(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '-' || c == '_') c = ' ';
  }
  // Both passes need a digit, and most texts have none.
  if (std::any_of(spaced.begin(), spaced.end(), may_begin_digit)) {
    const Patterns& p = patterns();
    spaced = space_between_groups(p.letter_digit, spaced);
    spaced = space_between_groups(p.digit_letter, spaced);
  }
  return written_form_words(spaced);
}

// Returns the length in words of the longest matching form, or 0 when none matches. With matching
// forms of one and three words the answer is 3, whatever their order.
std::size_t longest_form_prefix(Words words, const std::vector<LexiconForm>& forms) {
  std::size_t longest = 0;
  for (const LexiconForm& form : forms) {
    if (form.size() > longest && form_is_prefix(words, form)) longest = form.size();
  }
  return longest;
}

const CueIndex& model_cue_index() {
  // The lexicon finishes construction inside this initialiser, so it is also destroyed after the
  // index that points into it.
  static const CueIndex index = build_cue_index(model_lexicon());
  return index;
}

// A cheap first test on one word, compared exactly as given. A true answer only means that some
// form starts with this word; begins_with_model_name checks the rest.
bool may_begin_model_name(std::string_view first_word) {
  const CueIndex& index = model_cue_index();
  return index.find(std::string(first_word)) != index.end();
}

bool begins_with_model_name(Words words) {
  const CueIndex& index = model_cue_index();
  if (words.empty()) return false;
  const auto it = index.find(words.front());
  if (it == index.end()) return false;
  // The forms found share only their first word, so each is compared in full: with the single form
  // "x y", the words "x z" reach this point and are turned down.
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const LexiconForm* form) { return form_is_prefix(words, *form); });
}

}  // namespace vx::punctuation::written_form
