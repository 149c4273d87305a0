/*
 * Turns the words of a transcript span into the written name of a model or product, and checks
 * that the written name means the same as the words. The public functions split the span into
 * lexicon words, turn it down early when a plain word is in no known name, then try whole product
 * names before the model grammar. For a model, parse_words finds a family or tier at the start,
 * divides the remaining words into name and kept tail, and runs a backtracking grammar whose items
 * write_parse joins into text. Names, forms and tiers come from the shared read-only lexicon, and
 * exceptions for single families are keyed on their ids.
 */
#include "punctuation/written_form/models.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <unordered_set>

#include "common/unicode.hpp"
#include "punctuation/written_form/lexicon.hpp"
#include "punctuation/written_form/numbers.hpp"

namespace vx::punctuation::written_form {

namespace {

// Counted in lexicon words, after letters and digits are separated, and before a vendor prefix is
// removed. It bounds parse_words only; product matching has no such limit.
constexpr std::size_t kMaxSpanWords = 36;
// Includes a tier the parse started from. parse_from tests for the end of the words first, so an
// eighth item is accepted when it is the last.
constexpr std::size_t kMaxItems = 8;
constexpr std::size_t kMaxVersionWords = 12;
constexpr std::size_t kMaxSizeWords = 12;
constexpr std::size_t kMaxFractionDigits = 4;
// Exclusive: callers pass this minus one, so 9999 is the largest whole part, and the largest
// fraction that is spoken as a cardinal.
constexpr Int128 kVersionCeiling = 10'000;

// The trailing space matters: write_parse puts this directly before the name and recognises a
// vendor lead by this exact prefix.
constexpr std::string_view kVendorPrefix = "TypeSafe ";

constexpr std::array<std::string_view, 4> kEffortCues = {"using", "with", "on", "at"};
// These are compared with lexicon words joined by single spaces, so entries must be lower case and
// free of hyphens. "x high" and "xhigh" are both listed because either may arrive.
constexpr std::array<std::string_view, 13> kEffortPhrases = {
    "low",     "max",     "high",    "none",    "xhigh",      "ultra",       "medium",
    "x high",  "ex high", "maximum", "minimal", "extra high", "no thinking",
};
// One of these anywhere in the words rules out a version before any cardinal is read, so "two
// million" gives none.
constexpr std::array<std::string_view, 7> kNoVersionWords = {"a",        "minus",    "million", "billion",
                                                             "negative", "thousand", "trillion"};

// Compiled together on the first call of patterns() and kept for the life of the process.
struct Patterns {
  Regex version_digits = compile_written_form_regex(R"(^\d{1,4}(?:\.\d{1,4})?$)");
  Regex x_high = compile_written_form_regex(R"((?i)\bx\s+high\b)");
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Matches the lexicon id, not the canonical name. Renaming an id in the lexicon turns off the
// special cases below without any error.
bool is_family(const LexiconFamily& family, std::initializer_list<std::string_view> ids) {
  return std::find(ids.begin(), ids.end(), family.id) != ids.end();
}

bool has_size_tier(const LexiconFamily& family) {
  return std::any_of(family.tiers.begin(), family.tiers.end(), [](const LexiconName& t) { return t.is_size_pattern(); });
}

// A word worth 0 to 9: a digit word or a one-digit numeral.
std::optional<int> single_digit(std::string_view word) {
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '9') return word[0] - '0';
  const auto value = lookup_number_word(word);
  if (value && *value <= 9) return value;
  return std::nullopt;
}

// Both bounds are inclusive. A value out of range is treated like words that are no number at all.
std::optional<Int128> cardinal_in(Words words, Int128 low, Int128 high) {
  const auto value = parse_cardinal_words(words, false);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// Depth-first parse of the words after a family (or tier) word into version, tier and size
// items; the first complete parse wins.
class NameGrammar {
 public:
  // `words` is a view and `family` a reference, so both must outlive the grammar. `items` holds
  // the starting tier when the name began with a tier, and is otherwise empty; duplicate checks
  // and the item limit count it.
  NameGrammar(const LexiconFamily& family, Words words, std::vector<ModelItem> items)
      : family_(family), words_(words), items_(std::move(items)) {}

  bool parse() { return parse_from(0); }
  std::vector<ModelItem>& items() { return items_; }

 private:
  bool has(ModelItem::Kind kind) const {
    return std::any_of(items_.begin(), items_.end(), [&](const ModelItem& i) { return i.kind == kind; });
  }
  bool has_tier(std::size_t tier) const {
    return std::any_of(items_.begin(), items_.end(),
                       [&](const ModelItem& i) { return i.kind == ModelItem::Kind::Tier && i.tier == tier; });
  }
  bool has_size(std::string_view prefix) const {
    return std::any_of(items_.begin(), items_.end(),
                       [&](const ModelItem& i) { return i.kind == ModelItem::Kind::Size && i.size_prefix == prefix; });
  }
  // The backtracking step: when the words after this item cannot be parsed, the item is removed
  // again, so a failed attempt leaves items_ as it found it and the caller can try its next
  // choice.
  bool push_and_parse(ModelItem item, std::size_t next) {
    items_.push_back(std::move(item));
    if (parse_from(next)) return true;
    items_.pop_back();
    return false;
  }

  // Succeeds only when every word is consumed. Each item takes at least one word, so the recursion
  // ends. The order of the alternatives decides ambiguous input: a word that could be a tier or a
  // version is tried as a tier first.
  bool parse_from(std::size_t pos) {
    if (pos == words_.size()) return true;
    if (items_.size() >= kMaxItems) return false;
    return try_tiers(pos) || try_size(pos) || try_version(pos);
  }

  // Collects, for each literal tier, its longest form at this position, then tries these from
  // longest to shortest. A shorter tier is still reached when the longer one leaves words that do
  // not parse.
  bool try_tiers(std::size_t pos) {
    const Words rest = words_.subspan(pos);
    struct Candidate {
      std::size_t length;
      std::size_t tier;
    };
    std::vector<Candidate> candidates;
    for (std::size_t t = 0; t < family_.tiers.size(); ++t) {
      if (family_.tiers[t].is_size_pattern()) continue;
      if (const std::size_t length = longest_form_prefix(rest, family_.tiers[t].forms)) candidates.push_back({length, t});
    }
    // Longest first; of equal lengths the tier listed later first.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      return a.length != b.length ? a.length > b.length : a.tier > b.tier;
    });
    const bool several_tiers = is_family(family_, {"qwen", "lfm", "glm", "whisper"});
    const bool tier_before_version = is_family(family_, {"claude", "grok", "muse", "mistral", "devstral", "magistral",
                                                         "voxtral", "mercury", "granite", "whisper", "parakeet"});
    for (const Candidate& c : candidates) {
      const LexiconName& tier = family_.tiers[c.tier];
      // A tier may appear once in a name, even in families that allow several tiers.
      if (has_tier(c.tier)) continue;
      // Taken as a tier here, a bare "1" would hide the version reading, because tiers are tried
      // first. try_version handles it, and write_parse gives that version its own lower-case
      // spelling.
      if (family_.id == "whisper" && tier.canonical == "1") continue;
      // "extra high" is an effort phrase, not the tier Astra misheard.
      if (family_.id == "gpt" && rest.size() > 1 && rest[0] == "extra" && rest[1] == "high") continue;
      // Outside the listed families a name holds a single tier, and a tier the name started from
      // counts as that one.
      if (has(ModelItem::Kind::Tier) && !several_tiers) continue;
      // Before a version is known, a tier must use up all remaining words unless the family puts
      // tiers first. With words "<tier> 3", other families reject the tier here because its length
      // 1 is not the 2 words left.
      if (!has(ModelItem::Kind::Version) && c.length != rest.size() && !tier_before_version) continue;
      ModelItem item;
      item.kind = ModelItem::Kind::Tier;
      item.tier = c.tier;
      if (push_and_parse(std::move(item), pos + c.length)) return true;
    }
    return false;
  }

