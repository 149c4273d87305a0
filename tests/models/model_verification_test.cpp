/*
 * Checks how a ModelVerifier decides whether a file has its pinned size and digest, and when it
 * may answer without reading the file. A foreground call (first argument true) returns the final
 * outcome, while a background call may answer Checking and leave the hashing to a thread, so tests
 * call wait_idle before asking again. The count from bytes_hashed is the main probe: if it stays
 * the same, the answer came from memory, from the receipts file or from the size alone. Passed
 * checks are also written as receipts under the model root, and a new verifier over the same root
 * plays the part of a restarted program.
 */
#include "models/model_verification.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/digest.hpp"
#include "support/temp_dir.hpp"

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text_file;
using test::TempDir;
using test::write_text_file;
using V = VerifyOutcome;

// An upper bound that keeps a stuck background thread from hanging the tests; a normal run ends
// its waits much sooner.
constexpr auto kDeadline = std::chrono::seconds(60);

using test_support::sha256_of;

// A pinned file: its path, content digest and size.
struct Pinned {
  fs::path path;
  std::string sha256;
  std::uint64_t bytes;
};

// The digest and size come from the content given here, not from the file. Tests can damage or
// extend the file later and still hold the original pin.
Pinned make_pinned(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  write_text_file(path, content);
  return {path, sha256_of(content), content.size()};
}

