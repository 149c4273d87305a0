/*
 * Decides whether a file has its expected size and SHA-256 digest, and remembers the verdict in a
 * receipt tied to the file's stamp, so that an unchanged file need not be read again. When no
 * receipt fits, a foreground caller hashes on its own thread, while a background caller queues a
 * job for one low-priority worker and gets Checking. Both ways end in verify_and_record, which
 * stores the receipt, wakes waiting threads and rewrites the root's receipts file. Hashing passes
 * a process-wide gate; receipts, queue and in-flight keys are shared under the state's mutex.
 */
#include "models/model_verification.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/threads.hpp"
#include "common/unicode.hpp"
#include "platform/files.hpp"
#include "platform/thread_priority.hpp"
#include "store/store.hpp"

namespace vx::models {

namespace fs = std::filesystem;

VerifyOutcome combine(std::span<const VerifyOutcome> parts) {
  VerifyOutcome worst = VerifyOutcome::Ready;
  for (VerifyOutcome part : parts) {
    // Nothing outranks Checking, so the scan can stop here. Missing cannot return early, because a
    // later part may still be Checking: {Missing, Checking} gives Checking.
    if (part == VerifyOutcome::Checking) return VerifyOutcome::Checking;
    if (part == VerifyOutcome::Missing) worst = VerifyOutcome::Missing;
  }
  return worst;
}

VerifyOutcome combine(std::initializer_list<VerifyOutcome> parts) {
  return combine(std::span<const VerifyOutcome>(parts.begin(), parts.size()));
}

std::string_view outcome_name(VerifyOutcome outcome) {
  switch (outcome) {
    case VerifyOutcome::Ready: return "ready";
    case VerifyOutcome::Missing: return "missing";
    case VerifyOutcome::Checking: return "checking";
  }
  // Reached only by a value outside the three enumerators.
  return "missing";
}

// ----- hashing gate and streamed digest -------------------------------------------------------

namespace {

// `mutex` guards both fields. `foreground_waiting` counts foreground callers from their arrival
// until they get the gate, and background callers stay back while it is not zero.
struct HashingGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool busy = false;
  std::size_t foreground_waiting = 0;
};

HashingGate& gate() {
  static HashingGate* instance = new HashingGate();  // lives until exit; threads may still use it
  return *instance;
}

// Relaxed order is enough, since this is a plain tally that publishes no other data. Bytes of a
// hash that later fails stay counted.
std::atomic<std::uint64_t> g_bytes_hashed{0};

// Ties the gate to a scope, so that each early return and each exception opens it again. A copy
// would open it twice, hence no copying.
struct GateHold {
  explicit GateHold(bool foreground) { enter_hashing_gate(foreground); }
  ~GateHold() { leave_hashing_gate(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
};


// The size of a mapped piece and of the read buffer, and so the longest stretch a background
// hasher keeps the gate. A mapped file of 150,000 bytes is hashed as 65,536, 65,536 and 18,928
// bytes.
constexpr std::size_t kChunkBytes = 65'536;
constexpr std::string_view kChangedDuringVerification = "Model file changed during verification.";

// Callback for MappedFile::read; `hash` must point to the Sha256 that hash_mapped owns.
void hash_piece(void* hash, std::span<const std::byte> bytes) { static_cast<Sha256*>(hash)->update(bytes); }

// Hashes the file where the page cache holds it, without copying it out first. The file must
// keep its size: one that shrinks under the mapping, or that is not the size expected, changed.
Result<std::string> hash_mapped(const VerifiedFile& file, const platform::MappedFile& mapped,
                                std::uint64_t expected_bytes, bool foreground, std::atomic<std::uint64_t>* counter) {
  const auto size = file.size();
  if (!size) return fail(fmt::format("Cannot read model file: {}", size.error().text()));
  // Tested before the first piece, so that the loop walks only offsets the file has at this
  // moment.
  if (*size != expected_bytes) return fail(std::string(kChangedDuringVerification));
  Sha256 hash;
  for (std::uint64_t offset = 0; offset < expected_bytes;) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, expected_bytes - offset));
    {
      // The gate is not recursive: a foreground caller already holds it through hash_counted and
      // would wait for itself here. A background hasher drops it at the end of this block, which
      // lets a foreground hasher in between two pieces.
      std::optional<GateHold> chunk;
      if (!foreground) chunk.emplace(false);
      if (!mapped.read(offset, piece, hash_piece, &hash)) return fail(std::string(kChangedDuringVerification));
    }
    offset += piece;
    g_bytes_hashed.fetch_add(piece, std::memory_order_relaxed);
    if (counter != nullptr) counter->fetch_add(piece, std::memory_order_relaxed);
  }
  // Grown while it was hashed: the bytes hashed are not the whole file.
  const auto after = file.size();
  if (!after || *after != expected_bytes) return fail(std::string(kChangedDuringVerification));
  return hash.finish_hex();
}