  // Reads a size as a version without the digit-pair rule, then tries a digit followed by a
  // two-digit number: "one twenty" gives 1 * 100 + 20 = 120.
  std::optional<std::string> size_number(Words words) const {
    auto number = version_words(words, false);
    if (!number && words.size() >= 2) {
      // "one twenty" is 120.
      const auto hundreds = cardinal_in(words.first(1), 1, 9);
      const auto rest = cardinal_in(words.subspan(1), 10, 99);
      if (hundreds && rest) number = format_plain_integer(*hundreds * 100 + *rest);
    }
    if (!number || std::count(number->begin(), number->end(), '.') > 1) return std::nullopt;
    // A size needs a non-zero digit, so "0" and "0.0" are refused while "0.5" passes.
    if (number->find_first_of("123456789") == std::string::npos) return std::nullopt;
    return number;
  }

  // Reads an optional "a" or "e", a number and a closing "b". For "thirty b a three b" the last
  // "b" is tried first, but its number would contain "a" and fails; the earlier "b" gives 30, and
  // the recursive parse then reads "a three b" as size 3 with prefix "A".
  bool try_size(std::size_t pos) {
    const bool sized_family = is_family(family_, {"gpt-oss", "parakeet"});
    if (!sized_family && !has_size_tier(family_)) return false;
    // Elsewhere a size can only follow a version, which keeps a plain number before "b" from being
    // read as a size straight after the family word.
    if (!sized_family && !has(ModelItem::Kind::Version)) return false;
    std::size_t start = pos;
    std::string prefix;
    if (words_[pos] == "a" || words_[pos] == "e") {
      prefix = words_[pos] == "a" ? "A" : "E";
      const std::string pattern = prefix + "{n}";
      // The prefix letter counts only if the family has a matching size pattern in its tiers, such
      // as "A{n}B".
      const bool family_has_prefix = std::any_of(family_.tiers.begin(), family_.tiers.end(), [&](const LexiconName& t) {
        return t.canonical.starts_with(pattern);
      });
      if (!family_has_prefix) return false;
      ++start;
    }
    // One size per prefix: a plain size and an "A" size can stand together, but two plain sizes
    // cannot.
    if (has_size(prefix)) return false;
    // Starts from the farthest "b" within reach so that the longest number wins. The loop stops
    // above `start`, so at least one word is left for the number.
    const std::size_t farthest = std::min(start + kMaxSizeWords, words_.size() - 1);
    for (std::size_t b = farthest; b > start; --b) {
      if (words_[b] != "b") continue;
      const auto number = size_number(words_.subspan(start, b - start));
      if (!number) continue;
      ModelItem item;
      item.kind = ModelItem::Kind::Size;
      item.size_prefix = prefix;
      item.text = *number;
      if (push_and_parse(std::move(item), b + 1)) return true;
    }
    return false;
  }

