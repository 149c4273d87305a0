#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The guard against stray Qwen3-ASR windows: a short fragment in a language other than the one the
// other windows are in, a window holding only sound annotations or Chinese fillers, and a window in
// another language that carries bracketed annotations. Pure.
namespace vx::engines {

struct QwenWindowResult {
  std::string text;
  std::string original_text;                     // before the loop guard, else `text`
  std::optional<std::string> detected_language;  // lower case
  std::uint64_t id = 0;
  bool guard_changed = false;
};

struct FragmentVerdict {
  std::uint64_t id = 0;
  std::string text;
  std::optional<std::string> reason;  // "short_cross_language_fragment", "isolated_non_speech", "cross_language_annotation"
  bool operator==(const FragmentVerdict&) const = default;
};

// CJK characters count one unit each; a run of letters and digits (apostrophes inside) counts one.
std::uint64_t count_speech_units(std::string_view text);
bool is_cjk_char(char32_t c);
// Some letters or digits, all of them Chinese filler interjections.
bool is_filler_only(std::string_view text);
// The text without bracketed sound annotations ("(laughs)", "[music]", "*sigh*"); unchanged when
// none was found, empty when no letter or digit is left.
std::string strip_non_speech_annotations(std::string_view text);
// Fillers only, or annotations only.
bool is_non_speech_text(std::string_view text);

// One verdict per window, in order, each window judged against the language of all the others.
std::vector<FragmentVerdict> classify_qwen_fragment(const std::vector<QwenWindowResult>& windows);

}  // namespace vx::engines