Result<std::string> hash_counted(const fs::path& path, std::uint64_t expected_bytes, bool foreground,
                                 std::atomic<std::uint64_t>* counter) {
  // Declared before the file and the mapping, so it is destroyed after them and covers opening,
  // hashing and the final size check. The calling thread must not hold the gate already.
  std::optional<GateHold> whole_file;
  if (foreground) whole_file.emplace(true);

  auto file = VerifiedFile::open(path);
  if (!file) return fail(fmt::format("Cannot open model file: {}", file.error().text()));
  if (auto mapped = file->map(expected_bytes); mapped) {
    return hash_mapped(*file, *mapped, expected_bytes, foreground, counter);
  }
  // A file that cannot be mapped (an empty one, some file systems) is read piece by piece.
  Sha256 hash;
  // One reusable buffer; the hash runs at the speed of the reads.
  static thread_local std::array<char, kChunkBytes> buffer;
  std::uint64_t total = 0;
  for (;;) {
    std::optional<GateHold> chunk;
    if (!foreground) chunk.emplace(false);
    auto got = file->read(buffer);
    if (!got) return fail(fmt::format("Cannot read model file: {}", got.error().text()));
    // A read of zero bytes is the end of the file; whether enough bytes came is settled after the
    // loop.
    if (*got == 0) break;
    total += *got;
    g_bytes_hashed.fetch_add(*got, std::memory_order_relaxed);
    if (counter != nullptr) counter->fetch_add(*got, std::memory_order_relaxed);
    // Stops a growing file as soon as it passes the expected size instead of following it to its
    // end. A file that ends early is caught by the comparison after the loop.
    if (total > expected_bytes) return fail(std::string(kChangedDuringVerification));
    hash.update(std::string_view(buffer.data(), *got));
  }
  if (total != expected_bytes) return fail(std::string(kChangedDuringVerification));
  return hash.finish_hex();
}

}  // namespace

// Blocks until the caller owns the gate. Each call needs one leave_hashing_gate, which does not
// check who calls it; GateHold pairs the two.
void enter_hashing_gate(bool foreground) {
  HashingGate& g = gate();
  std::unique_lock lock(g.mutex);
  if (foreground) {
    ++g.foreground_waiting;
    g.cv.notify_all();
  }
  // A background caller needs the gate free and no foreground caller waiting. If one foreground
  // and two background callers wait when the gate opens, only the foreground one finds its
  // condition true.
  g.cv.wait(lock, [&] { return !g.busy && (foreground || g.foreground_waiting == 0); });
  if (foreground) --g.foreground_waiting;
  g.busy = true;
}

void leave_hashing_gate() {
  HashingGate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.busy = false;
  }
  // All waiters must wake: a single notification could reach a background caller that has to go on
  // waiting, while the foreground caller it waits for sleeps on.
  g.cv.notify_all();
}

Result<std::string> hash_model_file(const fs::path& path, std::uint64_t expected_bytes, bool foreground) {
  return hash_counted(path, expected_bytes, foreground, nullptr);
}