  // Reads one version per name. Three families require a leading letter, spoken either as the
  // letter or as a word that sounds like it ("em", "kay", "vee", "are"), and the item stores the
  // written letter. Two more accept an optional "v".
  bool try_version(std::size_t pos) {
    if (has(ModelItem::Kind::Version) || family_.version_format.empty() || family_.id == "gpt-oss") return false;
    std::size_t start = pos;
    std::string letter;
    const std::string& first = words_[pos];
    if (family_.id == "minimax") {
      if (first != "m" && first != "em") return false;
      letter = "M";
    } else if (family_.id == "kimi") {
      if (first != "k" && first != "kay") return false;
      letter = "K";
    } else if (family_.id == "deepseek") {
      if (first == "v" || first == "vee") {
        letter = "V";
      } else if (first == "r" || first == "are") {
        letter = "R";
      } else {
        return false;
      }
    } else if (is_family(family_, {"whisper", "parakeet"}) && first == "v") {
      letter = "v";
    }
    if (!letter.empty()) ++start;
    if (start >= words_.size()) return false;

    if (family_.id == "whisper" && letter.empty()) {
      // Only "whisper one" is a version without "v" ("whisper-1").
      if (words_[start] != "one" && words_[start] != "1") return false;
      // The kind is left at ModelItem's default, which has() and write_parse treat as a version;
      // the item built at the end of this method relies on the same default.
      ModelItem item;
      item.text = "1";
      return push_and_parse(std::move(item), start + 1);
    }

    // In these families two single digits are read as major and minor, so "four five" becomes
    // "4.5".
    const bool decimal_pair = is_family(family_, {"gpt", "glm", "grok", "claude", "gemini"});
    const bool decimals_allowed = family_.version_format.find('.') != std::string::npos;
    const std::size_t most = std::min(kMaxVersionWords, words_.size() - start);
    // Tries the longest version first and gives words back when the remainder does not parse. In
    // "three seventy b", for a family with sizes and no digit pairs, the version shrinks to "3" so
    // that "seventy b" can become the size 70.
    for (std::size_t count = most; count >= 1; --count) {
      const auto digits = version_words(words_.subspan(start, count), decimal_pair);
      if (!digits || (!decimals_allowed && digits->find('.') != std::string::npos)) continue;
      std::size_t next = start + count;
      std::string suffix;
      // Letters and digits arrive as separate words, so a written "3n" comes in as "3" and "n" and
      // is put back together here.
      if (family_.id == "gemma" && next < words_.size() && words_[next] == "n") {
        suffix = "n";
        ++next;
      }
      ModelItem item;
      item.text = letter + *digits + suffix;
      if (push_and_parse(std::move(item), next)) return true;
    }
    return false;
  }

