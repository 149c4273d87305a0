#include "punctuation/written_form/proposals.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <unordered_set>

#include "common/unicode.hpp"
#include "punctuation/written_form/classes.hpp"
#include "punctuation/written_form/conversion.hpp"
#include "punctuation/written_form/lexicon.hpp"
#include "punctuation/written_form/models.hpp"
#include "punctuation/written_form/numbers.hpp"
#include "punctuation/written_form/verbalize.hpp"
#include "punctuation/written_form/words.hpp"

namespace vx::punctuation::written_form {

namespace {

constexpr std::size_t kMaxCandidateWords = 28;
constexpr std::size_t kMaxLookAhead = 20;
constexpr std::size_t kContextWords = 3;
constexpr std::size_t kModelWindowWords = 5;
constexpr std::size_t kIdiomWindowWords = 5;
constexpr std::size_t kMuseumBefore = 3;
constexpr std::size_t kMuseumAfter = 11;

constexpr std::array<std::string_view, 8> kNumberLikeWords = {"a",     "o",     "oh",      "and",
                                                              "point", "minus", "hundred", "negative"};
// Number words that continue a number but never begin one.
constexpr std::array<std::string_view, 6> kNonStartingWords = {"thousand", "million", "billion",
                                                               "trillion", "hundred", "and"};
constexpr std::array<std::string_view, 7> kVagueQuantities = {"few",      "many",     "couple",   "several",
                                                              "hundreds", "millions", "thousands"};
constexpr std::array<std::string_view, 10> kMoneyWords = {"euro",  "euros",  "cent",   "cents",  "buck",
                                                          "bucks", "pound", "pounds", "dollar", "dollars"};
constexpr std::array<std::string_view, 4> kCurrencyWords = {"euro", "euros", "dollar", "dollars"};
constexpr std::array<std::string_view, 4> kVersionCueWords = {"v", ".net", "python", "version"};
constexpr std::array<std::string_view, 4> kYearCueWords = {"in", "year", "since", "fiscal"};
constexpr std::array<std::string_view, 5> kGigContextWords = {"band", "venue", "weekend", "tonight", "concert"};

// Words after "twenty second" that leave it a span of seconds as much as the 22nd: words that
// are no nouns, and nouns that a duration describes ("a thirty second delay").
constexpr std::array<std::string_view, 56> kNoNounAfterOrdinal = {
    "a",      "an",   "the",  "and",   "or",     "but",   "nor",      "of",      "to",        "in",
    "on",     "at",   "for",  "with",  "from",   "by",    "than",     "then",    "as",        "is",
    "was",    "are",  "were", "be",    "it",     "that",  "this",     "i",       "you",       "he",
    "she",    "we",   "they", "me",    "him",    "us",    "them",     "not",     "later",     "ago",
    "long",   "left", "more", "each",  "per",    "before", "after",   "until",   "please",    "today",
    "tonight", "tomorrow", "yesterday", "now", "again", "too",
};
constexpr std::array<std::string_view, 22> kDurationNouns = {
    "delay",   "pause",   "wait",   "break",     "timeout", "interval", "window", "gap",
    "lag",     "clip",    "video",  "ad",        "countdown", "limit",  "segment", "snippet",
    "sample",  "recording", "mark", "head",      "lead",    "commercial",
};

struct Idiom {
  std::array<std::string_view, 4> words;
  std::size_t size;
};
constexpr std::array<Idiom, 4> kIdioms = {{
    {{"cloud", "nine"}, 2},
    {{"eleventh", "hour"}, 2},
    {{"the", "fourth", "of", "july"}, 4},
    {{"fourth", "of", "july"}, 3},
}};

struct Patterns {
  Regex digit_number = compile_written_form_regex(R"(^\d[\d,.]*(?:st|nd|rd|th)?$)");
  Regex domain_name = compile_written_form_regex(R"((?i)\b[a-z0-9-]+\.(?:com|org|net|io|ai|dev|edu|gov|co|app|md|rs|py|js|ts)\b)");
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// The number, scale and number-like words in one set, for the walk's many lookups of each word.
const std::unordered_set<std::string_view>& number_word_set() {
  static const std::unordered_set<std::string_view> words = [] {
    std::unordered_set<std::string_view> set(kNumberLikeWords.begin(), kNumberLikeWords.end());
    set.insert(kUnitWords.begin(), kUnitWords.end());
    set.insert(kTensWords.begin(), kTensWords.end());
    for (const ScaleWord& scale : kScaleWords) set.insert(scale.word);
    return set;
  }();
  return words;
}

bool is_number_word(const std::string& word) {
  return number_word_set().contains(word) || lookup_ordinal_word(word) ||
         (!word.empty() && may_begin_digit(word[0]) && patterns().digit_number.is_match(word));
}

// One source word with the facts the walk asks of it, worked out once.
struct Token {
  std::string_view raw;
  std::vector<std::string> words;  // written-form words
  std::string text;                // the written-form words joined by spaces
  bool number_phrase = false;
  bool starts_number = false;
  bool month = false;
  bool ordinal = false;  // the whole word is an ordinal word
  bool has_month = false;       // some written-form word is a month name
  bool number_vocabulary = true;  // every written-form word can stand in a spoken number
  bool letters_or_and = true;     // every written-form word is a single letter or "and"
  bool time_vocabulary = true;    // as number_vocabulary, or a piece of "at", "a.m." or "p.m."
  bool has_decade = false;        // some written-form word is a decade word ("eighties")
  bool date_vocabulary = true;    // as number_vocabulary, or "the", "of" or a month name
  bool model_excluded = false;    // no model span can hold this word
};

// A word that a spoken number, range or ordinal can hold: number words, the words that join
// them, and words that begin with a digit or a minus. Reading a span as a whole only ever
// merges "a m" or "p. m." into one word beginning "am"/"pm", never into such a word, so a
// token with a word outside this set rules out every number span over it.
bool may_stand_in_number(const std::string& word) {
  if (word.empty() || word.front() == '-' || (word.front() >= '0' && word.front() <= '9')) return true;
  return is_word_to(word) || is_number_word(word);
}

// "at" and the pieces of "am"/"pm" that reading the span as a whole may fold into one word.
bool may_stand_in_time(const std::string& word) {
  if (may_stand_in_number(word) || word == "at") return true;
  return word.size() <= 4 && std::all_of(word.begin(), word.end(), [](char c) {
    return c == 'a' || c == 'p' || c == 'm' || c == '.';
  });
}

// Whether a source word keeps every model span that holds it from converting: one of its lexicon
// words is a plain word no model name holds. A span is read as a whole, and "a m" or "p. m."
// across two source words reads as one word; so the first word of a source word, when it begins
// with "m", and a last word "a" or "p" do not count.
bool excludes_model_name(std::string_view raw, const std::vector<std::string>& words) {
  // The lexicon words are the written-form words unless the word has a "-", "_" or digit.
  const bool spaced = std::any_of(raw.begin(), raw.end(), [](char c) { return c == '-' || c == '_' || may_begin_digit(c); });
  const std::vector<std::string> own = spaced ? lexicon_words(raw) : std::vector<std::string>();
  const std::vector<std::string>& lexicon = spaced ? own : words;
  for (std::size_t i = 0; i < lexicon.size(); ++i) {
    const std::string& word = lexicon[i];
    if (i == 0 && word.starts_with('m')) continue;
    if (i + 1 == lexicon.size() && (word == "a" || word == "p")) continue;
    if (!may_be_model_word(word)) return true;
  }
  return false;
}

bool is_letter_or_and(const std::string& word) {
  return word == "and" || (word.size() == 1 && ((word[0] >= 'a' && word[0] <= 'z') || (word[0] >= 'A' && word[0] <= 'Z')));
}

Token make_token(std::string_view raw) {
  Token token;
  token.raw = raw;
  token.words = written_form_words(raw);
  token.text = join_with_spaces(Words(token.words));
  token.number_phrase = !token.words.empty() && std::all_of(token.words.begin(), token.words.end(), is_number_word);
  token.starts_number = !token.words.empty() && is_number_word(token.words.front()) &&
                        !is_one_of(kNonStartingWords, token.words.front());
  token.month = lookup_month_name(token.text).has_value();
  token.ordinal = lookup_ordinal_word(token.text).has_value();
  for (std::size_t i = 0; i < token.words.size(); ++i) {
    const std::string& word = token.words[i];
    const bool month = lookup_month_name(word).has_value();
    const bool in_number = may_stand_in_number(word);
    if (month) token.has_month = true;
    if (!in_number) token.number_vocabulary = false;
    if (!is_letter_or_and(word)) token.letters_or_and = false;
    if (!in_number && !may_stand_in_time(word)) token.time_vocabulary = false;
    if (lookup_decade_word(word)) token.has_decade = true;
    if (!in_number && word != "the" && word != "of" && !month) token.date_vocabulary = false;
  }
  token.model_excluded = excludes_model_name(raw, token.words);
  return token;
}

bool is_single_ascii_letter(std::string_view raw) {
  return raw.size() == 1 && ((raw[0] >= 'a' && raw[0] <= 'z') || (raw[0] >= 'A' && raw[0] <= 'Z'));
}

struct Cues {
  bool model = false;
  bool version = false;
  bool date = false;
  bool number = false;
  bool range = false;
  bool letter = false;
  bool year = false;
  std::size_t scan_end = 0;
  // The currency word followed directly by a cents tail, when there is one.
  std::optional<std::size_t> cents_currency;
};

class CandidateFinder {
 public:
  explicit CandidateFinder(std::span<const std::string_view> words) : raw_(words) {
    tokens_.reserve(words.size());
    for (std::string_view word : words) tokens_.push_back(make_token(word));
    // For each position, where the next token is that rules a class out; a span of that
    // class must end before it. A date needs a month name, so it must reach the next one.
    const std::size_t n = tokens_.size();
    number_run_end_.assign(n + 1, n);
    letter_run_end_.assign(n + 1, n);
    next_month_.assign(n + 1, n);
    time_run_end_.assign(n + 1, n);
    next_decade_.assign(n + 1, n);
    date_run_end_.assign(n + 1, n);
    model_end_.assign(n + 1, n);
    right_words_.resize(n + 1);
    for (std::size_t i = n; i-- > 0;) {
      if (tokens_[i].model_excluded) {
        model_end_[i] = i;
      } else if (i + 1 < n && parts_model_spans(words[i], words[i + 1])) {
        model_end_[i] = i + 1;
      } else {
        model_end_[i] = model_end_[i + 1];
      }
      date_run_end_[i] = tokens_[i].date_vocabulary ? date_run_end_[i + 1] : i;
      number_run_end_[i] = tokens_[i].number_vocabulary ? number_run_end_[i + 1] : i;
      time_run_end_[i] = tokens_[i].time_vocabulary ? time_run_end_[i + 1] : i;
      next_decade_[i] = tokens_[i].has_decade ? i : next_decade_[i + 1];
      letter_run_end_[i] = tokens_[i].letters_or_and ? letter_run_end_[i + 1] : i;
      next_month_[i] = tokens_[i].has_month ? i : next_month_[i + 1];
    }
  }