std::uint64_t bytes_hashed_total() { return g_bytes_hashed.load(std::memory_order_relaxed); }

// ----- verification state ---------------------------------------------------------------------

namespace {

// Identifies a check, not just a file: the same file tested against two digests has two receipts.
// verify fills it with canonical paths and a lower-case digest, so different spellings of one
// request meet in one key.
struct Key {
  std::string root;
  std::string path;
  std::string sha256;
  bool operator==(const Key&) const = default;
};

// Combines the three hashes in a fixed order, so swapped root and path normally differ. Overflow
// wraps, as unsigned arithmetic does.
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::size_t h = std::hash<std::string>{}(k.root);
    h = h * 31 + std::hash<std::string>{}(k.path);
    return h * 31 + std::hash<std::string>{}(k.sha256);
  }
};

struct StoredReceipt {
  ReceiptStamp stamp;
  // False records that the file with this stamp failed, which spares hashing it again until it
  // changes. Such receipts stay in memory and are not written to disk.
  bool verified = false;
};

// `stamp` is the one seen when the check was requested. A file that changes while its job is
// queued no longer matches it and is not hashed.
struct Job {
  Key key;
  ReceiptStamp stamp;
};

// Touches only A to Z, whatever the locale, so a digest pinned as "AB12" compares equal to "ab12".
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// `mutex` guards the containers, the two flags and the listener. `limits` is constant and `hashed`
// atomic, so both are read without it.
struct ModelVerifier::State {
  explicit State(VerificationLimits l) : limits(l) {}

  const VerificationLimits limits;
  std::mutex mutex;
  // Signalled when a check finishes and when the worker stops. Callers with different conditions
  // wait on it (verify, wait_idle, the destructor), so it needs notify_all.
  std::condition_variable changed;
  std::deque<Job> queue;
  std::vector<std::string> loaded_roots;
  std::unordered_map<Key, StoredReceipt, KeyHash> receipts;
  // Keys being checked now, on whichever thread. A key goes in under the mutex before its check
  // starts, which keeps two threads from hashing for the same key at once.
  std::unordered_set<Key, KeyHash> in_flight;
  // Set by verify before it starts the worker and cleared by the worker under the mutex, so one
  // worker at most takes jobs.
  bool thread_running = false;
  bool stopping = false;
  std::function<void()> confirmed;
  // Serialises rewrites of receipts files; taken before `mutex`, never after it.
  std::mutex write_lock;
  std::atomic<std::uint64_t> hashed{0};
};