  const LexiconFamily& family_;
  Words words_;
  std::vector<ModelItem> items_;
};

// One way a name may begin: with a family form, or with a tier standing alone, in which case
// `items` already holds that tier.
struct StartCandidate {
  std::size_t length = 0;
  std::vector<ModelItem> items;
  bool tier_alone = false;
  bool misheard = false;  // the start word is one of the misheard forms
};

// Whether `prefix` is one of the misheard forms; the forms list holds the spoken strings first,
// then the misheard ones.
bool is_misheard_form(const std::vector<LexiconForm>& forms, std::size_t spoken, std::size_t misheard, Words prefix) {
  for (std::size_t f = spoken; f < spoken + misheard && f < forms.size(); ++f) {
    if (std::ranges::equal(forms[f], prefix)) return true;
  }
  return false;
}

bool is_digits_only(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `name_words` counts the leading words given to the grammar. `lead` holds the vendor prefix and,
// if present, a closing "model"; `tail` is the effort text with its leading space.
struct Division {
  std::size_t name_words = 0;
  std::string lead;
  std::string tail;
};

// The ways the words after a family word split into a name and a kept trailing text.
std::vector<Division> divisions(Words rest, std::span<const std::string_view> pieces, const std::string& vendor) {
  std::vector<Division> out;
  // The undivided reading comes first, so a word that is both a tier and an effort phrase is taken
  // as a tier whenever the whole remainder parses.
  out.push_back({rest.size(), vendor, ""});
  if (!rest.empty() && rest.back() == "model" && !pieces.empty()) {
    // "model" is stored in `lead` although it is written after the name; write_parse looks for it
    // there. The original piece is kept, so its capitals survive.
    out.push_back({rest.size() - 1, vendor + " " + std::string(pieces.back()), ""});
  }
  // Looks for an effort phrase that reaches the end of the words, with or without a cue. For "3
  // with high", i = 1 skips the cue, matches "high", and gives one name word and the tail " with
  // high".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    std::size_t phrase = i;
    if (is_one_of(kEffortCues, rest[phrase])) ++phrase;
    if (phrase >= rest.size()) continue;
    if (!is_one_of(kEffortPhrases, join_with_spaces(rest.subspan(phrase)))) continue;
    // The tail is cut from the end of the original span, one piece per lexicon word, to keep its
    // spelling. The minimum guards against spans where one piece gave several words.
    const std::size_t kept = std::min(rest.size() - i, pieces.size());
    const std::string tail = join_with_spaces(pieces.subspan(pieces.size() - kept));
    out.push_back({i, vendor, " " + patterns().x_high.replace_all(tail, "xhigh")});
  }
  return out;
}

bool is_spoken_or_canonical(const LexiconFamily& family, Words prefix) {
  // The forms list starts with the spoken strings and ends with the canonical one.
  for (std::size_t f = 0; f < family.spoken.size(); ++f) {
    if (std::ranges::equal(family.forms[f], prefix)) return true;
  }
  return std::ranges::equal(family.forms.back(), prefix);
}

// The grammar only shows that the words fit; this decides whether they are convincing enough to be
// a name.
bool accepted(const LexiconFamily& family, const StartCandidate& start, Words prefix,
              const std::vector<ModelItem>& items) {
  auto has = [&](ModelItem::Kind kind) {
    return std::any_of(items.begin(), items.end(), [&](const ModelItem& i) { return i.kind == kind; });
  };
  const bool version = has(ModelItem::Kind::Version);
  // A family word alone counts only if it is unambiguous and was not merely a misheard form.
  if (items.empty()) return !family.ambiguous && is_spoken_or_canonical(family, prefix);
  if (is_family(family, {"deepseek", "kimi", "minimax"}) && !version) return false;
  if (family.id == "gpt-oss" && !has(ModelItem::Kind::Size)) return false;
  // A common word misheard for an ambiguous family, followed by nothing but a plain number, is
  // ordinary speech far more often than a model: "my twin three year olds", "the cloud two weeks".
  const std::size_t own_items = items.size() - start.items.size();
  if (family.ambiguous && start.misheard && own_items == 1 && version && is_digits_only(items.back().text)) {
    return false;
  }
  // A tier without its family word is too weak on its own; a version must come with it.
  if (start.tier_alone) return version;
  if (has(ModelItem::Kind::Size) && !version && !is_family(family, {"gpt-oss", "parakeet"})) return false;
  return true;
}

// Joins the items in parsed order, choosing a separator for each from the lexicon or the family's
// rule. `name.family` must be an index into the current lexicon's families.
std::string write_parse(const ParsedModelName& name) {
  const LexiconFamily& family = model_lexicon().families[name.family];
  auto has = [&](auto predicate) { return std::any_of(name.items.begin(), name.items.end(), predicate); };
  const bool whisper = family.id == "whisper";
  // Settled before the loop because one item can change every join: a size late in the name also
  // hyphenates the parts before it.
  bool hyphen = false;
  if (family.id == "granite") {
    hyphen = has([&](const ModelItem& i) {
      return i.kind == ModelItem::Kind::Size ||
             (i.kind == ModelItem::Kind::Tier && family.tiers[i.tier].canonical.starts_with("H-"));
    });
  } else if (family.id == "parakeet") {
    hyphen = has([](const ModelItem& i) { return i.kind != ModelItem::Kind::Tier; });
  }

  std::string text = name.tier_alone ? std::string() : family.canonical;
  for (std::size_t at = 0; at < name.items.size(); ++at) {
    const ModelItem& item = name.items[at];
    std::string separator;
    std::string piece;
    switch (item.kind) {
      case ModelItem::Kind::Version:
        // The lexicon's version separator applies only directly after the family name; a version
        // after a tier gets a space unless a hyphen rule applies.
        separator = at == 0 ? family.version_join : " ";
        if (hyphen || (whisper && item.text.starts_with('v'))) separator = "-";
        // Replaces the capitalised family name for the bare "1" version. Tier separators below
        // compare `text` with the capitalised form, so this change also affects them.
        if (whisper && at == 0 && !item.text.starts_with('v')) text = "whisper";
        piece = item.text;
        break;
      case ModelItem::Kind::Tier: {
        const LexiconName& tier = family.tiers[item.tier];
        if (whisper) {
          separator = text == "Whisper" ? " " : "-";
        } else if (hyphen) {
          separator = "-";
        } else {
          separator = tier.join.value_or(" ");
        }
        piece = tier.canonical;
        break;
      }
      case ModelItem::Kind::Size: {
        const bool hyphenated = hyphen || is_family(family, {"lfm", "qwen", "gpt-oss"});
        separator = hyphenated ? "-" : " ";
        piece = item.size_prefix + item.text + (family.id == "gpt-oss" ? "b" : "B");
        break;
      }
    }
    // For a tier standing alone the text is still empty at the first item, so its separator is
    // dropped.
    if (!text.empty()) text += separator;
    text += piece;
  }
  if (name.lead.starts_with(kVendorPrefix)) text = std::string(kVendorPrefix) + text;
  const auto lead_pieces = split_white_space(name.lead);
  if (!lead_pieces.empty() && text::equals_ascii_ci(lead_pieces.back(), "model")) {
    text += " ";
    text += lead_pieces.back();
  }
  return text + name.tail;
}

// Every plain word that some model name can hold: the lexicon's forms, the words its versions
// and sizes are spoken in, the version letters, and the words of the kept tails. A span with a
// plain word outside it names no product and parses as no model name, so it is turned down
// without the grammar. Words of other characters (digits, marks, other scripts) are left to it.
class ModelVocabulary {
 public:
  // Any literal word the grammar, the divisions or the vendor check learns to accept must also be
  // added here; otherwise spans holding it are refused before parsing.
  ModelVocabulary() {
    const Lexicon& lexicon = model_lexicon();
    auto add_forms = [&](const std::vector<LexiconForm>& forms) {
      for (const LexiconForm& form : forms) {
        for (const std::string& word : form) words_.insert(std::string_view(word));
      }
    };
    for (const LexiconFamily& family : lexicon.families) {
      add_forms(family.forms);
      for (const LexiconName& tier : family.tiers) add_forms(tier.forms);
    }
    for (const LexiconName& product : lexicon.products) add_forms(product.forms);
    for (std::string_view word : kUnitWords) words_.emplace(word);
    for (std::string_view word : kTensWords) words_.emplace(word);
    for (const ScaleWord& scale : kScaleWords) words_.emplace(scale.word);
    for (std::string_view word : kEffortCues) words_.emplace(word);
    for (std::string_view phrase : kEffortPhrases) {
      for (std::string_view word : split_white_space(phrase)) words_.emplace(word);
    }
    for (std::string_view word : {"hundred", "and", "point", "o", "oh", "a", "e", "b", "n", "m", "em", "k", "kay",
                                  "v", "vee", "r", "are", "model", "typesafe", "type", "safe"}) {
      words_.emplace(word);
    }
    // Makes an empty word fail: it passes the plain test, having no characters to break it, and is
    // then not found in the set.
    words_.erase("");
  }

