/*
 * Turns JSON text into ordered values, or into the raw members of one object, and converts such
 * values to typed C++ data with errors that name the field. A parser object serves one text: its
 * methods share a read position that only moves forward, and a method that fails stores a message
 * with line and column, which the entry point hands back. The converters and the record reader
 * work on finished values and return error texts without a position. The member helpers at the end
 * give null or nothing instead of an error, for documents whose shape is not guaranteed.
 */
#include "common/json.hpp"
#include "common/json_members.hpp"
#include "common/json_nested.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/unicode.hpp"

namespace vx::json {

std::string ParseError::describe() const { return fmt::format("{} at line {} column {}", message, line, column); }

namespace {

// The outermost container is level 1, so 128 nested arrays are read and the 129th `[` is refused.
// This also bounds the stack that the recursion uses.
constexpr int kMaxDepth = 128;

// Hand-written recursive descent, so that every error (duplicate keys included) carries the
// exact line and column of the character where reading stopped.
class Parser {
 public:
  // Keeps a view of the text and no copy, so the text must outlive the parser. The position is
  // never reset, so one parser reads one document.
  explicit Parser(std::string_view text, bool nested_duplicates = false)
      : text_(text), nested_duplicates_(nested_duplicates) {}

  // Reads one value, then requires that only white space is left: `1 2` fails at column 3.
  std::expected<Value, ParseError> parse_document() {
    Value v;
    skip_ws();
    if (!parse_value(v, 0)) return std::unexpected(error_);
    skip_ws();
    if (pos_ != text_.size()) {
      fail_at(pos_, "trailing characters");
      return std::unexpected(error_);
    }
    return v;
  }

