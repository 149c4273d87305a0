/*
 * Compiles UTF-8 patterns with PCRE2 and finds, lists or replaces their matches. Compiling yields
 * a shared holder of the compiled code; the matching methods only read it and create their own
 * match data per call, so calls share no scratch state. All offsets in a match are bytes into the
 * subject, which the caller must keep to read a group's text.
 */
#include "common/regex.hpp"

// Must stand before the include: it maps the generic PCRE2 names to the 8-bit functions, which fit
// the bytes of a string_view.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace vx {

struct Regex::Code {
  // Owned by this struct and freed with it, so a Code must not be copied; it is handed around
  // through a shared pointer.
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

}  // namespace

// `subject` must be the text that was matched, and the result is a view into it. A pair of 3 and 7
// gives four bytes from offset 3. A group that took no part and one that matched nothing both give
// an empty text; has_group tells them apart.
std::string_view Regex::Match::group(std::string_view subject, std::size_t i) const {
  if (!has_group(i)) return {};
  return subject.substr(groups[i]->first, groups[i]->second - groups[i]->first);
}

Result<Regex> Regex::compile(std::string_view pattern, Options options) {
  // UTF makes PCRE2 read pattern and subject as UTF-8 characters, and UCP lets classes such as
  // `\w` and `\d` follow Unicode properties instead of ASCII only.
  uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (options.caseless) flags |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags,
                                   &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return fail(fmt::format("Invalid pattern at offset {}: {}", offset, reinterpret_cast<char*>(buffer)));
  }
  // JIT is an optimisation only; matching falls back to the interpreter when it is unavailable.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto holder = std::make_shared<Code>();
  holder->code = code;
  return Regex(std::string(pattern), std::move(holder));
}

// For patterns that must compile: a failure is printed and ends the process, so callers have no
// error to handle.
Regex Regex::built_in(std::string_view pattern, Options options) {
  auto r = compile(pattern, options);
  if (!r) {
    std::fprintf(stderr, "built-in pattern does not compile: %.*s: %s\n", static_cast<int>(pattern.size()),
                 pattern.data(), r.error().c_str());
    std::abort();
  }
  return std::move(*r);
}

namespace {

// One match from `from`; `options` may carry PCRE2_NO_UTF_CHECK once the subject is known valid.
std::optional<Regex::Match> match_from(const pcre2_code* code, pcre2_match_data* data, std::string_view subject,
                                       std::size_t from, uint32_t options) {
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, options, data,
                             nullptr);
  // Negative results cover errors as well as a plain miss, so a subject with invalid UTF-8 looks
  // like one without a match.
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  const uint32_t pairs = pcre2_get_ovector_count(data);
  Regex::Match m;
  m.start = ov[0];
  m.end = ov[1];
  uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  m.groups.resize(captures + 1);
  for (uint32_t i = 0; i <= captures && i < pairs; ++i) {
    // `rc` is one more than the highest group that was set. For `(a)|(b)` on "a" it is 2, so group
    // 2 stays empty; on "b" it is 3, and group 1 is recognised by PCRE2_UNSET.
    if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET) {
      m.groups[i] = std::make_pair(static_cast<std::size_t>(ov[2 * i]), static_cast<std::size_t>(ov[2 * i + 1]));
    }
  }
  return m;
}

}  // namespace

// The whole subject is passed along with the offset, so lookbehinds and `^` still see the text
// before `from`. An offset equal to the size is allowed, since an empty match can stand at the
// end.
std::optional<Regex::Match> Regex::find(std::string_view subject, std::size_t from) const {
  if (from > subject.size()) return std::nullopt;
  MatchData data(pcre2_match_data_create_from_pattern(code_->code, nullptr));
  return match_from(code_->code, data.get(), subject, from, 0);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t from = 0;
  MatchData data(pcre2_match_data_create_from_pattern(code_->code, nullptr));
  // The subject's UTF-8 is checked by the first match only; rechecking it from every offset
  // would make a scan of a long text quadratic.
  uint32_t options = 0;
  // The offset stays on a character boundary, which the skipped UTF-8 check requires. With `x*` on
  // the two-byte "é", the empty match at 0 moves on to 2, a second one is found there, and 3 ends
  // the loop.
  while (from <= subject.size()) {
    auto m = match_from(code_->code, data.get(), subject, from, options);
    options = PCRE2_NO_UTF_CHECK;
    if (!m) break;
    if (m->end == m->start) {
      // Step past one whole UTF-8 character so that an empty match cannot loop.
      std::size_t next = m->end + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
      out.push_back(std::move(*m));
      from = next;
    } else {
      from = m->end;
      out.push_back(std::move(*m));
    }
  }
  return out;
}

// Anchoring both ends inside the match lets PCRE2 try other alternatives: `a|ab` accepts "ab",
// although find would stop at "a".
bool Regex::full_match(std::string_view subject) const {
  MatchData data(pcre2_match_data_create_from_pattern(code_->code, nullptr));
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             PCRE2_ANCHORED | PCRE2_ENDANCHORED, data.get(), nullptr);
  return rc >= 0;
}

// The replacement is inserted literally; `$1` in it does not refer to a group.
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_all_with(subject, [&](const Match&) { return std::string(replacement); });
}

}  // namespace vx