namespace {

using State = ModelVerifier::State;

// ----- receipts file --------------------------------------------------------------------------

Result<FileTime> read_time(const json::Value& v, std::string_view field) {
  static constexpr std::array<std::string_view, 2> kKeys = {"secs_since_epoch", "nanos_since_epoch"};
  VX_ASSIGN_OR_RETURN(auto record, json::RecordReader::open(v, "struct SystemTime", kKeys));
  VX_ASSIGN_OR_RETURN(const json::Value* secs_v, record.require("secs_since_epoch"));
  VX_ASSIGN_OR_RETURN(const json::Value* nanos_v, record.require("nanos_since_epoch"));
  VX_ASSIGN_OR_RETURN(std::uint64_t secs, json::to_u64(*secs_v, "secs_since_epoch"));
  VX_ASSIGN_OR_RETURN(std::uint32_t nanos, json::to_u32(*nanos_v, "nanos_since_epoch"));
  // Nanoseconds must stay below one full second, and the seconds must fit a signed 64-bit value,
  // or the cast below would turn them into a time before 1970.
  if (nanos >= 1'000'000'000u || secs > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail(fmt::format("invalid time in `{}`", field));
  }
  return FileTime{static_cast<std::int64_t>(secs), nanos};
}

template <typename T, typename Convert>
Result<std::array<T, 2>> read_pair(const json::Value& v, std::string_view field, Convert convert) {
  if (!v.is_array() || v.size() != 2) return fail(fmt::format("`{}` must be an array of 2 numbers", field));
  VX_ASSIGN_OR_RETURN(T a, convert(v[0], field));
  VX_ASSIGN_OR_RETURN(T b, convert(v[1], field));
  return std::array<T, 2>{a, b};
}

Result<ReceiptStamp> read_stamp(const json::Value& v) {
  static constexpr std::array<std::string_view, 5> kKeys = {"bytes", "modified", "created", "identity", "changed"};
  VX_ASSIGN_OR_RETURN(auto record, json::RecordReader::open(v, "struct Stamp", kKeys));
  ReceiptStamp stamp;
  VX_ASSIGN_OR_RETURN(const json::Value* bytes, record.require("bytes"));
  VX_ASSIGN_OR_RETURN(stamp.bytes, json::to_u64(*bytes, "bytes"));
  VX_ASSIGN_OR_RETURN(const json::Value* modified, record.require("modified"));
  VX_ASSIGN_OR_RETURN(stamp.modified, read_time(*modified, "modified"));
  // `created` and `changed` may be absent or null, and both leave the optional empty; the other
  // members are required.
  if (const json::Value* created = record.find("created"); created != nullptr && !created->is_null()) {
    VX_ASSIGN_OR_RETURN(stamp.created, read_time(*created, "created"));
  }
  VX_ASSIGN_OR_RETURN(const json::Value* identity, record.require("identity"));
  VX_ASSIGN_OR_RETURN(stamp.identity, read_pair<std::uint64_t>(*identity, "identity", json::to_u64));
  if (const json::Value* changed = record.find("changed"); changed != nullptr && !changed->is_null()) {
    VX_ASSIGN_OR_RETURN(stamp.changed, read_pair<std::int64_t>(*changed, "changed", json::to_i64));
  }
  return stamp;
}

Result<Key> read_key(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kKeys = {"root", "path", "sha256"};
  VX_ASSIGN_OR_RETURN(auto record, json::RecordReader::open(v, "struct Key", kKeys));
  Key key;
  // Pairs each member name with the field it fills, so one loop requires and converts all three.
  for (auto [name, out] : {std::pair{"root", &key.root}, std::pair{"path", &key.path}, std::pair{"sha256", &key.sha256}}) {
    VX_ASSIGN_OR_RETURN(const json::Value* field, record.require(name));
    VX_ASSIGN_OR_RETURN(*out, json::to_string(*field, name));
  }
  return key;
}

struct DiskCache {
  std::uint64_t version = 0;
  std::string root;
  std::vector<std::pair<Key, ReceiptStamp>> receipts;
};

// All or nothing: one malformed receipt fails the whole text. Version and root are only read here;
// load_receipts_file decides whether they are acceptable.
Result<DiskCache> read_disk_cache(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error().describe());
  static constexpr std::array<std::string_view, 3> kKeys = {"version", "root", "receipts"};
  VX_ASSIGN_OR_RETURN(auto record, json::RecordReader::open(*parsed, "struct DiskCache", kKeys));
  DiskCache cache;
  VX_ASSIGN_OR_RETURN(const json::Value* version, record.require("version"));
  VX_ASSIGN_OR_RETURN(cache.version, json::to_u64(*version, "version"));
  VX_ASSIGN_OR_RETURN(const json::Value* root, record.require("root"));
  VX_ASSIGN_OR_RETURN(cache.root, json::to_string(*root, "root"));
  VX_ASSIGN_OR_RETURN(const json::Value* receipts, record.require("receipts"));
  if (!receipts->is_array()) return fail("`receipts` must be an array");
  for (const json::Value& item : *receipts) {
    static constexpr std::array<std::string_view, 2> kReceiptKeys = {"key", "stamp"};
    VX_ASSIGN_OR_RETURN(auto receipt, json::RecordReader::open(item, "struct Receipt", kReceiptKeys));
    VX_ASSIGN_OR_RETURN(const json::Value* key_v, receipt.require("key"));
    VX_ASSIGN_OR_RETURN(const json::Value* stamp_v, receipt.require("stamp"));
    VX_ASSIGN_OR_RETURN(Key key, read_key(*key_v));
    VX_ASSIGN_OR_RETURN(ReceiptStamp stamp, read_stamp(*stamp_v));
    cache.receipts.emplace_back(std::move(key), stamp);
  }
  return cache;
}