  // Expects normalised words. One with a capital letter is not plain and therefore passes without
  // a lookup.
  bool may_hold(std::string_view word) const {
    const bool plain = std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    return !plain || words_.contains(word);
  }
  bool may_hold(const std::vector<std::string>& words) const {
    return std::all_of(words.begin(), words.end(), [&](const std::string& word) { return may_hold(std::string_view(word)); });
  }

 private:
  // The views stay valid because the lexicon is loaded once and not changed afterwards.
  std::unordered_set<std::string_view> words_;  // views of the lexicon and of constants
};

const ModelVocabulary& model_vocabulary() {
  static const ModelVocabulary vocabulary;
  return vocabulary;
}

// The space keeps the last word before the span and the first word after it from running together.
std::string joined_context(std::string_view before, std::string_view after) {
  std::string context(before);
  context += ' ';
  context += after;
  return context;
}

}  // namespace

// The tail keeps the speaker's capitals, so it is compared without regard to case; the lead must
// match exactly.
bool operator==(const ParsedModelName& a, const ParsedModelName& b) {
  return a.tier_alone == b.tier_alone && a.family == b.family && a.items == b.items && a.lead == b.lead &&
         text::to_lower(a.tail) == text::to_lower(b.tail);
}

// Reads a version as text: a numeral as it stands, a cardinal, a digit pair when `decimal_pair` is
// set, or a whole part and fraction around one "point". Text rather than a number is returned, so
// "3.10" and "3.1" stay different.
std::optional<std::string> version_words(Words words, bool decimal_pair) {
  if (words.empty() || words.size() > kMaxVersionWords) return std::nullopt;
  if (words.size() == 1 && digit_led_match(patterns().version_digits, words[0])) return words[0];
  if (std::any_of(words.begin(), words.end(), [](const std::string& w) { return is_one_of(kNoVersionWords, w); })) {
    return std::nullopt;
  }
  const std::size_t points = count_word(words, "point");
  if (points == 0) {
    if (const auto value = cardinal_in(words, 0, kVersionCeiling - 1)) return format_plain_integer(*value);
    // Reached only when the words are no cardinal in range.
    if (decimal_pair && words.size() == 2) {
      const auto major = single_digit(words[0]);
      const auto minor = single_digit(words[1]);
      if (major && minor) return std::to_string(*major) + "." + std::to_string(*minor);
    }
    return std::nullopt;
  }
  if (points != 1) return std::nullopt;
  const std::size_t at = find_word(words, "point");
  // Both sides are required: neither "point five" nor "three point" is a version.
  if (at == 0 || at + 1 == words.size()) return std::nullopt;
  const auto whole = cardinal_in(words.first(at), 0, kVersionCeiling - 1);
  if (!whole) return std::nullopt;
  const Words after = words.subspan(at + 1);
  std::string fraction;
  // Digits read one at a time keep their zeros: "three point zero five" gives "3.05". Otherwise
  // the fraction is a cardinal, so "three point twenty five" gives "3.25".
  const bool digit_by_digit = std::all_of(after.begin(), after.end(), [](const std::string& w) {
    return is_digit_word(w) || (w.size() == 1 && w[0] >= '0' && w[0] <= '9');
  });
  if (digit_by_digit) {
    if (after.size() > kMaxFractionDigits) return std::nullopt;
    for (const std::string& w : after) fraction += digit_word_text(w);
  } else {
    const auto value = cardinal_in(after, 0, kVersionCeiling - 1);
    if (!value) return std::nullopt;
    fraction = format_plain_integer(*value);
  }
  return format_plain_integer(*whole) + "." + fraction;
}