  // Each value is parsed in full to check its syntax and find its end, then dropped; what is kept
  // is the slice of text it covered. The slices point into the caller's text and are valid only as
  // long as it is. No set of seen keys is kept at this level, so `{"a":1,"a":2}` gives two members
  // with the raw values `1` and `2`.
  std::expected<std::vector<RawMember>, ParseError> parse_members() {
    std::vector<RawMember> out;
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != '{') {
      if (pos_ >= text_.size()) {
        fail_at(pos_, "EOF while parsing a value");
      } else {
        fail_at(pos_, "invalid type: expected an object");
      }
      return std::unexpected(error_);
    }
    ++pos_;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        std::string key;
        if (peek() != '"') {
          fail_at(pos_, pos_ >= text_.size() ? "EOF while parsing an object" : "key must be a string");
          return std::unexpected(error_);
        }
        if (!parse_string(key)) return std::unexpected(error_);
        skip_ws();
        if (!expect(':', "expected `:`")) return std::unexpected(error_);
        skip_ws();
        const std::size_t start = pos_;
        // Depth 1 stands for the object being read here, so its members meet the same nesting
        // limit as they would under parse_document.
        Value ignored;
        if (!parse_value(ignored, 1)) return std::unexpected(error_);
        // White space was skipped before `start` was taken and is skipped again only after this
        // cut, so the raw text has none at either end.
        out.push_back({std::move(key), text_.substr(start, pos_ - start)});
        skip_ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == '}') {
          ++pos_;
          break;
        }
        fail_at(pos_, pos_ >= text_.size() ? "EOF while parsing an object" : "expected `,` or `}`");
        return std::unexpected(error_);
      }
    }
    skip_ws();
    if (pos_ != text_.size()) {
      fail_at(pos_, "trailing characters");
      return std::unexpected(error_);
    }
    return out;
  }

 private:
  // The end of the text reads as a NUL, which matches no token. A NUL byte inside the text looks
  // the same, so callers compare the position with the size before they report an EOF.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void skip_ws() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool fail_at(std::size_t at, std::string message) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(at, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    // The column is that of the offending character itself; at the end of the text it is the
    // column just after the last character.
    std::size_t column = text::count_code_points(text_.substr(line_start, end - line_start)) + 1;
    error_ = ParseError{std::move(message), line, column};
    return false;
  }

  // Steps over the character when it is next; otherwise the position stays and the error is an EOF
  // or the given message.
  bool expect(char c, const char* message) {
    if (peek() != c) return fail_at(pos_, pos_ >= text_.size() ? "EOF while parsing a value" : message);
    ++pos_;
    return true;
  }

  // At the end of the text `substr` gives a shorter piece, so a cut-off word simply compares
  // unequal. `trux` is reported at the x, while `tru` is an EOF error. What follows a complete
  // word is not looked at: in `truex` the caller meets the x and fails there.
  bool literal(std::string_view word, Value v, Value& out) {
    if (text_.substr(pos_, word.size()) != word) {
      // Point at the first character that differs, as a streaming reader would.
      std::size_t i = 0;
      while (pos_ + i < text_.size() && i < word.size() && text_[pos_ + i] == word[i]) ++i;
      if (pos_ + i >= text_.size()) return fail_at(pos_ + i, "EOF while parsing a value");
      return fail_at(pos_ + i, "expected ident");
    }
    pos_ += word.size();
    out = std::move(v);
    return true;
  }

  // The first character alone decides the kind of value, so the caller must have skipped white
  // space. `depth` is the number of containers around this value; a container that starts here
  // therefore gets one more.
  bool parse_value(Value& out, int depth) {
    if (pos_ >= text_.size()) return fail_at(pos_, "EOF while parsing a value");
    const char c = text_[pos_];
    switch (c) {
      case '{': return parse_object(out, depth + 1);
      case '[': return parse_array(out, depth + 1);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': return literal("true", true, out);
      case 'f': return literal("false", false, out);
      case 'n': return literal("null", nullptr, out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return fail_at(pos_, "expected value");
    }
  }

  // Entered with the position on the opening brace and left just after the closing one. On failure
  // `out` may hold the members read so far, so it is of use only when the result is true.
  bool parse_object(Value& out, int depth) {
    if (depth > kMaxDepth) return fail_at(pos_, "recursion limit exceeded");
    ++pos_;
    out = Value::object();
    std::unordered_set<std::string> seen;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (peek() != '"') {
        return fail_at(pos_, pos_ >= text_.size() ? "EOF while parsing an object" : "key must be a string");
      }
      std::string key;
      if (!parse_string(key)) return false;
      // The key goes into the set whether or not repeats are allowed; the flag only decides if a
      // repeat is an error. The position has already passed the second key, so `{"a":1,"a":2}` is
      // reported at column 11, the colon.
      if (!seen.insert(key).second && !nested_duplicates_) {
        return fail_at(pos_, fmt::format("duplicate field `{}`", key));
      }
      skip_ws();
      if (peek() != ':') {
        return fail_at(pos_, pos_ >= text_.size() ? "EOF while parsing an object" : "expected `:`");
      }
      ++pos_;
      skip_ws();
      Value member;
      if (!parse_value(member, depth)) return false;
      // Where repeats are allowed, the assignment replaces the earlier value, and the member keeps
      // the place of its first occurrence.
      out[key] = std::move(member);
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        // Without this look ahead the next round would report the brace as a key that is not a
        // string.
        if (peek() == '}') return fail_at(pos_, "trailing comma");
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return fail_at(pos_, pos_ >= text_.size() ? "EOF while parsing an object" : "expected `,` or `}`");
    }
  }

  // Follows the same course as parse_object. Every element gets this array's own depth, so a long
  // list does not use up the limit; only nesting does.
  bool parse_array(Value& out, int depth) {
    if (depth > kMaxDepth) return fail_at(pos_, "recursion limit exceeded");
    ++pos_;
    out = Value::array();
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      Value element;
      if (!parse_value(element, depth)) return false;
      out.push_back(std::move(element));
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        // Otherwise `[1,]` would reach parse_value at the bracket and fail there with the vaguer
        // "expected value".
        if (peek() == ']') return fail_at(pos_, "trailing comma");
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return fail_at(pos_, pos_ >= text_.size() ? "EOF while parsing a list" : "expected `,` or `]`");
    }
  }

  // Multiplies by 16 before adding each digit: `00e9` runs through 0, 0, 14 and 233. On success
  // the position is just past the fourth digit; on failure it is on the character that is no hex
  // digit, or at the end of the text.
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return fail_at(pos_, "EOF while parsing a string");
      const char h = text_[pos_];
      std::uint32_t d;
      if (h >= '0' && h <= '9') {
        d = static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        d = static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        d = static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return fail_at(pos_, "invalid escape");
      }
      out = out * 16 + d;
      ++pos_;
    }
    return true;
  }

  // The position must be on the opening quote, which the callers check, and ends just after the
  // closing one. Decoded bytes are appended, so `out` must come in empty.
  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= text_.size()) return fail_at(pos_, "EOF while parsing a string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // JSON allows these characters only as escapes, so a raw line break or tab inside a string
      // is an error.
      if (c < 0x20) return fail_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= text_.size()) return fail_at(pos_, "EOF while parsing a string");
        const char e = text_[pos_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            std::uint32_t unit;
            if (!hex4(unit)) return false;
            // A leading surrogate takes its trailing partner with it below, so a trailing one met
            // here has no partner.
            if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at(pos_, "lone trailing surrogate in hex escape");
            if (unit >= 0xD800 && unit <= 0xDBFF) {
              if (text_.substr(pos_, 2) != "\\u") return fail_at(pos_, "unexpected end of hex escape");
              pos_ += 2;
              std::uint32_t low;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return fail_at(pos_, "lone leading surrogate in hex escape");
              unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            text::append_utf8(out, static_cast<char32_t>(unit));
            break;
          }
          // The escape character has already been consumed, so one step back points at it.
          default: return fail_at(pos_ - 1, "invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      const text::Decoded d = text::decode_at(text_, pos_);
      // A genuine U+FFFD takes three bytes in UTF-8, so the replacement character with length 1
      // can only mean a malformed byte. Checking the code point alone would refuse texts that
      // really contain U+FFFD.
      if (d.code_point == 0xFFFD && d.length == 1) return fail_at(pos_, "invalid unicode code point");
      out.append(text_.substr(pos_, d.length));
      pos_ += d.length;
    }
  }

  // Checks the JSON grammar first and converts the slice afterwards, because from_chars alone
  // would accept forms that JSON forbids, such as `01`. Reading stops at the first character that
  // cannot continue the number; judging that character is left to the caller.
  bool parse_number(Value& out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= text_.size()) return fail_at(pos_, "EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
      if (peek() >= '0' && peek() <= '9') return fail_at(pos_, "invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return fail_at(pos_, "invalid number");
    }
    // A fraction or an exponent makes the value floating point even when it is whole, so to_u64
    // refuses `1.0` and `1e2`.
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) {
        return fail_at(pos_, pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
      }
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) {
        return fail_at(pos_, pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
      }
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    const std::string_view digits = text_.substr(start, pos_ - start);
    // Integers without a minus sign are stored unsigned and negative ones signed; to_u64 and
    // to_u32 depend on this split. 18446744073709551615 still fits, while one more overflows and
    // falls through to the floating-point reading below.
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec == std::errc() && p == digits.data() + digits.size()) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec == std::errc() && p == digits.data() + digits.size()) {
          out = v;
          return true;
        }
      }
      // Integers beyond 64 bits are read as floating point, like other JSON readers do.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    // `1e999` is refused here instead of becoming infinity. The error points at the first
    // character of the number, since no single digit is at fault.
    if (ec != std::errc() || !std::isfinite(d)) return fail_at(start, "number out of range");
    (void)p;
    out = d;
    return true;
  }

  std::string_view text_;
  // Read by parse_object only, so the outermost object of parse_members keeps its repeats either
  // way.
  bool nested_duplicates_ = false;
  std::size_t pos_ = 0;
  // Holds a real error only after fail_at has run.
  ParseError error_;
};