// With the state lock held. Whatever happens the root counts as loaded.
void load_receipts_file(State& state, const std::string& root) {
  auto file = VerifiedFile::open(fs::path(root) / kReceiptsFileName);
  if (!file) return;
  // The size is tested before reading and again while reading, as the file may grow in between.
  // With the default limit of 524,288 bytes the text can reach at most 532,480, one buffer more,
  // before it is rejected.
  auto stamp = file->stamp();
  if (!stamp || stamp->bytes > state.limits.max_receipts_file_bytes) return;
  std::string text;
  std::array<char, 8192> buffer;
  while (text.size() <= state.limits.max_receipts_file_bytes) {
    auto got = file->read(buffer);
    if (!got) return;
    if (*got == 0) break;
    text.append(buffer.data(), *got);
  }
  if (text.size() > state.limits.max_receipts_file_bytes) return;
  auto cache = read_disk_cache(text);
  // The recorded root must be the folder the file was found in, so a receipts file copied along
  // with a folder to another place is ignored.
  if (!cache || cache->version != 1 || cache->root != root || cache->receipts.size() > state.limits.max_receipts) {
    return;
  }
  for (auto& [key, receipt_stamp] : cache->receipts) {
    if (key.root != root || !fs::path(key.path).is_absolute() || key.sha256.size() != 64) continue;
    // The limit spans the receipts of all loaded roots, so this file may be taken in only partly.
    if (state.receipts.size() >= state.limits.max_receipts) break;
    state.receipts.insert_or_assign(std::move(key), StoredReceipt{receipt_stamp, true});
  }
}

// Seconds must not be negative, as the cast to unsigned would make them huge; receipt_json refuses
// such times first.
json::Value time_json(const FileTime& t) {
  json::Value v = json::Value::object();
  v["secs_since_epoch"] = static_cast<std::uint64_t>(t.secs);
  v["nanos_since_epoch"] = t.nanos;
  return v;
}

// None for a receipt that cannot be written: a path that is not valid UTF-8 or a time before 1970.
std::optional<json::Value> receipt_json(const Key& key, const ReceiptStamp& stamp) {
  if (!text::is_valid_utf8(key.root) || !text::is_valid_utf8(key.path) || !text::is_valid_utf8(key.sha256)) {
    return std::nullopt;
  }
  if (stamp.modified.secs < 0 || (stamp.created && stamp.created->secs < 0)) return std::nullopt;
  // Member names and shapes must match what read_key and read_stamp accept, since
  // load_receipts_file drops the whole file over one bad receipt.
  json::Value k = json::Value::object();
  k["root"] = key.root;
  k["path"] = key.path;
  k["sha256"] = key.sha256;
  json::Value s = json::Value::object();
  s["bytes"] = stamp.bytes;
  s["modified"] = time_json(stamp.modified);
  s["created"] = stamp.created ? time_json(*stamp.created) : json::Value(nullptr);
  s["identity"] = json::Value::array({stamp.identity[0], stamp.identity[1]});
  s["changed"] = stamp.changed ? json::Value::array({(*stamp.changed)[0], (*stamp.changed)[1]}) : json::Value(nullptr);
  json::Value r = json::Value::object();
  r["key"] = std::move(k);
  r["stamp"] = std::move(s);
  return r;
}

