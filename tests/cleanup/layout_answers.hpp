#pragma once

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

// Class answers of the local text model as llama-server writes them, for the layout tests.
namespace vx::test {

// One chat completion of one token with its log probabilities: the content, the chosen token and
// the top entries.
inline json::Value class_answer(std::string content, json::Value chosen_token, json::Value top,
                                json::Value finish = "length") {
  json::Value logprobs = json::Value::array(
      {json::Value{{"token", std::move(chosen_token)}, {"logprob", -0.1}, {"top_logprobs", std::move(top)}}});
  json::Value choice{{"index", 0},
                     {"message", {{"role", "assistant"}, {"content", std::move(content)}}},
                     {"finish_reason", std::move(finish)},
                     {"logprobs", {{"content", std::move(logprobs)}}}};
  return json::Value{{"choices", json::Value::array({std::move(choice)})}};
}

// Top entries of (token, log probability).
inline json::Value top_logprobs(const std::vector<std::pair<std::string, double>>& entries) {
  json::Value list = json::Value::array();
  for (const auto& [token, logprob] : entries) list.push_back(json::Value{{"token", token}, {"logprob", logprob}});
  return list;
}

// Top entries of (token, probability).
inline json::Value top_probabilities(const std::vector<std::pair<std::string, double>>& entries) {
  std::vector<std::pair<std::string, double>> logs;
  for (const auto& [token, p] : entries) logs.emplace_back(token, std::log(p));
  return top_logprobs(logs);
}

// A letter chosen with these top entries.
inline json::Value class_answer(const std::string& letter, json::Value top) {
  return class_answer(letter, letter, std::move(top));
}

}  // namespace vx::test
