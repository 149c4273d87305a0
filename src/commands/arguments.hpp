#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

// Reading a command's named arguments out of its payload, for the pages and for the console. Both
// channels share the readers and their messages; they differ in what a missing key means and in
// the fixed words put in front of a reader's message.
namespace vx::commands {

// Who sent the call. Pages: a missing required key fails on its own ("command NAME missing
// required key KEY"), a null one fails as a wrong type, and failures read "invalid args `KEY` for
// command `NAME`: …". The console: a missing or null key is absent, and failures read
// "Argument `KEY`: …".
enum class Channel : std::uint8_t { page, console };

// How one argument is read.
enum class ArgumentKind : std::uint8_t {
  // Not read from the payload: the shared state or the calling window.
  runtime,
  crash_reports,
  calling_window,
  text,
  optional_text,
  boolean,
  optional_boolean,
  count,
  optional_count,
  texts,
  optional_texts,
  setup_profile,
  notes_preset,
  report_kind,
  settings,
  ai_settings,
  report,
  vocabulary_entries,
  learned_entries,
  acknowledgments,
};

// Whether the kind is looked up in the payload.
constexpr bool read_from_payload(ArgumentKind kind) {
  return kind != ArgumentKind::runtime && kind != ArgumentKind::crash_reports && kind != ArgumentKind::calling_window;
}

struct ArgumentRule {
  std::string_view key;
  ArgumentKind kind = ArgumentKind::text;
  // The console's value for an absent or null key, as JSON text ("50", "\"both\""); empty: none.
  std::string_view fallback = {};
};

// The values read, by key, typed by kind: text std::string, optional text
// std::optional<std::string>, boolean bool, optional boolean std::optional<bool>, count
// std::uint64_t, optional count std::optional<std::uint64_t>, texts std::vector<std::string>,
// optional texts std::optional<std::vector<std::string>>, setup profile store::SetupProfile, notes
// preset meetings::NotesPreset, report kind ReportKind, settings store::Settings, AI settings
// ai::AiSettings, and the other records as their checked JSON value.
class Arguments {
 public:
  void add(std::string_view key, std::any value) { values_.emplace_back(key, std::move(value)); }
  // The value read for the key; the kind's type must match (a mismatch is a programming error).
  template <typename T>
  const T& get(std::string_view key) const {
    for (const auto& [k, v] : values_) {
      if (k == key) return std::any_cast<const T&>(v);
    }
    throw std::out_of_range("no argument " + std::string(key));
  }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<std::pair<std::string_view, std::any>> values_;
};

enum class ReportKind : std::uint8_t { crash, bug };

// The fixed words of an argument failure on each channel, then `message`.
std::string argument_failure(Channel channel, std::string_view command, std::string_view key, std::string_view message);

// Reads `rules` in order from `payload`; the first failing argument ends the reading with its
// failure text. A payload that is not an object has no keys; keys no argument names are ignored.
[[nodiscard]] Result<Arguments> read_arguments(Channel channel, std::string_view command,
                                               std::span<const ArgumentRule> rules, const json::Value& payload);

// The readers' messages, each about one JSON value (shared by both channels and by record readers).
namespace reader {
// "invalid type: {what the value is}, expected {expected}".
std::string invalid_type(const json::Value& value, std::string_view expected);
[[nodiscard]] Result<std::string> text(const json::Value& value);
[[nodiscard]] Result<bool> boolean(const json::Value& value);
[[nodiscard]] Result<std::uint64_t> count(const json::Value& value);
[[nodiscard]] Result<std::vector<std::string>> texts(const json::Value& value);
// A string naming one of `names`, or (when `object_form`) an object whose single key names one
// and whose value is null; the index of the name. `type` names the enumeration in messages.
[[nodiscard]] Result<std::size_t> enumeration(const json::Value& value, std::string_view type,
                                              std::span<const std::string_view> names, bool object_form);
// "unknown field `key`, expected …" listing `keys`.
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
}  // namespace reader

}  // namespace vx::commands
