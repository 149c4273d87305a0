#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace vx {

// A compiled PCRE2 pattern in UTF mode with Unicode properties (UCP), so that \w \b \d \s
// are Unicode-aware. Immutable and shareable between threads; each match has its own data.
struct RegexOptions {
  bool caseless = false;
};

class Regex {
 public:
  using Options = RegexOptions;

  // Byte offsets into the subject; a group that did not take part is nullopt.
  struct Match {
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;  // groups[0] = whole

    std::string_view text(std::string_view subject) const { return subject.substr(start, end - start); }
    // Group i's text, or empty when it did not take part.
    std::string_view group(std::string_view subject, std::size_t i) const;
    bool has_group(std::size_t i) const { return i < groups.size() && groups[i].has_value(); }
  };

  [[nodiscard]] static Result<Regex> compile(std::string_view pattern, Options options);
  [[nodiscard]] static Result<Regex> compile(std::string_view pattern) { return compile(pattern, RegexOptions{}); }
  // For the system's own built-in patterns: a pattern that does not compile is a programming
  // error and aborts with the pattern in the message.
  static Regex built_in(std::string_view pattern, RegexOptions options = RegexOptions{});

  // The first match starting at or after byte `from`.
  std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
  // Non-overlapping matches from left to right (an empty match advances by one character).
  std::vector<Match> find_all(std::string_view subject) const;
  bool is_match(std::string_view subject) const { return find(subject).has_value(); }
  // True when the whole subject matches.
  bool full_match(std::string_view subject) const;
  // Every match replaced by fn(match); the text between matches is kept.
  template <typename Fn>
  std::string replace_all_with(std::string_view subject, Fn&& fn) const {
    std::string out;
    std::size_t last = 0;
    for (const Match& m : find_all(subject)) {
      out.append(subject.substr(last, m.start - last));
      out.append(fn(m));
      last = m.end;
    }
    out.append(subject.substr(last));
    return out;
  }
  // Every match replaced by a literal text.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Code;
  Regex(std::string pattern, std::shared_ptr<const Code> code)
      : pattern_(std::move(pattern)), code_(std::move(code)) {}
  std::string pattern_;
  std::shared_ptr<const Code> code_;
};

}  // namespace vx