  std::vector<WrittenFormCandidate> run() {
    std::vector<WrittenFormCandidate> found;
    std::size_t p = 0;
    while (p < tokens_.size()) p = step(p, found);
    return found;
  }

 private:
  std::size_t size() const { return tokens_.size(); }

  // Words [from, to) as the span text: the source words joined by single spaces.
  std::string joined(std::size_t from, std::size_t to) const {
    return join_with_spaces(raw_.subspan(from, to - from));
  }
  std::string left_context(std::size_t p) const { return joined(p - std::min(p, kContextWords), p); }
  std::string right_context(std::size_t e) const { return joined(e, std::min(size(), e + kContextWords)); }
  // The written-form words of the right context of end `e`; the walk asks for most ends from
  // several starts, so each is worked out once.
  const std::vector<std::string>& right_words_at(std::size_t e) const {
    std::optional<std::vector<std::string>>& cached = right_words_[e];
    if (!cached) cached = written_form_words(right_context(e));
    return *cached;
  }

  bool begins_idiom(std::size_t p) const {
    std::vector<std::string_view> window;
    for (std::size_t i = p; i < std::min(size(), p + kIdiomWindowWords); ++i) {
      for (const std::string& w : tokens_[i].words) window.push_back(w);
    }
    return std::any_of(kIdioms.begin(), kIdioms.end(), [&](const Idiom& idiom) {
      return window.size() >= idiom.size && std::equal(idiom.words.begin(), idiom.words.begin() + idiom.size, window.begin());
    });
  }