// Signed and unsigned storage give the same word, so the split made by parse_number does not show
// in error texts.
const char* type_name(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::number_float: return "floating point";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    default: return "value";
  }
}

// The returned type converts to a failed Result of whatever value type the caller has. A text for
// a u64 field `n` gives "invalid type for `n`: string, expected u64".
std::unexpected<std::string> invalid_type(const Value& v, std::string_view field, std::string_view expected) {
  return fail(fmt::format("invalid type for `{}`: {}, expected {}", field, type_name(v), expected));
}

}  // namespace

std::expected<Value, ParseError> parse_strict(std::string_view text) { return Parser(text).parse_document(); }

std::expected<std::vector<RawMember>, ParseError> parse_object_members(std::string_view text) {
  return Parser(text).parse_members();
}

std::expected<std::vector<RawMember>, ParseError> parse_object_members_allowing_nested_duplicates(
    std::string_view text) {
  return Parser(text, /*nested_duplicates=*/true).parse_members();
}

std::string write_pretty(const Value& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An indent of -1 is the library's way to ask for a single line; the other arguments act as in
// write_pretty.
std::string write_compact(const Value& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The reader stores pointers into `value` and views of the keys' characters, so both must outlive
// it and `value` must not be changed meanwhile.
Result<RecordReader> RecordReader::open(const Value& value, std::string_view record,
                                        std::span<const std::string_view> keys, bool allow_array_form) {
  RecordReader reader;
  if (value.is_object()) {
    // Looking up the wanted keys, instead of walking the object's members, is what leaves unknown
    // keys unnoticed.
    for (std::string_view key : keys) {
      auto it = value.find(std::string(key));
      if (it != value.end()) reader.members_.emplace_back(key, &*it);
    }
    return reader;
  }
  if (value.is_array() && allow_array_form) {
    if (value.size() > keys.size()) {
      return fail(fmt::format("invalid length {}, expected {} with {} elements", value.size(), record, keys.size()));
    }
    // Element i belongs to keys[i]. With three keys, `[1,2]` fills the first two and leaves the
    // third absent, while four elements were refused above.
    for (std::size_t i = 0; i < value.size(); ++i) reader.members_.emplace_back(keys[i], &value[i]);
    return reader;
  }
  return fail(fmt::format("invalid type: {}, expected {}", type_name(value), record));
}

// A member given as JSON null is found and yields a pointer to that null value; nullptr means only
// that the member is absent.
const Value* RecordReader::find(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return v;
  }
  return nullptr;
}

Result<const Value*> RecordReader::require(std::string_view key) const {
  if (const Value* v = find(key)) return v;
  return fail(fmt::format("missing field `{}`", key));
}

Result<bool> to_bool(const Value& v, std::string_view field) {
  if (!v.is_boolean()) return invalid_type(v, field, "a boolean");
  return v.get<bool>();
}

// The unsigned test must come first, since is_number_integer is true for both storages. After
// parse_strict the second branch sees only negative numbers, which get an error that quotes the
// value.
Result<std::uint64_t> to_u64(const Value& v, std::string_view field) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    return fail(fmt::format("invalid value for `{}`: integer `{}`, expected u64", field, v.get<std::int64_t>()));
  }
  return invalid_type(v, field, "u64");
}