// After every check, whatever its outcome: the root's verified receipts replace its file. Every
// failure leaves the previous file in place.
void write_receipts_file(State& state, const std::string& root) {
  // Held from the snapshot to the end of the write. Otherwise a thread with an older snapshot
  // could write last and wipe out a receipt that another thread had just saved.
  std::lock_guard write_guard(state.write_lock);
  std::vector<std::pair<Key, ReceiptStamp>> mine;
  {
    // Only the copying happens under the state's mutex, so other checks are not held up by JSON
    // and disk work.
    std::lock_guard lock(state.mutex);
    for (const auto& [key, receipt] : state.receipts) {
      if (receipt.verified && key.root == root) mine.emplace_back(key, receipt.stamp);
    }
  }
  if (!text::is_valid_utf8(root)) return;
  json::Value doc = json::Value::object();
  doc["version"] = 1;
  doc["root"] = root;
  doc["receipts"] = json::Value::array();
  // One unwritable receipt is left out rather than losing every other one.
  for (const auto& [key, stamp] : mine) {
    if (auto item = receipt_json(key, stamp)) doc["receipts"].push_back(std::move(*item));
  }
  const std::string text = json::write_compact(doc);
  // Loading refuses a file above this limit, so the smaller previous one is more useful.
  if (text.size() > state.limits.max_receipts_file_bytes) return;
  // The root must still resolve to itself. If it was meanwhile replaced by a link, the write would
  // land in another folder.
  auto again = platform::canonical_path(root);
  if (!again || again->string() != root) return;
  (void)store::write_file_atomic(fs::path(root) / kReceiptsFileName, text);
}

// The root's receipts file read on its first use; past the root limit, every root starts afresh.
// Called under the state's mutex.
void load_root_once(State& state, const std::string& root) {
  if (std::find(state.loaded_roots.begin(), state.loaded_roots.end(), root) != state.loaded_roots.end()) return;
  // With the default of 8, the ninth root empties the list and all receipts. Verified ones return
  // from their files when a root is used again; remembered failures are lost and cost a new hash.
  if (state.loaded_roots.size() >= state.limits.max_roots) {
    state.loaded_roots.clear();
    state.receipts.clear();
  }
  state.loaded_roots.push_back(root);
  load_receipts_file(state, root);
}

// ----- checks ---------------------------------------------------------------------------------

VerifyOutcome verify_and_record(State& state, const Job& job, bool foreground) {
  // The caller must have put job.key into `in_flight` and must not hold the state's mutex, which
  // is taken below.
  const fs::path path(job.key.path);
  bool matched = false;
  try {
    if (auto before = file_identity(path); before && *before == job.stamp) {
      // A digest already known for this exact stamp settles the check without reading the file.
      if (auto known = streamed_digest(job.stamp)) {
        matched = *known == job.key.sha256;
      } else {
        auto digest = hash_counted(path, job.stamp.bytes, foreground, &state.hashed);
        matched = digest && ascii_lower(*digest) == job.key.sha256;
      }
    }
  } catch (...) {
    // An exception counts as a mismatch and must not leave this function, because the key still
    // has to come out of `in_flight`; foreground callers wait for that.
    matched = false;
  }
  const auto after = file_identity(path);
  bool recorded = false;
  {
    std::lock_guard lock(state.mutex);
    // The same stamp before and after hashing ties the digest to that stamp. If it moved, no
    // verdict is kept, and the next request starts a new check.
    if (!after || *after != job.stamp) {
      state.receipts.erase(job.key);
    } else {
      // At the limit one receipt gives way, whichever the map lists first. Replacing an existing
      // key does not grow the map, so nothing is evicted then.
      if (state.receipts.size() >= state.limits.max_receipts && !state.receipts.contains(job.key)) {
        state.receipts.erase(state.receipts.begin());
      }
      state.receipts.insert_or_assign(job.key, StoredReceipt{job.stamp, matched});
      recorded = true;
    }
    // Done under the same lock as storing the receipt, so a woken waiter finds the key gone and
    // the verdict in place together.
    state.in_flight.erase(job.key);
  }
  state.changed.notify_all();
  try {
    write_receipts_file(state, job.key.root);
  } catch (...) {
    // The receipts file is advisory; the verdict stands.
  }
  // A matching digest is not enough: if the file changed during the check, the answer is Missing.
  return matched && recorded ? VerifyOutcome::Ready : VerifyOutcome::Missing;
}