  bool near_museum(std::size_t p) const {
    const std::size_t from = p - std::min(p, kMuseumBefore);
    const std::size_t to = std::min(size(), p + kMuseumAfter + 1);
    return text::to_lower(joined(from, to)).find("museum") != std::string::npos;
  }

  // Whether the lexicon words of the window from `p` begin with this token's own first word: the
  // token needs no lexicon spacing (no "-", "_" or digit) and cannot end in the "a"/"p" of an
  // "a m" or "p. m." that the next word would complete.
  bool window_begins_with_own_word(std::size_t p) const {
    const Token& token = tokens_[p];
    const std::string_view raw = token.raw;
    if (token.words.empty() || raw.empty()) return false;
    for (const char c : raw) {
      if (c == '-' || c == '_' || may_begin_digit(c)) return false;
    }
    std::string_view tail = raw;
    if (tail.back() == '.') tail.remove_suffix(1);
    if (tail.empty()) return false;
    const char last = tail.back();
    return last != 'a' && last != 'A' && last != 'p' && last != 'P';
  }

  bool model_cue(std::size_t p) const {
    // Most words begin no model name, and their own first word says so without the window.
    if (window_begins_with_own_word(p) && tokens_[p].words.front() != "typesafe" &&
        !may_begin_model_name(tokens_[p].words.front())) {
      return false;
    }
    const auto words = lexicon_words(joined(p, std::min(size(), p + kModelWindowWords)));
    if (words.empty()) return false;
    if (!begins_with_model_name(words) && words.front() != "typesafe") return false;
    // "five oh three" is a number, not the model o3.
    const std::string& text = tokens_[p].text;
    return !((text == "o" || text == "0" || text == "oh") && p > 0 && tokens_[p - 1].number_phrase);
  }