// The range is checked before the cast, which would otherwise wrap: 4294967295 passes and
// 4294967296 is an error.
Result<std::uint32_t> to_u32(const Value& v, std::string_view field) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      return fail(fmt::format("invalid value for `{}`: integer `{}`, expected u32", field, n));
    }
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    return fail(fmt::format("invalid value for `{}`: integer `{}`, expected u32", field, v.get<std::int64_t>()));
  }
  return invalid_type(v, field, "u32");
}

// Parsed numbers from 0 up arrive unsigned, so both storages are accepted. Unsigned values above
// 9223372036854775807 are refused, because the cast would turn them negative.
Result<std::int64_t> to_i64(const Value& v, std::string_view field) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("invalid value for `{}`: integer `{}`, expected i64", field, n));
    }
    return static_cast<std::int64_t>(n);
  }
  return invalid_type(v, field, "i64");
}

// Integers are converted too, and those beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
Result<double> to_f64(const Value& v, std::string_view field) {
  if (!v.is_number()) return invalid_type(v, field, "f64");
  return v.get<double>();
}

Result<std::string> to_string(const Value& v, std::string_view field) {
  if (!v.is_string()) return invalid_type(v, field, "a string");
  return v.get<std::string>();
}

Result<std::optional<std::string>> to_optional_string(const Value& v, std::string_view field) {
  if (v.is_null()) return std::optional<std::string>();
  VX_ASSIGN_OR_RETURN(std::string s, to_string(v, field));
  return std::optional<std::string>(std::move(s));
}

// The first element that is no string fails the whole list, and the error names the field without
// the element's index.
Result<std::vector<std::string>> to_string_list(const Value& v, std::string_view field) {
  if (!v.is_array()) return invalid_type(v, field, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Value& e : v) {
    VX_ASSIGN_OR_RETURN(std::string s, to_string(e, field));
    out.push_back(std::move(s));
  }
  return out;
}

Value string_list_value(const std::vector<std::string>& texts) {
  Value out = Value::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

// The result is sorted by key, so the order of the document is lost. An error names the field, not
// the key whose value was wrong.
Result<std::map<std::string, std::string>> to_string_map(const Value& v, std::string_view field) {
  if (!v.is_object()) return invalid_type(v, field, "a map");
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    VX_ASSIGN_OR_RETURN(std::string s, to_string(it.value(), field));
    out[it.key()] = std::move(s);
  }
  return out;
}

// The index follows the order of `texts`, so a caller that casts it to an enum must list the texts
// in the enum's order.
Result<std::size_t> to_enum(const Value& v, std::string_view field, std::span<const std::string_view> texts) {
  if (!v.is_string()) return invalid_type(v, field, "a string");
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == s) return i;
  }
  std::string allowed;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The last text is joined with "or", the others with commas: three texts give "`a`, `b` or
    // `c`", two give "`a` or `b`".
    if (i > 0) allowed += i + 1 == texts.size() ? " or " : ", ";
    allowed += fmt::format("`{}`", texts[i]);
  }
  return fail(fmt::format("unknown variant `{}` for `{}`, expected {}", s, field, allowed));
}

// Because null is accepted and returned, calls can be nested to walk down a path without checks in
// between. The pointer leads into the object and is valid only while that stays unchanged.
const Value* find_member(const Value* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

std::optional<std::string> text_member(const Value* object, std::string_view key) {
  const Value* value = find_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Also accepts a non-negative number in signed storage, which to_u64 refuses. A floating-point
// value gives none, even `3.0`.
std::optional<std::uint64_t> non_negative_integer(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace vx::json