// The worker's body. It owns a share of the state, which therefore outlives the ModelVerifier if
// need be, and being noexcept it must catch whatever its steps throw.
void run_verification_queue(std::shared_ptr<State> state) noexcept {
  platform::lower_current_thread_priority();
  bool confirmed = false;
  for (;;) {
    Job job;
    {
      std::lock_guard lock(state->mutex);
      // An empty queue and the cleared flag are settled under one lock. verify adds jobs and reads
      // the flag under that lock too, so a new job either is seen here or starts another worker.
      if (state->queue.empty() || state->stopping) {
        state->queue.clear();
        state->thread_running = false;
        state->changed.notify_all();
        break;
      }
      job = std::move(state->queue.front());
      state->queue.pop_front();
      try {
        state->in_flight.insert(job.key);
      } catch (...) {
        continue;
      }
    }
    if (verify_and_record(*state, job, false) == VerifyOutcome::Ready) confirmed = true;
  }
  // Outside the lock: the listener may ask for checks again, which starts this thread anew.
  if (!confirmed) return;
  // The listener is copied under the lock and called after it: calling verify from it while the
  // mutex was held would deadlock, and set_confirmed_listener may replace it meanwhile.
  std::function<void()> listener;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    try {
      listener = state->confirmed;
    } catch (...) {
      return;
    }
  }
  if (!listener) return;
  try {
    listener();
  } catch (...) {
  }
}

}  // namespace

ModelVerifier::ModelVerifier(VerificationLimits limits) : state_(std::make_shared<State>(limits)) {}

// `stopping` makes the worker leave after its current job, which is hashed to its end. Foreground
// calls are not waited for and use the state by reference, so they must have returned before.
ModelVerifier::~ModelVerifier() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->queue.clear();
  state_->changed.wait(lock, [&] { return !state_->thread_running; });
}

VerifyOutcome ModelVerifier::verify(bool foreground, const fs::path& root, const fs::path& file, std::uint64_t bytes,
                                    std::string_view sha256) {
  State& state = *state_;
  // Runs again only after waiting for another thread's check; paths, stamp and receipt are then
  // taken afresh, as the file may have changed meanwhile.
  for (;;) {
    auto canonical_root = platform::canonical_path(root);
    auto canonical_file = platform::canonical_path(file);
    if (!canonical_root || !canonical_file) return VerifyOutcome::Missing;
    Key key{canonical_root->string(), canonical_file->string(), ascii_lower(sha256)};

    std::unique_lock lock(state.mutex);
    load_root_once(state, key.root);
    const auto stamp = file_identity(*canonical_file);
    // A wrong size is answered at once, without hashing, queueing or a receipt.
    if (!stamp || stamp->bytes != bytes) return VerifyOutcome::Missing;
    // A receipt counts only while the stamp is the same, and a failed one answers Missing just as
    // quickly as a good one answers Ready.
    if (auto it = state.receipts.find(key); it != state.receipts.end() && it->second.stamp == *stamp) {
      return it->second.verified ? VerifyOutcome::Ready : VerifyOutcome::Missing;
    }

    if (foreground) {
      if (state.in_flight.contains(key)) {
        // Another caller is hashing this very file; its receipt normally answers us afterwards.
        state.changed.wait(lock);
        continue;
      }
      // This thread takes over the check, so a queued job for the same key would only repeat it.
      std::erase_if(state.queue, [&](const Job& job) { return job.key == key; });
      // Marked before unlocking; otherwise another caller could start the same check in the gap.
      state.in_flight.insert(key);
      lock.unlock();
      return verify_and_record(state, Job{std::move(key), *stamp}, true);
    }

    const bool queued = std::any_of(state.queue.begin(), state.queue.end(), [&](const Job& j) { return j.key == key; });
    // A full queue takes no job, yet the answer is still Checking. With the default limit, a
    // request that finds 512 jobs waiting has to be made again later.
    if (!state.in_flight.contains(key) && !queued && state.queue.size() < state.limits.max_jobs) {
      state.queue.push_back(Job{std::move(key), *stamp});
    }
    if (!state.thread_running && !state.queue.empty() && !state.stopping) {
      // Set before the thread exists, since the worker itself clears it. The mutex is still held,
      // so the worker cannot look at the queue before this call is done.
      state.thread_running = true;
      auto thread = start_named_thread<std::thread>(thread_names::kModelVerification,
                                                    [shared = state_] { run_verification_queue(shared); });
      if (thread) {
        thread->detach();
      } else {
        // The jobs stay queued; the next background request tries to start the thread again.
        state.thread_running = false;
      }
    }
    return VerifyOutcome::Checking;
  }
}

