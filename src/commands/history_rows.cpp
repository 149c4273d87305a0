/*
 * Binds the history, vocabulary and learning commands to their names. Each row reads its arguments
 * by name, calls the matching function on the shared host and turns the result into an answer, or
 * passes the error on. The two helpers at the top convert the JSON lists of the save commands into
 * entries before the store is involved. The rows keep no state of their own besides the host.
 */
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/history_commands.hpp"
#include "commands/row_sets.hpp"

namespace vx::commands {

namespace {

using dictation::LearnedEntry;
using dictation::VocabularyEntry;

// The argument reader has checked every entry's members and their types.
std::vector<VocabularyEntry> vocabulary_entries(const json::Value& list) {
  // `at` and `get` throw on a missing member or a wrong type, so this function, which has no error
  // result, depends on that check.
  std::vector<VocabularyEntry> entries;
  for (const json::Value& item : list) {
    VocabularyEntry entry;
    entry.id = item.at("id").get<std::string>();
    entry.heard = item.at("heard").get<std::string>();
    entry.written = item.at("written").get<std::string>();
    entry.enabled = item.at("enabled").get<bool>();
    // The one optional member: absent and null both leave the entry without a scope.
    if (const auto scope = item.find("scope"); scope != item.end() && !scope->is_null()) {
      entry.scope = scope->get<std::string>();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::vector<LearnedEntry>> learned_entries(const json::Value& list) {
  std::vector<LearnedEntry> entries;
  for (const json::Value& item : list) {
    // This conversion can fail, unlike the one above. The first bad entry ends it with its error,
    // so a partly converted list is never saved.
    VX_ASSIGN_OR_RETURN(LearnedEntry entry, dictation::learned_entry_from_value(item));
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

std::vector<Row> history_rows(std::shared_ptr<const HistoryCommandHost> host) {
  std::vector<Row> rows;
  // No host, no rows; the bodies below can therefore use it unchecked. Each captures its own copy
  // of the pointer, which keeps the host alive as long as any row.
  if (!host) return rows;
  rows.push_back({"list_dictations", [host](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(auto records, list_dictations(*host, args.get<std::uint64_t>("limit")));
                    return dictation_list_answer(records);
                  }});
  rows.push_back({"count_dictations", [host](const Arguments&, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(const std::uint64_t count, count_dictations(*host));
                    return Answer(json::Value(count));
                  }});
  rows.push_back({"delete_dictation", [host](const Arguments& args, const Caller&) {
                    // The result is already an answer, the state snapshot, and needs no
                    // conversion. The confirmation is judged in delete_dictation, not here.
                    return delete_dictation(*host, args.get<std::string>("id"), args.get<bool>("confirmed"));
                  }});
  rows.push_back({"delete_all_dictations", [host](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(DeletedDictations deleted,
                                        delete_all_dictations(*host, args.get<bool>("confirmed")));
                    // Moved, because building the answer takes the snapshot's value out of it.
                    return deleted_dictations_answer(std::move(deleted));
                  }});
  rows.push_back({"save_dictation_correction", [host](const Arguments& args, const Caller&) -> Result<Answer> {
                    // Without a scope the corrected text is still saved, but nothing is learned
                    // from it.
                    VX_ASSIGN_OR_RETURN(const CorrectionResult result,
                                        save_dictation_correction(*host, args.get<std::string>("id"),
                                                                  args.get<std::string>("text"),
                                                                  args.get<std::optional<std::string>>("scope")));
                    return correction_answer(result);
                  }});
  rows.push_back({"get_vocabulary", [host](const Arguments&, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(const auto entries, get_vocabulary(*host));
                    return vocabulary_answer(entries);
                  }});
  rows.push_back({"save_vocabulary", [host](const Arguments& args, const Caller&) -> Result<Answer> {
                    // The answer is built from the list the save returns, not from the one the
                    // caller sent.
                    VX_ASSIGN_OR_RETURN(const auto entries,
                                        save_vocabulary(*host, vocabulary_entries(args.get<json::Value>("entries"))));
                    return vocabulary_answer(entries);
                  }});
  rows.push_back({"get_learning", [host](const Arguments&, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(const auto entries, get_learning(*host));
                    return learning_answer(entries);
                  }});
  rows.push_back({"save_learning", [host](const Arguments& args, const Caller&) -> Result<Answer> {
                    // Converted in full first, so an entry that is refused leaves the saved list
                    // untouched.
                    VX_ASSIGN_OR_RETURN(auto edited, learned_entries(args.get<json::Value>("entries")));
                    VX_ASSIGN_OR_RETURN(const auto entries, save_learning(*host, std::move(edited)));
                    return learning_answer(entries);
                  }});
  rows.push_back({"reset_learning", [host](const Arguments& args, const Caller&) -> Result<Answer> {
                    VX_RETURN_IF_ERROR(reset_learning(*host, args.get<bool>("confirmed")));
                    // Success carries no data; a caller that wants the list after the reset asks
                    // get_learning.
                    return Answer::null();
                  }});
  rows.push_back({"learn_correction", [host](const Arguments& args, const Caller&) -> Result<Answer> {
                    // `heard` and `written` are both plain strings, so swapping them would compile
                    // and look up the wrong phrase in the dictation.
                    VX_ASSIGN_OR_RETURN(const auto entries,
                                        learn_correction(*host, args.get<std::string>("id"),
                                                         args.get<std::string>("heard"), args.get<std::string>("written")));
                    return vocabulary_answer(entries);
                  }});
  return rows;
}

}  // namespace vx::commands
