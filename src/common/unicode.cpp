/*
 * Answers the text questions that need ICU's Unicode tables: case mapping, character classes,
 * normalization forms and grapheme boundaries. Case mapping and normalization convert the UTF-8
 * input to ICU's UTF-16 string, work on that and convert back, so a result can differ from its
 * input in byte length. The character tests look up a single code point. Grapheme segmentation
 * reads the UTF-8 bytes in place, so its offsets index the caller's own text. No state is kept
 * between calls.
 */
#include "common/unicode.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>
#include <unicode/uchar.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace vx::text {

namespace {

std::string case_map(std::string_view text, bool lower) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale gives the language-neutral full mapping.
  if (lower) {
    s.toLower(icu::Locale::getRoot());
  } else {
    s.toUpper(icu::Locale::getRoot());
  }
  std::string out;
  s.toUTF8String(out);
  return out;
}

enum class Form { Nfc, Nfkc, Nfd, Nfkd };

// When ICU reports an error, the input comes back unchanged instead of an empty string. The
// normalizers are shared instances that ICU owns, so nothing here deletes them.
std::string normalize(std::string_view text, Form form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::Nfc: n = icu::Normalizer2::getNFCInstance(status); break;
    case Form::Nfkc: n = icu::Normalizer2::getNFKCInstance(status); break;
    case Form::Nfd: n = icu::Normalizer2::getNFDInstance(status); break;
    case Form::Nfkd: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  // Tested before n is used, because a failed lookup leaves no usable normalizer.
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString result = n->normalize(s, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) { return case_map(text, true); }
std::string to_upper(std::string_view text) { return case_map(text, false); }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  // The mask has one bit set, the general category of c, so a single AND covers three categories:
  // "5" is Nd, U+2163 is Nl and U+00BD is No.
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return is_alphabetic(c) || is_numeric(c);
}

bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }

bool is_punctuation(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

// Category Cc alone: format characters such as U+200B do not count.
bool is_control(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }

std::string normalize_nfc(std::string_view text) { return normalize(text, Form::Nfc); }
std::string normalize_nfkc(std::string_view text) { return normalize(text, Form::Nfkc); }
std::string normalize_nfd(std::string_view text) { return normalize(text, Form::Nfd); }
std::string normalize_nfkd(std::string_view text) { return normalize(text, Form::Nfkd); }

std::vector<std::size_t> grapheme_ends(std::string_view text) {
  std::vector<std::size_t> ends;
  if (text.empty()) return ends;
  UErrorCode status = U_ZERO_ERROR;
  // ICU allocates the UText for the null argument, hence the utext_close on the way out. Over
  // UTF-8 its native indexes are byte offsets.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status)) it->setText(ut, status);
  if (U_FAILURE(status)) {
    // Without break rules every code point stands alone.
    for (std::size_t at = 0; at < text.size();) ends.push_back(at += decode_at(text, at).length);
  } else {
    it->first();
    // Boundary 0 is skipped by starting with next(). "e", U+0301 (two bytes) and "x" give 3 and 4.
    for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
      ends.push_back(static_cast<std::size_t>(end));
    }
  }
  utext_close(ut);
  return ends;
}

}  // namespace vx::text