  bool number_stopped_by_previous(std::size_t p) const {
    if (p == 0) return false;
    const Token& previous = tokens_[p - 1];
    if (is_one_of(kVagueQuantities, previous.text)) return true;
    // "and" after a number continues that number.
    if (previous.text == "and") return p >= 2 && tokens_[p - 2].number_phrase;
    return previous.number_phrase && previous.text != "a";
  }

  std::size_t numeric_scan(std::size_t p, Cues& cues) const {
    std::size_t q = p;
    const std::size_t last = std::min(size(), p + kMaxCandidateWords);
    while (q < last) {
      const Token& token = tokens_[q];
      if (token.number_phrase || is_one_of(kMoneyWords, token.text) || token.text == "percent") {
        ++q;
      } else if (is_word_to(token.text) && q + 1 < size() && tokens_[q + 1].starts_number) {
        cues.range = true;
        ++q;
      } else {
        break;
      }
    }
    return q;
  }

  // The index of "cent"/"cents" when the currency word at `currency` has a cents tail.
  std::optional<std::size_t> cents_tail(std::size_t currency) const {
    std::size_t q = currency + 1;
    const std::size_t last = std::min(size(), currency + 1 + kMaxLookAhead);
    if (q < last && tokens_[q].text == "and") ++q;
    bool any_number = false;
    while (q < last && tokens_[q].number_phrase) {
      if (tokens_[q].text != "and") any_number = true;
      ++q;
    }
    if (q < last && any_number && (tokens_[q].text == "cent" || tokens_[q].text == "cents")) return q;
    return std::nullopt;
  }

  std::optional<std::size_t> currency_after(std::size_t p) const {
    const std::size_t last = std::min(size(), p + 1 + kMaxLookAhead);
    for (std::size_t q = p + 1; q < last; ++q) {
      if (is_one_of(kCurrencyWords, tokens_[q].text)) return q;
      if (!tokens_[q].number_phrase) break;
    }
    return std::nullopt;
  }