void ModelVerifier::record_streamed(const fs::path& root, const fs::path& folder) {
  State& state = *state_;
  try {
    auto canonical_root = platform::canonical_path(root);
    auto canonical_folder = platform::canonical_path(folder);
    if (!canonical_root || !canonical_folder) return;
    std::vector<std::pair<Key, ReceiptStamp>> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(*canonical_folder, ec), end; !ec && it != end; it.increment(ec)) {
      // is_regular_file follows links, so links are ruled out separately. With a canonical folder
      // and no links below it, the paths match those verify builds.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const auto stamp = file_identity(it->path());
      if (!stamp) continue;
      if (auto known = streamed_digest(*stamp)) {
        found.emplace_back(Key{canonical_root->string(), it->path().string(), *known}, *stamp);
      }
    }
    // Without new receipts the file on disk is left alone.
    if (found.empty()) return;
    {
      std::lock_guard lock(state.mutex);
      // The root's file is read first, so that the rewrite below keeps its earlier receipts.
      load_root_once(state, canonical_root->string());
      for (auto& [key, stamp] : found) {
        if (state.receipts.size() >= state.limits.max_receipts && !state.receipts.contains(key)) {
          state.receipts.erase(state.receipts.begin());
        }
        state.receipts.insert_or_assign(std::move(key), StoredReceipt{stamp, true});
      }
    }
    // Called after the block above has released the mutex, which write_receipts_file takes itself.
    write_receipts_file(state, canonical_root->string());
  } catch (...) {
    // Receipts only spare a later read; the activation stands without them.
  }
}

void record_streamed_receipts(const fs::path& root, const fs::path& folder) {
  process_verifier().record_streamed(root, folder);
}

bool ModelVerifier::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    // All three are needed: while the worker writes the receipts file after its last job, queue
    // and in-flight set are already empty, but the thread is still running.
    return state_->queue.empty() && state_->in_flight.empty() && !state_->thread_running;
  });
}

// Checks answered by a receipt or a streamed digest add nothing; failed hashes do count.
std::uint64_t ModelVerifier::bytes_hashed() const { return state_->hashed.load(std::memory_order_relaxed); }

// Replaces any earlier listener. The worker picks it up when its queue is empty, so a change
// during a running check still takes effect.
void ModelVerifier::set_confirmed_listener(std::function<void()> listener) {
  std::lock_guard lock(state_->mutex);
  state_->confirmed = std::move(listener);
}

// Leaves out the job the worker is on, which has already moved from the queue to the in-flight
// set.
std::size_t ModelVerifier::queued_jobs() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

ModelVerifier& process_verifier() {
  static ModelVerifier* instance = new ModelVerifier();  // kept until exit; its thread may still run
  return *instance;
}

VerifyOutcome verify_model_file(bool foreground, const fs::path& root, const fs::path& file, std::uint64_t bytes,
                                std::string_view sha256) {
  return process_verifier().verify(foreground, root, file, bytes, sha256);
}

}  // namespace vx::models
