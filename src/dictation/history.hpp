#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/time.hpp"
#include "store/store.hpp"

// The dictation history: one JSON record per dictation in the "dictations" folder, named by its
// id and ".json". This module lists it; the records themselves are written by the pipeline.
namespace vx::dictation {

inline constexpr std::size_t kMaxHistoryListing = 100;
inline constexpr std::size_t kHistoryScanLimit = 20'000;

// What the listing reads of each record before it keeps one: `id` and `createdAt`.
struct DictationHeader {
  std::string id;
  std::string created_at;
  UtcTime created;
};

// The newest records' headers, newest first (equal times: greater id first), at most `limit` and
// never more than 100; empty at once for 0. Holds the data-store lock while it reads. One bad
// file anywhere in the folder fails the whole listing.
[[nodiscard]] Result<std::vector<DictationHeader>> list_dictation_history(const store::StoreContext& store,
                                                                         std::size_t limit);

}  // namespace vx::dictation
