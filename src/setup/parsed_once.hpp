#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "common/result.hpp"

// An embedded document read on first use: the outcome, success or its error text, is kept for the
// life of the process and handed to every later caller, however many ask at once.
namespace vx::setup {

template <typename T>
class ParsedOnce {
 public:
  explicit ParsedOnce(std::function<Result<T>()> parse) : parse_(std::move(parse)) {}
  ParsedOnce(const ParsedOnce&) = delete;
  ParsedOnce& operator=(const ParsedOnce&) = delete;

  // The kept outcome; the first call parses.
  const Result<T>& get() {
    std::call_once(once_, [this] { outcome_.emplace(parse_()); });
    return *outcome_;
  }

 private:
  std::function<Result<T>()> parse_;
  std::once_flag once_;
  std::optional<Result<T>> outcome_;
};

}  // namespace vx::setup
