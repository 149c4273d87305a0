#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

// The word tables of the smart guards: what counts as a number word and its value, the small
// words a repeated fragment may start with, the replies that are an answer rather than the text,
// and the words a dropped first copy may not hold.
namespace vx::cleanup::smart_words {

inline constexpr std::array<std::string_view, 73> kNumberWords = {
    "oh",         "one",        "two",        "six",        "ten",        "zero",       "four",
    "five",       "nine",       "plus",       "half",       "three",      "seven",      "eight",
    "forty",      "fifty",      "sixty",      "point",      "minus",      "first",      "third",
    "fifth",      "sixth",      "ninth",      "tenth",      "dozen",      "eleven",     "twelve",
    "twenty",     "thirty",     "eighty",     "ninety",     "second",     "fourth",     "eighth",
    "fifteen",    "sixteen",    "seventy",    "hundred",    "million",    "billion",    "decimal",
    "seventh",    "twelfth",    "quarter",    "percent",    "thirteen",   "fourteen",   "eighteen",
    "nineteen",   "thousand",   "trillion",   "negative",   "positive",   "eleventh",   "fortieth",
    "fiftieth",   "sixtieth",   "seventeen",  "fifteenth",  "sixteenth",  "twentieth",  "thirtieth",
    "eightieth",  "ninetieth",  "hundredth",  "thirteenth", "fourteenth", "eighteenth", "nineteenth",
    "seventieth", "thousandth", "seventeenth"};

inline constexpr std::array<std::pair<std::string_view, std::uint64_t>, 29> kNumberWordValues = {{
    {"zero", 0},      {"one", 1},        {"two", 2},       {"three", 3},     {"four", 4},     {"five", 5},
    {"six", 6},       {"seven", 7},      {"eight", 8},     {"nine", 9},      {"ten", 10},     {"eleven", 11},
    {"twelve", 12},   {"thirteen", 13},  {"fourteen", 14}, {"fifteen", 15},  {"sixteen", 16}, {"seventeen", 17},
    {"eighteen", 18}, {"nineteen", 19},  {"oh", 0},        {"twenty", 20},   {"thirty", 30},  {"forty", 40},
    {"fifty", 50},    {"sixty", 60},     {"seventy", 70},  {"eighty", 80},   {"ninety", 90},
}};

inline constexpr std::array<std::pair<std::string_view, std::uint64_t>, 4> kScaleWords = {{
    {"thousand", 1'000ULL},
    {"million", 1'000'000ULL},
    {"billion", 1'000'000'000ULL},
    {"trillion", 1'000'000'000'000ULL},
}};

inline constexpr std::array<std::string_view, 13> kConnectorWords = {
    "a", "an", "in", "on", "at", "to", "of", "by", "the", "for", "with", "from", "into"};

inline constexpr std::array<std::string_view, 15> kReplyOpenings = {
    "sure,",    "sure!",     "certainly",  "here is",     "here's",
    "as an ai", "i cannot",  "i can't",    "i'm sorry",   "i am sorry",
    "the answer", "answer:", "cleaned transcript:", "corrected transcript:", "i will now"};

// Words that a dropped first copy of a repetition may not hold.
inline constexpr std::array<std::string_view, 24> kFirstCopyExcluded = {
    "i",    "we",   "he",   "it",   "is",   "am",   "do",    "you",   "she",  "who",  "are",  "was",
    "has",  "had",  "did",  "they", "what", "that", "when",  "were",  "have", "does", "which", "where"};

}  // namespace vx::cleanup::smart_words