namespace {

// The canonical name of the unambiguous product a span's lexicon words name, or nothing.
std::optional<std::string> product_of(const std::vector<std::string>& words, std::string_view context) {
  if (words.empty()) return std::nullopt;
  // Left unset until a product needs it, so the context is split into words at most once per call
  // and often not at all.
  std::optional<bool> context_names_a_tool;
  for (const LexiconName& product : model_lexicon().products) {
    if (product.ambiguous) continue;
    if (product.canonical == "Claude Code" && words.front() == "cloud") {
      // "cloud code" is only the tool when the talk is of coding agents.
      if (!context_names_a_tool) {
        const auto context_words = lexicon_words(context);
        context_names_a_tool = has_word(context_words, "coding") || has_word(context_words, "agent") ||
                               has_word(context_words, "cli");
      }
      if (!*context_names_a_tool) continue;
    }
    // The form must equal all the words; a product name followed by anything else does not match.
    const bool whole = std::any_of(product.forms.begin(), product.forms.end(),
                                   [&](const LexiconForm& form) { return std::ranges::equal(form, words); });
    if (whole) return product.canonical;
  }
  return std::nullopt;
}

// The model name of a span with its lexicon words, as parse_model_name.
std::optional<ParsedModelName> parse_words(std::string_view span, const std::vector<std::string>& all_words) {
  if (all_words.empty() || all_words.size() > kMaxSpanWords) return std::nullopt;
  Words words(all_words);
  std::string vendor;
  if (words[0] == "typesafe") {
    words = words.subspan(1);
    vendor = kVendorPrefix;
  } else if (words.size() >= 2 && words[0] == "type" && words[1] == "safe") {
    words = words.subspan(2);
    vendor = kVendorPrefix;
  }
  const std::vector<std::string_view> pieces = split_white_space(span);
  const Lexicon& lexicon = model_lexicon();
  for (std::size_t f = 0; f < lexicon.families.size(); ++f) {
    const LexiconFamily& family = lexicon.families[f];
    // With the vendor words removed, only this family may follow; without them it is still tried
    // like the others.
    if (!vendor.empty() && family.id != "jev") continue;
    std::vector<StartCandidate> starts;
    // Only the longest matching form is used as a start; shorter forms are not tried if it fails.
    if (const std::size_t length = longest_form_prefix(words, family.forms)) {
      const bool misheard =
          is_misheard_form(family.forms, family.spoken.size(), family.misheard.size(), words.first(length));
      starts.push_back({length, {}, false, misheard});
    }
    if (family.tier_alone_anchor) {
      for (std::size_t t = 0; t < family.tiers.size(); ++t) {
        const std::size_t length = longest_form_prefix(words, family.tiers[t].forms);
        if (length == 0) continue;
        const LexiconName& name = family.tiers[t];
        ModelItem tier;
        tier.kind = ModelItem::Kind::Tier;
        tier.tier = t;
        const bool misheard = is_misheard_form(name.forms, name.spoken.size(), name.misheard.size(), words.first(length));
        starts.push_back({length, {tier}, true, misheard});
      }
    }
    for (const StartCandidate& start : starts) {
      const Words prefix = words.first(start.length);
      const Words rest = words.subspan(start.length);
      for (Division& division : divisions(rest, pieces, vendor)) {
        NameGrammar grammar(family, rest.first(division.name_words), start.items);
        if (!grammar.parse()) continue;
        // A refused reading does not end the search: later divisions, starts and families still
        // get their turn.
        if (!accepted(family, start, prefix, grammar.items())) continue;
        ParsedModelName parsed;
        parsed.items = std::move(grammar.items());
        parsed.lead = std::move(division.lead);
        parsed.tail = std::move(division.tail);
        parsed.family = f;
        parsed.tier_alone = start.tier_alone;
        return parsed;
      }
    }
  }
  return std::nullopt;
}

// A span's written form from its lexicon words: the product they name, else their parse
// written out; `spoken` keeps the parse when one was read.
std::optional<std::string> render_words(std::string_view span, const std::vector<std::string>& words,
                                        const std::optional<std::string>& product,
                                        std::optional<ParsedModelName>& spoken) {
  // A product skips the grammar and leaves `spoken` unset, which tells reads_back_as that it may
  // still have to parse.
  if (product) return product;
  spoken = parse_words(span, words);
  if (!spoken) return std::nullopt;
  return write_parse(*spoken);
}

// Whether `written` names what the span's words name: the same product when both name one, else
// the same model name. `spoken` is the span's parse, read here when it has not been.
bool reads_back_as(std::string_view span, const std::vector<std::string>& words,
                   const std::optional<std::string>& spoken_product, std::optional<ParsedModelName>& spoken,
                   std::string_view written, std::string_view context) {
  const std::vector<std::string> written_words = lexicon_words(written);
  const bool written_held = model_vocabulary().may_hold(written_words);
  const auto written_product = written_held ? product_of(written_words, context) : std::nullopt;
  // If only one side names a product, the answer comes from comparing the two model parses
  // instead.
  if (spoken_product && written_product) return *spoken_product == *written_product;
  if (!spoken) spoken = parse_words(span, words);
  if (!spoken || !written_held) return false;
  const auto parsed_written = parse_words(written, written_words);
  return parsed_written && *spoken == *parsed_written;
}

}  // namespace

