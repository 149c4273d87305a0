#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "app/runtime.hpp"
#include "platform/scoped_env.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vx::app::test {

// A real Runtime over a data directory, autostart folder and per-user folders of the test's own.
class TestRuntime {
 public:
  explicit TestRuntime(RuntimeOptions options = {})
      : data_env_("VOXTANE_DATA_DIR", (temp_ / "data").string()),
        former_env_("BRINDLECOURT_DATA_DIR", std::nullopt),
        models_env_("VOXTANE_MODELS", std::nullopt),
        former_models_env_("BRINDLECOURT_MODELS", std::nullopt),
        config_env_("XDG_CONFIG_HOME", (temp_ / "config").string()),
        share_env_("XDG_DATA_HOME", (temp_ / "share").string()),
        home_env_("HOME", (temp_ / "home").string()) {
    auto created = create_runtime(std::move(options));
    if (!created) ADD_FAILURE() << created.error();
    if (created) runtime_ = std::move(*created);
    shared_ = std::shared_ptr<Runtime>(runtime_.get(), [](Runtime*) {});
  }
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;
  // The pool tasks the test started may still hold the Runtime a moment after the test saw their
  // effect: it goes only once they have let it go.
  ~TestRuntime() {
    std::weak_ptr<Runtime> held = shared_;
    shared_.reset();
    if (!vx::test::wait_until([&] { return held.expired(); }, std::chrono::seconds(30))) {
      ADD_FAILURE() << "a task still holds the test's Runtime";
    }
  }

  Runtime& operator*() const { return *runtime_; }
  Runtime* operator->() const { return runtime_.get(); }
  // The Runtime as the application's tasks hold it.
  const std::shared_ptr<Runtime>& shared() const { return shared_; }

  // The dictation control and the live state, each read or changed under its own lock.
  template <typename Fn>
  void control(Fn&& fn) const {
    auto held = runtime_->dictation_control.lock();
    ASSERT_TRUE(held);
    fn(**held);
  }
  template <typename Fn>
  void state(Fn&& fn) const {
    auto held = runtime_->main.lock();
    ASSERT_TRUE(held);
    fn(**held);
  }
  AppSnapshot live() const { return **runtime_->main.lock(); }
  bool dictation_active() const { return (*runtime_->dictation_control.lock())->active; }

 private:
  vx::test::TempDir temp_;
  vx::test::ScopedEnv data_env_, former_env_, models_env_, former_models_env_, config_env_, share_env_, home_env_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<Runtime> shared_;
};

// Marks a section poisoned the way a failing holder does.
template <typename Section>
void poison(Section& section) {
  try {
    auto guard = section.lock();
    throw 1;
  } catch (int) {
  }
}

}  // namespace vx::app::test