  // The classes to try on [p, e), in order, leaving out those the span's words rule out.
  void classes_for(std::size_t p, std::size_t e, const Cues& cues, std::vector<SpanClass>& classes) const {
    classes.clear();
    if (cues.model && e <= model_end_[p]) classes.push_back(SpanClass::MODEL);
    // A version is its cue word and then only the words of a spoken number.
    if (cues.version && e <= number_run_end_[p + 1]) classes.push_back(SpanClass::VERSION);
    // A date is a month name with a day and a year around it.
    if (cues.date && next_month_[p] < e && e <= date_run_end_[p]) classes.push_back(SpanClass::DATE);
    if (cues.letter && e <= letter_run_end_[p]) classes.push_back(SpanClass::AMP);
    if (!cues.number) return;
    const Token& last_token = tokens_[e - 1];
    const std::string last = last_token.words.empty() ? std::string() : last_token.words.back();
    if (is_one_of(kMoneyWords, last)) classes.push_back(SpanClass::MONEY);
    if (last == "percent") classes.push_back(SpanClass::PERCENT);
    if (last == "k" || last == "m" || last == "x") classes.push_back(SpanClass::MAGNITUDE);
    // Before the unit there is only a number.
    const std::size_t number_end = number_run_end_[p];
    if ((is_measure_unit(last) || is_time_unit(last)) && e <= number_end + 1) classes.push_back(SpanClass::MEASURE);
    const bool after_at = p > 0 && tokens_[p - 1].text == "at";
    const bool spaced_am_pm = last == "m" && e >= p + 2 && (tokens_[e - 2].text == "a" || tokens_[e - 2].text == "p");
    if ((last == "am" || last == "pm" || after_at || spaced_am_pm) && e <= time_run_end_[p]) {
      classes.push_back(SpanClass::TIME);
    }
    // A year is all number words; a decade ends in its decade word.
    if ((cues.year || lookup_decade_word(last)) && (e <= number_end || next_decade_[number_end] < e)) {
      classes.push_back(SpanClass::YEAR);
    }
    if (e <= number_end) {
      classes.push_back(SpanClass::DECIMAL);
      classes.push_back(SpanClass::ORDINAL);
      classes.push_back(SpanClass::CARDINAL);
    }
  }

  // The span [p, e) ends in "second" after "twenty", "hundred" or a scale word.
  bool ends_in_ordinal_second(std::size_t p, std::size_t e) const {
    const auto& last = tokens_[e - 1].words;
    if (last.empty() || last.back() != "second") return false;
    if (last.size() >= 2) return is_open_number_word(last[last.size() - 2]);
    return e >= p + 2 && !tokens_[e - 2].words.empty() && is_open_number_word(tokens_[e - 2].words.back());
  }

  // Where "twenty second" is surely the 22nd: "the twenty second of", "twenty second of may",
  // or a following noun that no duration describes ("his twenty second birthday").
  bool is_sure_ordinal(std::size_t p, std::size_t e) const {
    const std::string_view spoken = raw_[e - 1];
    // A mark after "second" parts it from the next word.
    if (e == size() || !std::isalpha(static_cast<unsigned char>(spoken.back()))) return false;
    const Token& next = tokens_[e];
    const std::string_view before = p > 0 ? std::string_view(tokens_[p - 1].text) : std::string_view();
    if (next.text == "of") return before == "the" || (e + 1 < size() && tokens_[e + 1].month);
    if (before == "a" || before == "an") return false;
    const bool plain_word = next.words.size() == 1 && std::all_of(next.text.begin(), next.text.end(), [](char c) {
      return c >= 'a' && c <= 'z';
    });
    return plain_word && !next.number_phrase && !is_time_unit(next.text) && !is_measure_unit(next.text) &&
           !is_one_of(kNoNounAfterOrdinal, next.text) && !is_one_of(kDurationNouns, next.text);
  }