// Allows a single word to be ruled out before a whole span is built; true means only that the word
// is not excluded.
bool may_be_model_word(std::string_view word) { return model_vocabulary().may_hold(word); }

// Products are not considered here, so a span that names only a product gives nothing.
std::optional<ParsedModelName> parse_model_name(std::string_view span) {
  const std::vector<std::string> words = lexicon_words(span);
  if (!model_vocabulary().may_hold(words)) return std::nullopt;
  return parse_words(span, words);
}

// The text around the span serves only to settle a product form that is also ordinary speech. The
// result is not checked by reading it back; convert_model_name does that.
std::optional<std::string> render_model_name(std::string_view span, std::string_view before, std::string_view after) {
  const std::vector<std::string> words = lexicon_words(span);
  if (!model_vocabulary().may_hold(words)) return std::nullopt;
  std::optional<ParsedModelName> spoken;
  return render_words(span, words, product_of(words, joined_context(before, after)), spoken);
}

bool model_name_reads_back(std::string_view span, std::string_view written, std::string_view before,
                           std::string_view after) {
  const std::vector<std::string> words = lexicon_words(span);
  if (!model_vocabulary().may_hold(words)) return false;
  const std::string context = joined_context(before, after);
  std::optional<ParsedModelName> spoken;
  return reads_back_as(span, words, product_of(words, context), spoken, written, context);
}

std::optional<std::string> convert_model_name(std::string_view span, std::string_view before, std::string_view after) {
  // render_model_name, then model_name_reads_back on its answer, reading the span once.
  const std::vector<std::string> words = lexicon_words(span);
  if (!model_vocabulary().may_hold(words)) return std::nullopt;
  const std::string context = joined_context(before, after);
  const auto spoken_product = product_of(words, context);
  std::optional<ParsedModelName> spoken;
  auto written = render_words(span, words, spoken_product, spoken);
  // The written name is returned only if, read by the same rules and in the same context, it gives
  // the same product or an equal parse. `spoken` carries over from rendering, so the span is not
  // parsed a second time.
  if (!written || !reads_back_as(span, words, spoken_product, spoken, *written, context)) return std::nullopt;
  return written;
}

}  // namespace vx::punctuation::written_form
