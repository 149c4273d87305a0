#pragma once

#include <atomic>
#include <memory>

// The cancel flag of one piece of meeting work, shared between the job that polls it and the
// registry that sets it.
namespace vx::meetings {

// One shared flag: false when made, set at most once and never reset. Copies share the flag, and
// two tokens are the same token only when they share it.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  // Sets the flag; true for the one call that set it.
  bool cancel() const { return !flag_->exchange(true); }
  // Whether the flag is set; what a job polls.
  bool cancelled() const { return flag_->load(); }
  // The flag itself, for calls that poll a plain flag.
  const std::atomic<bool>& flag() const { return *flag_; }

  friend bool operator==(const CancelToken& a, const CancelToken& b) { return a.flag_ == b.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace vx::meetings