  // Whether the filters leave `span_class` to be tried on the span [p, e).
  bool worth_trying(std::size_t p, std::size_t e, SpanClass span_class, const Cues& cues,
                    const std::vector<std::string>& right_words) const {
    const bool plain_number =
        span_class == SpanClass::CARDINAL || span_class == SpanClass::DECIMAL || span_class == SpanClass::ORDINAL;
    if (p > 0 && tokens_[p - 1].month && plain_number) return false;
    if (span_class == SpanClass::ORDINAL) {
      if (ends_in_ordinal_second(p, e) && !is_sure_ordinal(p, e)) return false;
      // "a third of" is a fraction.
      if (p > 0 && tokens_[p - 1].text == "a" && !right_words.empty() && right_words.front() == "of") return false;
      if (e == size()) return true;
    }
    if (span_class == SpanClass::MONEY && cues.cents_currency && *cues.cents_currency == e - 1) return false;
    if (e == size()) return true;
    const Token& next = tokens_[e];
    if (next.text == "and" && plain_number && (e + 1 == size() || tokens_[e + 1].text == "and")) return false;
    if (span_class == SpanClass::MEASURE) {
      const auto& last_words = tokens_[e - 1].words;
      const bool gig = !last_words.empty() && (last_words.back() == "gig" || last_words.back() == "gigs");
      if (gig && std::any_of(right_words.begin(), right_words.end(),
                             [](const std::string& w) { return is_one_of(kGigContextWords, w); })) {
        return false;
      }
    }
    if (next.number_phrase) {
      // A trailing "and" that no number follows does not carry the number on.
      if (next.text == "and" && (e + 1 == size() || !tokens_[e + 1].starts_number)) return true;
      if (plain_number || span_class == SpanClass::YEAR) return false;
      const bool named = span_class == SpanClass::DATE || span_class == SpanClass::VERSION || span_class == SpanClass::MODEL;
      if (named && !next.ordinal) return false;
    }
    return true;
  }

  // One position of the walk; answers the next position.
  std::size_t step(std::size_t p, std::vector<WrittenFormCandidate>& found) const {
    const Token& token = tokens_[p];
    if (begins_idiom(p)) return p + 1;
    if (token.text == "codex" && near_museum(p)) return p + 1;

    Cues cues;
    cues.model = model_cue(p);
    cues.version = is_one_of(kVersionCueWords, token.text);
    cues.date = token.month || token.text == "the" ||
                (!token.words.empty() && lookup_ordinal_word(token.words.back()).has_value());
    cues.scan_end = p;
    if (token.starts_number && !number_stopped_by_previous(p)) {
      cues.number = true;
      cues.scan_end = numeric_scan(p, cues);
      if (const auto currency = currency_after(p)) {
        if (const auto cents = cents_tail(*currency)) {
          cues.cents_currency = *currency;
          const auto money = convert_written_form_span(joined(p, *cents + 1), SpanClass::MONEY, "", "");
          if (!money) return *cents + 1;
        }
      }
    }
    cues.letter = is_single_ascii_letter(token.raw);
    if (!cues.model && !cues.version && !cues.date && !cues.number && !cues.letter) return p + 1;
    cues.year = p > 0 && (is_one_of(kYearCueWords, tokens_[p - 1].text) || tokens_[p - 1].month);

    const std::string left = left_context(p);
    std::vector<SpanClass> classes;
    for (std::size_t e = std::min(p + kMaxCandidateWords, size()); e > p; --e) {
      if (cues.range && e < cues.scan_end) continue;
      classes_for(p, e, cues, classes);
      if (classes.empty()) continue;
      const std::string span = joined(p, e);
      if (span.size() > kMaxSpanBytes) continue;
      const std::string right = right_context(e);
      const std::vector<std::string>& right_words = right_words_at(e);
      for (SpanClass span_class : classes) {
        if (!worth_trying(p, e, span_class, cues, right_words)) continue;
        if (convert_written_form_span(span, span_class, left, right)) {
          found.push_back({p, e, span_class});
          return e;
        }
      }
    }
    return cues.range ? std::max(cues.scan_end, p + 1) : p + 1;
  }

  std::span<const std::string_view> raw_;
  std::vector<Token> tokens_;
  std::vector<std::size_t> number_run_end_;
  std::vector<std::size_t> letter_run_end_;
  std::vector<std::size_t> next_month_;
  std::vector<std::size_t> time_run_end_;
  std::vector<std::size_t> next_decade_;
  std::vector<std::size_t> date_run_end_;
  std::vector<std::size_t> model_end_;  // a model span from here ends at or before it
  mutable std::vector<std::optional<std::vector<std::string>>> right_words_;
};

}  // namespace

std::vector<WrittenFormCandidate> find_written_form_candidates(std::span<const std::string_view> words) {
  if (words.empty()) return {};
  return CandidateFinder(words).run();
}

const Regex& domain_name_pattern() { return patterns().domain_name; }

}  // namespace vx::punctuation::written_form