// Sets the modification time with nanoseconds that are not a multiple of 100.
void set_mtime(const fs::path& path, std::int64_t secs, long nanos) {
  // The first entry is the access time and the second the modification time. The inode change time
  // cannot be set this way; the kernel moves it to the present on this call.
  const timespec times[2] = {{static_cast<time_t>(secs), nanos}, {static_cast<time_t>(secs), nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Holds the hashing gate as a foreground hasher would, so that background reads wait; released at
// the latest when dropped (declare it after the verifier, so it goes first).
class HeldGate {
 public:
  HeldGate() { enter_hashing_gate(true); }
  ~HeldGate() { release(); }
  // A copy would leave the gate a second time for a single entry.
  HeldGate(const HeldGate&) = delete;
  HeldGate& operator=(const HeldGate&) = delete;
  void release() {
    // The flag makes release repeatable: after an explicit call, the destructor finds it false and
    // does not leave the gate again.
    if (held_) leave_hashing_gate();
    held_ = false;
  }

 private:
  bool held_ = true;
};

// Throws when the file is absent or is not valid JSON, so callers that allow for no file must test
// for it first.
json receipts_json(const fs::path& root) { return json::parse(read_text_file(root / kReceiptsFileName)); }

// No file and an empty list both count as 0, so a test for 0 does not tell whether a file was
// written.
std::size_t receipt_count(const fs::path& root) {
  if (!fs::exists(root / kReceiptsFileName)) return 0;
  return receipts_json(root)["receipts"].size();
}

json time_json(const FileTime& t) { return {{"secs_since_epoch", t.secs}, {"nanos_since_epoch", t.nanos}}; }

// A receipt as the receipts file holds it.
json receipt_json(const std::string& root, const std::string& path, const std::string& sha256, const ReceiptStamp& s) {
  // A list whose entries are all pairs starting with a string becomes a JSON object, and other
  // lists become arrays; that is why identity and changed come out as arrays of two numbers. A
  // missing created or changed value is written as null, not left out.
  return {{"key", {{"root", root}, {"path", path}, {"sha256", sha256}}},
          {"stamp",
           {{"bytes", s.bytes},
            {"modified", time_json(s.modified)},
            {"created", s.created ? time_json(*s.created) : json(nullptr)},
            {"identity", {s.identity[0], s.identity[1]}},
            {"changed", s.changed ? json{(*s.changed)[0], (*s.changed)[1]} : json(nullptr)}}}};
}

// Checking outranks Missing, and Missing outranks Ready, whatever the order of the parts. No parts
// at all give Ready.
TEST(ModelsVerifyOutcome, CombinesAsTheWorst) {
  struct Case {
    std::vector<V> parts;
    V want;
  };
  const std::vector<Case> cases = {
      {{}, V::Ready},
      {{V::Ready, V::Ready}, V::Ready},
      {{V::Ready, V::Missing}, V::Missing},
      {{V::Missing, V::Checking}, V::Checking},
      {{V::Checking, V::Missing, V::Ready}, V::Checking},
      {{V::Ready, V::Checking}, V::Checking},
  };
  for (const Case& c : cases) EXPECT_EQ(combine(c.parts), c.want) << c.parts.size();
}

TEST(ModelsHashModelFile, DigestAndErrors) {
  TempDir tmp;
  std::string big(200'000, 'a');  // several chunks
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const Pinned p = make_pinned(tmp / "big.bin", big);
  fs::create_directories(tmp / "folder");
  fs::create_symlink(p.path, tmp / "link");

  // The expected size is part of the contract: a file of 200,000 bytes fails when 199,999 or
  // 200,001 are expected, with the same message as a file that changed while being read.
  struct Case {
    std::string name;
    fs::path path;
    std::uint64_t expected;
    bool foreground;
    std::string want;  // the digest, or the start of the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"foreground", p.path, p.bytes, true, p.sha256, true},
      {"background", p.path, p.bytes, false, p.sha256, true},
      {"longer than expected", p.path, p.bytes - 1, true, "Model file changed during verification.", false},
      {"shorter than expected", p.path, p.bytes + 1, false, "Model file changed during verification.", false},
      {"missing", tmp / "none", 1, true, "Cannot open model file: No such file or directory", false},
      {"folder", tmp / "folder", 1, true, "Cannot open model file: Is a directory", false},
      {"link", tmp / "link", p.bytes, true, "Cannot open model file: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = hash_model_file(c.path, c.expected, c.foreground);
    // Stops here on a mismatch, because the lines below read either the value or the error, and
    // reading the one that is not there is invalid.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      // Only the start is compared, which leaves the system's reason open for the link case.
      EXPECT_EQ(got.error().substr(0, c.want.size()), c.want);
    }
  }
}

TEST(ModelsVerifyModelFile, ForegroundOutcomes) {
  TempDir tmp;
  const fs::path root = tmp / "models";
  const Pinned good = make_pinned(root / "a/good.onnx", "good model bytes");
  const Pinned bad = make_pinned(root / "a/bad.onnx", "bad model bytes!");
  fs::create_directories(root / "a/folder.onnx");
  // Verification through this link is expected to be Ready, although hash_model_file refuses to
  // open a link when it is handed one directly.
  fs::create_symlink(good.path, root / "a/link.onnx");
  std::string upper = good.sha256;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits pass through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string name;
    fs::path root;
    fs::path file;
    std::uint64_t bytes;
    std::string sha256;
    V want;
  };
  // Both contents are 16 bytes long, so the wrong digest case passes the size check and is decided
  // by the hash. A missing root gives Missing even though the file itself is good.
  const std::vector<Case> cases = {
      {"pinned size and digest", root, good.path, good.bytes, good.sha256, V::Ready},
      {"digest given in upper case", root, good.path, good.bytes, upper, V::Ready},
      {"through a link", root, root / "a/link.onnx", good.bytes, good.sha256, V::Ready},
      {"wrong digest", root, bad.path, bad.bytes, good.sha256, V::Missing},
      {"wrong size", root, good.path, good.bytes + 1, good.sha256, V::Missing},
      {"absent", root, root / "a/none.onnx", 1, good.sha256, V::Missing},
      {"a folder", root, root / "a/folder.onnx", 0, good.sha256, V::Missing},
      {"root that does not exist", tmp / "nowhere", good.path, good.bytes, good.sha256, V::Missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new verifier remembers nothing of earlier cases, but the receipts file that the first case
    // writes under root stays there, so later cases for the same file may be answered from it.
    ModelVerifier verifier;
    EXPECT_EQ(verifier.verify(true, c.root, c.file, c.bytes, c.sha256), c.want);
  }
}

TEST(ModelsVerifyModelFile, DamagedFileIsRememberedButNotWritten) {
  TempDir tmp;
  const Pinned p = make_pinned(tmp / "m.bin", "the real content");
  write_text_file(p.path, "damaged content!");  // same size
  ModelVerifier verifier;
  EXPECT_EQ(verifier.verify(true, tmp.path(), p.path, p.bytes, p.sha256), V::Missing);
  // The damaged text has the pinned 16 bytes, so size alone cannot reject it and the whole file
  // has to be hashed once.
  EXPECT_EQ(verifier.bytes_hashed(), p.bytes);
  EXPECT_EQ(verifier.verify(true, tmp.path(), p.path, p.bytes, p.sha256), V::Missing);
  EXPECT_EQ(verifier.bytes_hashed(), p.bytes);  // answered from memory
  // A failed check is kept in memory only, so after a restart such a file would be hashed again.
  EXPECT_EQ(receipt_count(tmp.path()), 0u);
}

TEST(ModelsVerifyModelFile, ReceiptSurvivesARestartAndATouchedFileIsHashedAgain) {
  TempDir tmp;
  const Pinned p = make_pinned(tmp / "optional/m/model.bin", std::string(300'000, 'm'));
  // Nanoseconds that the receipts file cannot hold exactly: the stamp must still match afterwards.
  set_mtime(p.path, 1'700'000'000, 123'456'789);
  {
    ModelVerifier first;
    EXPECT_EQ(first.verify(true, tmp.path(), p.path, p.bytes, p.sha256), V::Ready);
    EXPECT_EQ(first.bytes_hashed(), p.bytes);
  }
  const json file = receipts_json(tmp.path());
  ASSERT_EQ(file["receipts"].size(), 1u);
  EXPECT_EQ(file["version"], 1);
  // The file records the root with links resolved, so this comparison needs a temporary folder
  // whose own path has no link in it.
  EXPECT_EQ(file["root"], tmp.path().string());
  const json& stamp = file["receipts"][0]["stamp"];
  EXPECT_EQ(stamp["modified"]["secs_since_epoch"], 1'700'000'000);
  // Times are cut down to steps of 100 ns: 123,456,789 becomes 123,456,700. The stamp taken from
  // the disk has to be cut in the same way, or no receipt would match after a restart.
  EXPECT_EQ(stamp["modified"]["nanos_since_epoch"], 123'456'700);
  EXPECT_EQ(file["receipts"][0]["key"]["path"], p.path.string());

  ModelVerifier restarted;
  EXPECT_EQ(restarted.verify(true, tmp.path(), p.path, p.bytes, p.sha256), V::Ready);
  // Nothing is hashed because the receipt written by the first verifier was loaded and its stamp
  // still fits the file.
  EXPECT_EQ(restarted.bytes_hashed(), 0u);
  // With a matching receipt even a background call answers Ready at once, without passing through
  // Checking.
  EXPECT_EQ(restarted.verify(false, tmp.path(), p.path, p.bytes, p.sha256), V::Ready);

  // Only the time moves, by about a second, and the content stays the same. The receipt no longer
  // fits, so all 300,000 bytes are read again and the outcome is Ready once more.
  set_mtime(p.path, 1'700'000'001, 0);
  EXPECT_EQ(restarted.verify(true, tmp.path(), p.path, p.bytes, p.sha256), V::Ready);
  EXPECT_EQ(restarted.bytes_hashed(), p.bytes);
}

TEST(ModelsVerifyModelFile, SameSizeAndTimesButAnotherFileIsHashedAgain) {
  TempDir tmp;
  const Pinned p = make_pinned(tmp / "m.bin", "content of the model");
  set_mtime(p.path, 1'600'000'000, 500);
  ModelVerifier verifier;
  EXPECT_EQ(verifier.verify(true, tmp.path(), p.path, p.bytes, p.sha256), V::Ready);
  // A fresh copy with the same bytes and times takes the original's place: another inode.
  fs::copy_file(p.path, tmp / "copy.bin");
  // The copy has a new modification time, so it is set back to the original's before the rename,
  // which keeps it. Size and modification time then give no hint of the swap.
  set_mtime(tmp / "copy.bin", 1'600'000'000, 500);
  fs::rename(tmp / "copy.bin", p.path);
  EXPECT_EQ(verifier.verify(true, tmp.path(), p.path, p.bytes, p.sha256), V::Ready);
  // The file is 20 bytes long, so the count must be 40: once for the original and once for the
  // copy.
  EXPECT_EQ(verifier.bytes_hashed(), 2 * p.bytes);
}

TEST(ModelsVerifyModelFile, BackgroundAnswersCheckingThenTheReceipt) {
  TempDir tmp;
  const Pinned good = make_pinned(tmp / "good.bin", "good bytes");
  const Pinned bad = make_pinned(tmp / "bad.bin", "bad  bytes");
  ModelVerifier verifier;
  EXPECT_EQ(verifier.verify(false, tmp.path(), good.path, good.bytes, good.sha256), V::Checking);
  EXPECT_EQ(verifier.verify(false, tmp.path(), bad.path, bad.bytes, good.sha256), V::Checking);
  // An absent file is answered at once; there is nothing to hash, so it never reports Checking.
  EXPECT_EQ(verifier.verify(false, tmp.path(), tmp / "none.bin", 3, good.sha256), V::Missing);
  ASSERT_TRUE(verifier.wait_idle(kDeadline));
  EXPECT_EQ(verifier.verify(false, tmp.path(), good.path, good.bytes, good.sha256), V::Ready);
  // The failure found by the thread is remembered as well. Otherwise this call would queue the
  // file again and answer Checking.
  EXPECT_EQ(verifier.verify(false, tmp.path(), bad.path, bad.bytes, good.sha256), V::Missing);
  // Both files are 10 bytes, so the total is 20, and the two calls just above added nothing. Only
  // the good file leaves a receipt.
  EXPECT_EQ(verifier.bytes_hashed(), good.bytes + bad.bytes);
  EXPECT_EQ(receipt_count(tmp.path()), 1u);
}

TEST(ModelsVerifyModelFile, FileThatGrowsWhileQueuedIsNotTrusted) {
  TempDir tmp;
  const Pinned p = make_pinned(tmp / "m.bin", std::string(200'000, 'g'));
  ModelVerifier verifier;
  HeldGate gate;  // keeps the background thread from reading
  // The job is queued while the file still has its pinned 200,000 bytes. The four bytes appended
  // below change it before the thread can read it.
  EXPECT_EQ(verifier.verify(false, tmp.path(), p.path, p.bytes, p.sha256), V::Checking);
  {
    std::ofstream grow(p.path, std::ios::app | std::ios::binary);
    grow << "more";
  }
  // The gate has to open before the wait, or the background thread would stay blocked until the
  // deadline.
  gate.release();
  ASSERT_TRUE(verifier.wait_idle(kDeadline));
  EXPECT_EQ(verifier.verify(true, tmp.path(), p.path, p.bytes, p.sha256), V::Missing);
  EXPECT_EQ(receipt_count(tmp.path()), 0u);
}

TEST(ModelsVerifyModelFile, FullQueueQueuesNothing) {
  TempDir tmp;
  ModelVerifier verifier(VerificationLimits{.max_jobs = 3});
  std::vector<Pinned> files;
  for (int i = 0; i < 5; ++i) files.push_back(make_pinned(tmp / fmt::format("f{}.bin", i), fmt::format("file {}", i)));

  HeldGate gate;
  EXPECT_EQ(verifier.verify(false, tmp.path(), files[0].path, files[0].bytes, files[0].sha256), V::Checking);
  // The thread takes the first job and waits at the gate; the queue then fills behind it.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (verifier.queued_jobs() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // A job leaves the queue when the thread takes it, so 0 here means that the first file is
  // running, not that it is finished. Without this wait the counts below would depend on timing.
  ASSERT_EQ(verifier.queued_jobs(), 0u);
  // Meanwhile the thread is there under its name, at background priority.
  bool found = false;
  // Linux lists each thread of the process here as a folder named by its thread id, with the
  // thread's name in comm, followed by a newline.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (read_text_file(task.path() / "comm") != std::string(kVerificationThreadName) + "\n") continue;
    found = true;
    // The folder name is a thread id, which sched_getscheduler accepts, so this reads the policy
    // of that one thread and not of the main thread.
    EXPECT_EQ(::sched_getscheduler(std::stoi(task.path().filename().string())), SCHED_IDLE);
  }
  EXPECT_TRUE(found);
  // Files 1 to 3 fill the three places and file 4 finds none left. It still answers Checking, so
  // the caller cannot tell a refused job from a queued one by the outcome.
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(verifier.verify(false, tmp.path(), files[i].path, files[i].bytes, files[i].sha256), V::Checking);
  }
  EXPECT_EQ(verifier.queued_jobs(), 3u);
  // Asking again for a queued or running file queues it no second time.
  EXPECT_EQ(verifier.verify(false, tmp.path(), files[1].path, files[1].bytes, files[1].sha256), V::Checking);
  // Still 3, but the queue is full at this point, so the count could not have risen in any case;
  // the answer stays Checking.
  EXPECT_EQ(verifier.queued_jobs(), 3u);
  gate.release();
  ASSERT_TRUE(verifier.wait_idle(kDeadline));

  // The first file was already with the thread and the next three were queued, so limit plus one,
  // four files in all, have been hashed.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(verifier.verify(false, tmp.path(), files[i].path, files[i].bytes, files[i].sha256), V::Ready) << i;
  }
  // The fifth found the queue full: it has no receipt and is asked for again.
  EXPECT_EQ(verifier.verify(false, tmp.path(), files[4].path, files[4].bytes, files[4].sha256), V::Checking);
  ASSERT_TRUE(verifier.wait_idle(kDeadline));
}

TEST(ModelsVerifyModelFile, ConcurrentForegroundChecksHashOnce) {
  TempDir tmp;
  // 4 MiB takes long enough to hash that the threads are likely to overlap, though the expected
  // results hold in any order.
  const Pinned p = make_pinned(tmp / "m.bin", std::string(4 << 20, 'c'));
  ModelVerifier verifier;
  std::vector<std::thread> threads;
  std::array<V, 4> got{};
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own array element, so no lock is needed, and the joins below come before the reads.
    threads.emplace_back([&, i] { got[i] = verifier.verify(true, tmp.path(), p.path, p.bytes, p.sha256); });
  }
  for (auto& t : threads) t.join();
  for (V v : got) EXPECT_EQ(v, V::Ready);
  // The total is 4,194,304 bytes and not four times that: the other threads use the result of the
  // one that hashed.
  EXPECT_EQ(verifier.bytes_hashed(), p.bytes);
}

// Other tests build on these defaults: the ninth root empties the table, and the receipts file
// cases sit right at 512 receipts and 524,288 bytes.
TEST(ModelsVerifyModelFile, DefaultLimits) {
  const VerificationLimits limits;
  EXPECT_EQ(limits.max_jobs, 512u);
  EXPECT_EQ(limits.max_receipts, 512u);
  EXPECT_EQ(limits.max_roots, 8u);
  EXPECT_EQ(limits.max_receipts_file_bytes, 524'288u);
}

TEST(ModelsVerifyModelFile, FullTableDropsAReceipt) {
  TempDir tmp;
  ModelVerifier verifier(VerificationLimits{.max_receipts = 2});
  std::vector<Pinned> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(make_pinned(tmp / fmt::format("f{}.bin", i), fmt::format("file {}", i)));
    EXPECT_EQ(verifier.verify(true, tmp.path(), files[i].path, files[i].bytes, files[i].sha256), V::Ready);
  }
  // Three files passed with room for two receipts. The limit holds for the file on disk too, since
  // it is written from the table in memory.
  EXPECT_EQ(receipt_count(tmp.path()), 2u);
  const std::uint64_t before = verifier.bytes_hashed();
  for (const Pinned& p : files) EXPECT_EQ(verifier.verify(true, tmp.path(), p.path, p.bytes, p.sha256), V::Ready);
  // Only an increase is checked. Hashing the dropped file again needs room for its receipt, which
  // can push out another one, so the exact number depends on which receipt goes first.
  EXPECT_GT(verifier.bytes_hashed(), before);  // the dropped one was hashed again
}

TEST(ModelsVerifyModelFile, NinthRootEmptiesTheTable) {
  TempDir tmp;
  const Pinned good = make_pinned(tmp / "r0/good.bin", "good bytes");
  const Pinned bad = make_pinned(tmp / "r0/bad.bin", "bad  bytes");
  ModelVerifier verifier;
  EXPECT_EQ(verifier.verify(true, tmp / "r0", good.path, good.bytes, good.sha256), V::Ready);
  EXPECT_EQ(verifier.verify(true, tmp / "r0", bad.path, bad.bytes, good.sha256), V::Missing);
  // Both files in r0 are 10 bytes, so this is 20. The later checks are measured against it.
  const std::uint64_t after_first = verifier.bytes_hashed();
  // A check under a root loads that root, even one that fails on the size alone.
  auto touch_root = [&](int i) {
    // The folder has to exist for the root to count, and make_pinned creates it. The file holds 1
    // byte but 2 are asked for, so the check fails without hashing and leaves bytes_hashed alone.
    const Pinned other = make_pinned(tmp / fmt::format("r{}/x.bin", i), "x");
    EXPECT_EQ(verifier.verify(true, tmp / fmt::format("r{}", i), other.path, 2, other.sha256), V::Missing);
  };
  // Together with r0 this makes eight roots, exactly the default limit, so nothing is dropped yet.
  for (int i = 1; i <= 7; ++i) touch_root(i);
  EXPECT_EQ(verifier.verify(true, tmp / "r0", bad.path, bad.bytes, good.sha256), V::Missing);
  EXPECT_EQ(verifier.bytes_hashed(), after_first);  // eight roots: still remembered

  touch_root(8);
  // The failed check was only in memory; the passed one comes back from the receipts file.
  EXPECT_EQ(verifier.verify(true, tmp / "r0", good.path, good.bytes, good.sha256), V::Ready);
  EXPECT_EQ(verifier.bytes_hashed(), after_first);
  EXPECT_EQ(verifier.verify(true, tmp / "r0", bad.path, bad.bytes, good.sha256), V::Missing);
  // The count goes from 20 to 30: the failure was forgotten with the table, so the bad file is
  // read again, while the good one cost nothing.
  EXPECT_EQ(verifier.bytes_hashed(), after_first + bad.bytes);
}

TEST(ModelsVerifyModelFile, RootThroughALinkSharesTheTargetsReceipts) {
  TempDir tmp;
  const Pinned p = make_pinned(tmp / "real/m.bin", "model bytes");
  fs::create_directory_symlink(tmp / "real", tmp / "alias");
  {
    // The inner scope ends this verifier before the next one starts, so the receipt can only
    // travel through the file on disk.
    ModelVerifier verifier;
    EXPECT_EQ(verifier.verify(true, tmp / "alias", tmp / "alias/m.bin", p.bytes, p.sha256), V::Ready);
  }
  EXPECT_FALSE(fs::is_symlink(tmp / "real" / kReceiptsFileName));
  // The root is stored as the real folder and not as the alias. A later check by the real path
  // therefore finds the same key and hashes nothing.
  EXPECT_EQ(receipts_json(tmp / "real")["root"], (tmp / "real").string());
  ModelVerifier restarted;
  EXPECT_EQ(restarted.verify(true, tmp / "real", p.path, p.bytes, p.sha256), V::Ready);
  EXPECT_EQ(restarted.bytes_hashed(), 0u);
}

// Receipts files written by hand: which ones a fresh state trusts.
TEST(ModelsReceiptsFile, WhatIsLoaded) {
  struct Case {
    std::string name;
    // Builds the file's text from the real receipt of the test file.
    std::function<std::string(const std::string& root, const json& real)> text;
    bool trusted;  // the real receipt was loaded (no hashing needed)
  };
  // Builds a receipts file with version 1 for the given root; each case then spoils one aspect of
  // it.
  auto doc = [](const std::string& root, std::vector<json> receipts) {
    return json{{"version", 1}, {"root", root}, {"receipts", receipts}};
  };
  // The padding is trailing spaces, which JSON allows, so only the size of the file is put to the
  // test. The size must be at least the length of the text, or the copy would run past the end.
  auto padded = [](const std::string& text, std::size_t size) {
    std::string out(size, ' ');
    std::copy(text.begin(), text.end(), out.begin());
    return out;
  };
  // Each filler has its own absolute path under the root, so fillers count as separate,
  // well-formed receipts and do not merge with the real one.
  auto fillers = [](const std::string& root, const json& real, std::size_t count) {
    std::vector<json> out;
    for (std::size_t i = 0; i < count; ++i) {
      json r = real;
      r["key"]["path"] = root + fmt::format("/filler-{}", i);
      out.push_back(r);
    }
    return out;
  };
  const std::vector<Case> cases = {
      {"as written", [&](auto& root, auto& real) { return doc(root, {real}).dump(); }, true},
      {"pretty with unknown keys",
       [&](auto& root, auto& real) {
         json d = doc(root, {real});
         d["extra"] = {1, 2};
         d["receipts"][0]["stamp"]["extra"] = "x";
         return d.dump(2);
       },
       true},
      {"created and changed absent",
       [&](auto& root, auto& real) {
         json r = real;
         r["stamp"].erase("created");
         r["stamp"].erase("changed");
         return doc(root, {r}).dump();
       },
       false},  // the file's real stamp has them, so the stamps differ
      {"exactly 524288 bytes", [&](auto& root, auto& real) { return padded(doc(root, {real}).dump(), 524'288); }, true},
      {"524289 bytes", [&](auto& root, auto& real) { return padded(doc(root, {real}).dump(), 524'289); }, false},
      {"512 receipts",
       [&](auto& root, auto& real) {
         auto r = fillers(root, real, 511);
         // The real receipt goes last: 511 + 1 = 512 loads, and the test passes only if the list
         // is read to its end. One filler more makes 513, which costs the whole file its trust.
         r.push_back(real);
         return doc(root, r).dump();
       },
       true},
      {"513 receipts",
       [&](auto& root, auto& real) {
         auto r = fillers(root, real, 512);
         r.push_back(real);
         return doc(root, r).dump();
       },
       false},
      {"another root", [&](auto&, auto& real) { return doc("/moved/elsewhere", {real}).dump(); }, false},
      {"version 2",
       [&](auto& root, auto& real) {
         json d = doc(root, {real});
         d["version"] = 2;
         return d.dump();
       },
       false},
      {"text after the value", [&](auto& root, auto& real) { return doc(root, {real}).dump() + " x"; }, false},
      {"repeated key",
       [&](auto& root, auto& real) {
         // A json object cannot hold a key twice, so this is done on the text: the closing brace
         // is cut off and a second version entry is added. Its value is the same, so the
         // repetition alone is what differs.
         std::string t = doc(root, {real}).dump();
         return t.substr(0, t.size() - 1) + ",\"version\":1}";
       },
       false},
      {"nanoseconds out of range",
       [&](auto& root, auto& real) {
         json r = real;
         // A full second of nanoseconds is one more than the largest valid value, 999,999,999.
         r["stamp"]["modified"]["nanos_since_epoch"] = 1'000'000'000;
         return doc(root, {r}).dump();
       },
       false},
      {"bad receipts are skipped, the others load",
       [&](auto& root, auto& real) {
         // A SHA-256 digest has 64 hex digits, so 63 and 65 are both wrong. The bad receipts stand
         // before the real one, which shows that loading goes on past them.
         json short_digest = real, long_digest = real, relative = real, foreign = real;
         short_digest["key"]["sha256"] = std::string(63, 'a');
         long_digest["key"]["sha256"] = std::string(65, 'a');
         relative["key"]["path"] = "relative/m.bin";
         foreign["key"]["root"] = "/other";
         return doc(root, {short_digest, long_digest, relative, foreign, real}).dump();
       },
       true},
      {"a receipt with a missing field rejects the file",
       [&](auto& root, auto& real) {
         json r = real;
         r["stamp"].erase("identity");
         // The real receipt comes first and is complete, yet it is not used: a missing field
         // discards the whole file, whereas the wrong values in the case above cost only their own
         // receipt.
         return doc(root, {real, r}).dump();
       },
       false},
  };

  // The real receipt of the file, as a first state writes it.
  TempDir tmp;
  const Pinned p = make_pinned(tmp / "m.bin", std::string(100'000, 'r'));
  {
    ModelVerifier first;
    ASSERT_EQ(first.verify(true, tmp.path(), p.path, p.bytes, p.sha256), V::Ready);
  }
  const json real = receipts_json(tmp.path())["receipts"][0];
  const std::string root = tmp.path().string();
  {
    auto stamp = file_identity(p.path);
    ASSERT_TRUE(stamp.has_value());
    // Fixes the written format field by field. It also needs file_identity to return times already
    // cut to 100 ns, as the file holds them.
    EXPECT_EQ(real, receipt_json(root, p.path.string(), p.sha256, *stamp));
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text_file(tmp / kReceiptsFileName, c.text(root, real));
    // Receipts are read when a verifier first meets a root, so the text written just above is seen
    // only by a new verifier.
    ModelVerifier fresh;
    // The outcome is Ready in every case: a rejected receipts file costs another hash of 100,000
    // bytes but never changes the answer.
    EXPECT_EQ(fresh.verify(true, tmp.path(), p.path, p.bytes, p.sha256), V::Ready);
    EXPECT_EQ(fresh.bytes_hashed(), c.trusted ? 0u : p.bytes);
    // Whatever was read, the file now holds what memory holds, for this root.
    if (!c.trusted) {
      const json rewritten = receipts_json(tmp.path());
      EXPECT_EQ(rewritten["root"], root);
      // Rejected content is not merged or kept. Even the list of 513 receipts shrinks to the one
      // that was just earned by hashing.
      EXPECT_EQ(rewritten["receipts"].size(), 1u);
    }
  }
}

}  // namespace
}  // namespace vx::models
