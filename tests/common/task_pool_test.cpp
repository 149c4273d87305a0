/*
 * Runs a table of cases against TaskPool, each on a fresh pool with the thread cap its row gives.
 * A case hands work to the pool directly, through a lane or with run_and_wait, and steers it from
 * the test thread: tasks block on a Gate or report to a Counter, so the order of events is forced
 * instead of left to timing. Waits on both have a limit, so a hang becomes a failed expectation.
 * The pool outlives a case's locals, so tasks that refer to them must be done with them before the
 * case returns.
 */
#include "common/task_pool.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A condition a test opens once and others wait for, always with a limit.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
  // sleep on. The gate never closes again: a wait that comes after the opening returns at once.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Counts events and lets a test wait for a number of them.
class Counter {
 public:
  int add() {
    std::lock_guard lock(mutex_);
    const int now = ++count_;
    changed_.notify_all();
    return now;
  }
  // Any count at or past the expected one will do, so a test that looks late still succeeds. False
  // means the limit ran out first.
  bool wait_for(int expected, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= expected; });
  }
  int value() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Linux allows a thread name 15 characters plus the terminating null, which is exactly this
// buffer.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

struct PoolCase {
  const char* name;
  std::size_t cap;
  std::function<void(TaskPool&)> check;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the name in its messages
// instead of the struct's bytes.
void PrintTo(const PoolCase& c, std::ostream* out) { *out << c.name; }

const PoolCase kCases[] = {
    {"ATaskThatThrowsFailsAlone", 2,
     [](TaskPool& pool) {
       Counter ran;
       ASSERT_TRUE(pool.submit("throws", [] { throw std::runtime_error("boom"); }));
       // An int is no std::exception, so only a catch-all handler can stop it. With a cap of 2,
       // two throws that each cost a thread for good would leave none for the four tasks that
       // follow.
       ASSERT_TRUE(pool.submit("throws-anything", [] { throw 7; }));
       for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit("after", [&] { ran.add(); }));
       EXPECT_TRUE(ran.wait_for(4));
       EXPECT_EQ(pool.run_and_wait("throws-waited", [](std::stop_token) { throw std::runtime_error("boom"); }).error(),
                 "The background task \"throws-waited\" ended abnormally.");
       EXPECT_TRUE(pool.drain(Clock::now() + 10s).complete);
     }},
    {"ASubmitAfterShutdownIsRefused", 2,
     [](TaskPool& pool) {
       // The lane is made before the drain, so the refusal below comes from submitting to a lane
       // that already existed.
       auto lane = pool.make_lane("lane");
       EXPECT_TRUE(pool.drain(Clock::now() + 10s).complete);
       bool ran = false;
       EXPECT_EQ(pool.submit("late", [&] { ran = true; }).error(), "Voxtane is shutting down.");
       EXPECT_EQ(lane->submit("late", [&](std::stop_token) { ran = true; }).error(), "Voxtane is shutting down.");
       EXPECT_EQ(pool.run_and_wait("late", [&](std::stop_token) { ran = true; }).error(), "Voxtane is shutting down.");
       EXPECT_FALSE(ran);
     }},
    {"ATaskThatIgnoresStopIsNamedAtTheDeadline", 4,
     [](TaskPool& pool) {
       Gate release, polled_ended;
       Counter started;
       // This task takes the stop token but never looks at it; only the gate, or its 30 s limit,
       // ends it.
       ASSERT_TRUE(pool.submit("stubborn", [&](std::stop_token) {
         started.add();
         release.wait(30s);
       }));
       ASSERT_TRUE(pool.submit("polite", [&](std::stop_token stop) {
         started.add();
         std::mutex mutex;
         std::condition_variable_any never;
         std::unique_lock lock(mutex);
         // The predicate is always false, so a stop request is the only thing that ends this wait.
         never.wait(lock, stop, [] { return false; });
         polled_ended.open();
       }));
       ASSERT_TRUE(started.wait_for(2));
       const auto began = Clock::now();
       const TaskPool::DrainReport report = pool.drain(Clock::now() + 300ms);
       // The drain has 300 ms; the 5 s bound leaves room for a slow machine yet is far below the
       // 30 s the stubborn task could hold on.
       EXPECT_LT(Clock::now() - began, 5s);
       EXPECT_FALSE(report.complete);
       EXPECT_EQ(report.running, std::vector<std::string>{"stubborn"});
       EXPECT_TRUE(polled_ended.wait(5s)) << "a task that polls its stop token ends at the drain";
       release.open();
       // A drain that missed its deadline can be repeated. This one has to complete before the
       // gates and the counter go out of scope.
       EXPECT_TRUE(pool.drain(Clock::now() + 10s).complete);
       EXPECT_EQ(pool.thread_count(), 0u);
     }},
    {"TheThreadCountNeverPassesTheCapAndQueuedTasksRunInOrder", 3,
     [](TaskPool& pool) {
       std::array<Gate, 10> release;
       Counter started;
       std::mutex order_mutex;
       std::vector<int> order;
       for (int i = 0; i < 10; ++i) {
         ASSERT_TRUE(pool.submit("task " + std::to_string(i), [&, i] {
           {
             // The entry is written before the count goes up, so once n starts are counted, at
             // least n entries are in the list.
             std::lock_guard lock(order_mutex);
             order.push_back(i);
           }
           started.add();
           release[static_cast<std::size_t>(i)].wait();
           EXPECT_EQ(thread_name(), "voxtane-worker");
         }));
       }
       ASSERT_TRUE(started.wait_for(3));
       EXPECT_EQ(pool.thread_count(), 3u);
       EXPECT_FALSE(started.wait_for(4, 100ms)) << "the fourth task waits for a free thread";
       // Freeing one thread at a time lets exactly one queued task start: the next one in line.
       for (int i = 0; i < 7; ++i) {
         release[static_cast<std::size_t>(i)].open();
         // Tasks 0 to 2 hold the three threads. Opening gate 0 lets task 3 start, which is start
         // number 4; opening gate 6 lets task 9 start, number 10. Tasks 7 to 9 are then still
         // held, and the next loop frees them.
         ASSERT_TRUE(started.wait_for(4 + i));
       }
       for (std::size_t i = 7; i < release.size(); ++i) release[i].open();
       EXPECT_TRUE(pool.drain(Clock::now() + 10s).complete);
       EXPECT_EQ(pool.peak_thread_count(), 3u);
       ASSERT_EQ(order.size(), 10u);
       // The first three tasks start on separate threads and may record themselves in any order,
       // so only the entries from the fourth on are compared.
       EXPECT_EQ(std::vector<int>(order.begin() + 3, order.end()), (std::vector<int>{3, 4, 5, 6, 7, 8, 9}));
     }},
    {"ALongTaskNeverDelaysAShortOne", TaskPool::kMaxThreads,
     [](TaskPool& pool) {
       Gate release, short_done;
       Counter long_started;
       for (int i = 0; i < 5; ++i) {
         ASSERT_TRUE(pool.submit("long", [&] {
           long_started.add();
           release.wait(30s);
         }));
       }
       ASSERT_TRUE(pool.submit("short", [&] { short_done.open(); }));
       // The 5 s limit is shorter than the 30 s the long tasks may hold, so the short task cannot
       // pass merely because a long one gave up.
       EXPECT_TRUE(short_done.wait(5s)) << "the short task ran while the long ones still held their threads";
       EXPECT_TRUE(long_started.wait_for(5));
       release.open();
       EXPECT_TRUE(pool.drain(Clock::now() + 10s).complete);
     }},
    {"PoolWorkThatWaitsForPoolWorkRunsItInline", 1,
     [](TaskPool& pool) {
       Gate done;
       ASSERT_TRUE(pool.submit("outer", [&] {
         bool inner_on_pool = false;
         // The outer task occupies the pool's only thread. If the inner work were queued, it would
         // wait for a thread that is itself waiting for it.
         EXPECT_TRUE(pool.run_and_wait("inner", [&](std::stop_token) { inner_on_pool = pool.on_pool_thread(); }));
         EXPECT_TRUE(inner_on_pool);
         done.open();
       }));
       EXPECT_TRUE(done.wait(10s)) << "a pool of one thread must not wait for itself";
       bool waited = false;
       // The work stores the opposite of on_pool_thread, so false afterwards means a pool thread
       // ran it. The flag also starts false, which is why the call's own success is checked too.
       EXPECT_TRUE(pool.run_and_wait("from outside", [&](std::stop_token) { waited = !pool.on_pool_thread(); }));
       EXPECT_FALSE(waited) << "from outside the pool the work runs on a pool thread";
       EXPECT_FALSE(pool.on_pool_thread());
     }},
    {"ALaneRunsItsTasksOneAtATimeInOrder", 8,
     [](TaskPool& pool) {
       auto lane = pool.make_lane("page-commands");
       std::atomic<int> inside = 0;
       std::atomic<int> most = 0;
       std::mutex order_mutex;
       std::vector<int> order;
       Counter ended;
       Gate hold;
       // The held task keeps the lane busy while all twenty calls are queued, so none can end
       // before the gate opens.
       ASSERT_TRUE(lane->submit("held", [&](std::stop_token) { hold.wait(); }));
       for (int i = 0; i < 20; ++i) {
         ASSERT_TRUE(lane->submit("call", [&, i](std::stop_token) {
           // Each task counts itself in on entry and out before it ends; two overlapping tasks
           // would bring the count to 2. The pool has 8 threads, so the limit of one comes from
           // the lane.
           most = std::max(most.load(), ++inside);
           {
             std::lock_guard lock(order_mutex);
             order.push_back(i);
           }
           --inside;
           ended.add();
         }));
       }
       EXPECT_EQ(ended.value(), 0);
       hold.open();
       // Every task appends its number before it adds to the counter, so after twenty counts the
       // list is finished and can be read without its mutex.
       ASSERT_TRUE(ended.wait_for(20));
       EXPECT_EQ(most.load(), 1);
       std::vector<int> expected;
       for (int i = 0; i < 20; ++i) expected.push_back(i);
       EXPECT_EQ(order, expected);
     }},
    {"ADrainNamesALanesRunningTaskWithItsLane", 2,
     [](TaskPool& pool) {
       auto lane = pool.make_lane("page-commands");
       Gate release, started;
       ASSERT_TRUE(lane->submit("save_settings", [&](std::stop_token) {
         started.open();
         release.wait(30s);
       }));
       ASSERT_TRUE(started.wait());
       const TaskPool::DrainReport report = pool.drain(Clock::now() + 100ms);
       EXPECT_FALSE(report.complete);
       // A lane's task is reported as the lane's name, a colon and the task's name.
       EXPECT_EQ(report.running, std::vector<std::string>{"page-commands: save_settings"});
       release.open();
       EXPECT_TRUE(pool.drain(Clock::now() + 10s).complete);
     }},
};

class TaskPoolTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(TaskPoolTest, Behaves) {
  TaskPool pool(GetParam().cap);
  GetParam().check(pool);
}

// The case name becomes the end of the test's name, so it has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(TaskPool, TaskPoolTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PoolCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx
