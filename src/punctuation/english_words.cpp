#include "punctuation/english_words.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/embedded.hpp"
#include "punctuation/marks.hpp"

namespace vx::punctuation {

namespace {

constexpr std::string_view kDocument = "punctuation/english-words.txt";

std::vector<std::string_view> split_lines(std::string_view document) {
  std::vector<std::string_view> lines;
  lines.reserve(50'000);
  std::size_t start = 0;
  while (start < document.size()) {
    std::size_t end = document.find("\r\n", start);
    if (end == std::string_view::npos) end = document.size();
    lines.push_back(document.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace

std::span<const std::string_view> english_word_list() {
  // The document is part of the build; a missing one leaves an empty list, which only
  // makes casing keep more capitals.
  static const std::vector<std::string_view> lines = split_lines(embedded_document(kDocument).value_or(""));
  return lines;
}

bool is_common_english_word(std::string_view lowercased_word) {
  std::string key;
  std::string_view probe = lowercased_word;
  if (lowercased_word.find("\u2019") != std::string_view::npos) {
    key = with_straight_apostrophes(lowercased_word);
    probe = key;
  }
  const std::span<const std::string_view> list = english_word_list();
  // string_view orders by bytes, a prefix first, as the list is sorted.
  return std::binary_search(list.begin(), list.end(), probe);
}

}  // namespace vx::punctuation
