/*
 * Checks how the resource manager admits speech and text jobs against simulated RAM and GPU
 * memory. A table drives most decisions: each row prepares a manager, sets the memory readings,
 * makes one admission and compares the error, advisories, release passes and resulting state. The
 * later tests cover what a table cannot: state that changes during an admission, waiting for
 * another thread to unload its model, and many threads competing for one GPU. A job's life is the
 * same throughout: admit, note the model as resident, optionally note it unloaded, then end the
 * job, and the manager's bookkeeping depends on those calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "models/estimates.hpp"
#include "models/resource_manager.hpp"
#include "models/resource_support.hpp"
#include "platform/scoped_env.hpp"
#include "store/runtime_flags.hpp"

namespace vx::models {
namespace {

using namespace vx::models::test;

enum class Kind { Speech, Text };

// One row of the decision table. Setup done in before is not judged: the runner clears the
// advisories and the release count after it, so the expectations cover only the one admission that
// follows.
struct AdmissionCase {
  std::string_view name;
  Kind kind;
  std::string_view model;
  SystemMemory memory;
  std::optional<GpuMemory> gpu;
  std::function<void(ResourceManager&)> before;  // the state the admission meets
  std::string error;                             // empty: admitted
  // Compared as a whole list, so an extra, missing or reordered advisory fails the row.
  std::vector<std::string> advisories;
  // True when the admission must ask for memory to be released exactly once; false means it must
  // not ask at all.
  bool release_pass = false;
  std::function<void(const ResourceState&)> check;
};

const SystemMemory kPlenty = ram(64 * kGiB, 48 * kGiB);

// Switches to the mode in which speech and text take turns, which the messages call one-stage
// mode. Rows that skip this call run in the two-stage mode.
void sequential(ResourceManager& manager) {
  store::Settings settings = store::default_settings();
  settings.memoryMode = store::MemoryMode::Sequential;
  manager.apply_resource_settings(settings);
}

// Leaves the text model resident with no job running: the release ends the job, while the noted
// use keeps the model marked as loaded.
void resident_text(ResourceManager& manager, std::string_view id) {
  ASSERT_TRUE(manager.admit_local_text_inference("cleanup", id, "startup prewarm"));
  manager.note_local_model_use(id);
  manager.release_local_inference();
}

// The same reason can end in an advisory or in a refusal. Too little GPU memory only warns for a
// text model, which can move to the CPU, but refuses a CUDA speech model.
std::string advisory(std::string_view message) {
  return "Resource admission advisory: " + std::string(message) + " Loading will still be attempted.";
}

std::string refusal(std::string_view reason) {
  return "Memory unavailable: " + std::string(reason) +
         " Close another GPU application, choose CPU text processing, or use one model at a time.";
}

// The estimate of 5'138'022'400 bytes divided by 1024 three times is 4.785, printed as 4.8 GiB.
// The 2.4 GiB reserve belongs to the 16 GiB machine used in the rows; with an unknown total the
// message says 1.0 GiB.
const std::string kQwenRamShort =
    "Available RAM is below the estimate for cleanup: about 4.8 GiB plus working overhead, with 2.4 GiB reserved.";
// The estimate is 8'808'038'400 bytes, or 8.2 GiB, so the 4.0 GiB that are free cannot hold it.
const std::string kFp16GpuShort =
    "Selected CUDA device 0 reports 4.0 GiB free (8.0 GiB total) for dictation; the estimate is about 8.2 GiB on one "
    "device.";
// The GPU estimate is 5'242'880'000 bytes, or 4.9 GiB. That is more than the 4 GiB free in the
// fallback row and less than the 7 GiB free in the row that stays on the GPU.
const std::string kQwenGpuShort =
    "Selected CUDA device 0 reports 4.0 GiB free (8.0 GiB total) for cleanup; the estimate is about 4.9 GiB on one "
    "device.";

// Rows for neighbouring outcomes differ in one respect. With 4 GiB of RAM available the Qwen text
// model is admitted with a warning; with 200 MiB it is refused; with the same 200 MiB but the
// model already resident it is admitted again. Two rows reserve memory for the other side first,
// so a reading that would be enough alone, such as 5.0 GiB free for a 2.1 GiB model, counts as
// short.
std::vector<AdmissionCase> admission_cases() {
  return {
      {"plenty of memory admits and reserves the estimate", Kind::Speech, "moonshine-medium", kPlenty, std::nullopt,
       nullptr, "", {}, false,
       [](const ResourceState& s) {
         EXPECT_EQ(s.speech_job, "moonshine-medium");
         // 838'860'800 bytes are 800 MiB of RAM; a CPU model reserves no GPU memory.
         EXPECT_EQ(s.speech_reservation, (Reservation{"moonshine-medium", 838'860'800, 0}));
       }},
      {"RAM short: one release pass, then tolerated with the advisory", Kind::Text, "qwen3-4b-instruct-2507",
       ram(16 * kGiB, 4 * kGiB), std::nullopt, nullptr, "", {advisory(kQwenRamShort)}, true,
       [](const ResourceState& s) {
         EXPECT_EQ(s.text_job, "qwen3-4b-instruct-2507");
         // The GPU estimate is reserved as well, even though this row has no GPU reading to check
         // it against.
         EXPECT_EQ(s.text_reservation, (Reservation{"qwen3-4b-instruct-2507", 5'138'022'400, 5'242'880'000}));
       }},
      {"critically low RAM after the release pass refuses", Kind::Text, "qwen3-4b-instruct-2507",
       ram(16 * kGiB, 200 * kMiB), std::nullopt, nullptr, refusal("System RAM is critically low."), {}, true,
       [](const ResourceState& s) { EXPECT_EQ(s.text_job, std::nullopt); }},
      {"the resident model is admitted at once with the RAM advisory", Kind::Text, "qwen3-4b-instruct-2507",
       ram(16 * kGiB, 200 * kMiB), std::nullopt,
       [](ResourceManager& m) { resident_text(m, "qwen3-4b-instruct-2507"); }, "", {advisory(kQwenRamShort)},
       false,
       [](const ResourceState& s) {
         EXPECT_EQ(s.text_job, "qwen3-4b-instruct-2507");
         // Nothing is reserved for a model that is already loaded, since its memory is in use
         // already and would otherwise be counted twice.
         EXPECT_EQ(s.text_reservation, Reservation{});
       }},
      {"a CUDA speech model short of GPU memory is refused after the release pass", Kind::Speech,
       "qwen3-asr-1.7b-fp16-cuda", kPlenty, GpuMemory{8 * kGiB, 4 * kGiB}, nullptr, refusal(kFp16GpuShort), {},
       true, [](const ResourceState& s) { EXPECT_EQ(s.speech_job, std::nullopt); }},
      {"a text model short of GPU memory moves to the CPU", Kind::Text, "qwen3-4b-instruct-2507", kPlenty,
       GpuMemory{8 * kGiB, 4 * kGiB}, nullptr, "", {advisory(kQwenGpuShort)}, true,
       [](const ResourceState& s) {
         EXPECT_TRUE(s.text_cpu_fallback);
         // Moving to the CPU drops the GPU share of the reservation and leaves the RAM share
         // unchanged.
         EXPECT_EQ(s.text_reservation, (Reservation{"qwen3-4b-instruct-2507", 5'138'022'400, 0}));
       }},
      {"GPU memory that fits keeps the text model on the GPU", Kind::Text, "qwen3-4b-instruct-2507", kPlenty,
       GpuMemory{8 * kGiB, 7 * kGiB}, nullptr, "", {}, false,
       [](const ResourceState& s) {
         EXPECT_FALSE(s.text_cpu_fallback);
         EXPECT_EQ(s.text_reservation.gpu_bytes, 5'242'880'000u);
       }},
      {"the other side's reserved GPU memory counts as taken", Kind::Text, "lfm2.5-1.2b", kPlenty,
       GpuMemory{8 * kGiB, 5 * kGiB},
       [](ResourceManager& m) { ASSERT_TRUE(m.admit_speech_inference("whisper-small-fp32-cuda", "dictation")); },
       "",
       {advisory("Selected CUDA device 0 reports 5.0 GiB free (8.0 GiB total) for cleanup; the estimate is about "
                 "2.1 GiB on one device.")},
       true, [](const ResourceState& s) { EXPECT_TRUE(s.text_cpu_fallback); }},
      {"the other side's reserved RAM counts as taken", Kind::Speech, "whisper-large-v3", ram(16 * kGiB, 8 * kGiB),
       std::nullopt,
       [](ResourceManager& m) { ASSERT_TRUE(m.admit_local_text_inference("notes", "lfm2.5-2.6b", "notes")); },
       "",
       {advisory("Available RAM is below the estimate for dictation: about 4.0 GiB plus working overhead, with 2.4 "
                 "GiB reserved.")},
       true, nullptr},
      {"without a known total the reserve is 1 GiB", Kind::Speech, "moonshine-medium",
       ram(std::nullopt, 1536 * kMiB), std::nullopt, nullptr, "",
       {advisory("Available RAM is below the estimate for dictation: about 800 MiB plus working overhead, with 1.0 "
                 "GiB reserved.")},
       true, nullptr},
      {"unknown available memory skips the RAM check", Kind::Speech, "qwen3-asr-1.7b", ram(16 * kGiB, std::nullopt),
       std::nullopt, nullptr, "", {}, false, nullptr},
      {"an id without an estimate needs nothing", Kind::Speech, "future-speech-model", ram(16 * kGiB, 0),
       GpuMemory{8 * kGiB, 0}, nullptr, "", {}, false,
       [](const ResourceState& s) { EXPECT_EQ(s.speech_reservation, (Reservation{"future-speech-model", 0, 0})); }},
      {"a second speech job is refused", Kind::Speech, "moonshine-medium", kPlenty, std::nullopt,
       [](ResourceManager& m) { ASSERT_TRUE(m.admit_speech_inference("moonshine-small", "dictation")); },
       "Speech recognition is already running.", {}, false, nullptr},
      {"a second text job is refused by its kind", Kind::Text, "lfm2.5-1.2b", kPlenty, std::nullopt,
       [](ResourceManager& m) { ASSERT_TRUE(m.admit_local_text_inference("notes", "lfm2.5-2.6b", "notes")); },
       "Local text inference is busy. Wait for the current cleanup job or stop it first.", {}, false, nullptr},
      {"one-stage mode: a text job keeps dictation out", Kind::Speech, "moonshine-medium", kPlenty, std::nullopt,
       [](ResourceManager& m) {
         // The mode has to be set before the admission. The text job is then left running, and it
         // is the running job that keeps dictation out.
         sequential(m);
         ASSERT_TRUE(m.admit_local_text_inference("cleanup", "lfm2.5-1.2b", "cleanup"));
       },
       "A text job is using local inference. Wait for it to finish before dictating in one-stage mode.", {}, false,
       nullptr},
      {"one-stage mode: a resident speech model keeps text out", Kind::Text, "lfm2.5-1.2b", kPlenty, std::nullopt,
       [](ResourceManager& m) {
         // The speech job is ended at the close of this setup, so only the resident model is left
         // to block the text job.
         sequential(m);
         ASSERT_TRUE(m.admit_speech_inference("moonshine-medium", "dictation"));
         m.note_speech_model_resident("moonshine-medium");
         m.end_speech_job();
       },
       "Speech recognition still holds local inference in one-stage mode. Release it before loading cleanup.", {},
       false, nullptr},
      {"two-stage mode: text loads beside a resident speech model", Kind::Text, "lfm2.5-1.2b", kPlenty,
       std::nullopt,
       [](ResourceManager& m) {
         // The speech job is not ended here, so the text job is admitted beside a resident model
         // and a running dictation.
         ASSERT_TRUE(m.admit_speech_inference("moonshine-medium", "dictation"));
         m.note_speech_model_resident("moonshine-medium");
       },
       "", {}, false, nullptr},
      {"one-stage mode: a resident idle text model does not block speech", Kind::Speech, "moonshine-medium", kPlenty,
       std::nullopt,
       [](ResourceManager& m) {
         // The counterpart of the resident speech row: in one-stage mode an idle text model does
         // not keep speech out, although an idle speech model keeps text out.
         sequential(m);
         resident_text(m, "lfm2.5-1.2b");
       },
       "", {}, false, nullptr},
  };
}

TEST(ResourceAdmissionTest, DecisionsFollowMemoryEstimatesAndModes) {
  for (const AdmissionCase& c : admission_cases()) {
    SCOPED_TRACE(std::string(c.name));
    Machine machine;
    ManualClock clock;
    std::vector<std::string> advisories;
    ResourceManagerOptions options = options_for(machine, clock);
    // The sink has to be in place before the options are moved into the manager. It refers to the
    // local list, which is declared earlier and so outlives the manager.
    options.advisory_sink = [&](const std::string& line) { advisories.push_back(line); };
    ResourceManager manager(std::move(options));
    // Setup runs on the machine's initial readings. The row's own memory is set only afterwards,
    // so a tight reading cannot make the setup admissions fail.
    if (c.before) c.before(manager);
    machine.set(c.memory, c.gpu);
    advisories.clear();
    machine.release_passes = 0;

    // The generation counts changes of state. It is read after the setup, so an admission must
    // raise it by exactly one and a refusal must leave it alone.
    const auto before = snapshot(manager).generation;
    const Result<> result = c.kind == Kind::Speech ? manager.admit_speech_inference(c.model, "dictation")
                                                   : manager.admit_local_text_inference("cleanup", c.model, "cleanup");
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
      EXPECT_EQ(snapshot(manager).generation, before + 1);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(snapshot(manager).generation, before);
    }
    EXPECT_EQ(advisories, c.advisories);
    EXPECT_EQ(machine.release_passes.load(), c.release_pass ? 1 : 0);
    if (c.check) c.check(snapshot(manager));
  }
}

TEST(ResourceAdmissionTest, TextOnTheCpuNeedsNoGpuMemory) {
  Machine machine;
  ManualClock clock;
  // Only 100 MiB of GPU memory is free, so a text model that still asked for the GPU would need a
  // release pass and a fallback. Neither may happen below.
  machine.set(kPlenty, GpuMemory{8 * kGiB, 100 * kMiB});
  {
    store::cleanup_cpu_flag().store(true);
    ResourceManager manager(options_for(machine, clock));
    // The setting already removes the GPU share from the estimate itself, before any admission
    // takes place.
    EXPECT_EQ(model_memory_need("qwen3-4b-instruct-2507").gpu_bytes, 0u);
    EXPECT_EQ(model_memory_need("qwen3-asr-1.7b-fp16-cuda").gpu_bytes, 8'808'038'400u);  // speech keeps its GPU
    ASSERT_TRUE(manager.admit_local_text_inference("cleanup", "qwen3-4b-instruct-2507", "cleanup"));
    // Not a fallback: the CPU was chosen beforehand, not forced by a shortage.
    EXPECT_FALSE(snapshot(manager).text_cpu_fallback);
    EXPECT_EQ(snapshot(manager).text_reservation.gpu_bytes, 0u);
    EXPECT_EQ(machine.release_passes.load(), 0);
    // The flag is shared by the process, so it is cleared before the next block, which must get
    // the same result from the environment variable alone.
    store::cleanup_cpu_flag().store(false);
  }
  {
    vx::test::ScopedEnv cpu("VOXTANE_CLEANUP_CPU", "1");
    ResourceManager manager(options_for(machine, clock));
    ASSERT_TRUE(manager.admit_local_text_inference("cleanup", "lfm2.5-1.2b", "cleanup"));
    EXPECT_EQ(snapshot(manager).text_reservation.gpu_bytes, 0u);
  }
}

TEST(ResourceAdmissionTest, AStateThatKeepsChangingEndsAfterFourLooks) {
  Machine machine;
  ManualClock clock;
  ResourceManager manager(options_for(machine, clock));
  // Another job starts or ends between every look and the lock.
  machine.on_probe = [&] { manager.mark_model_busy(true); };
  const auto result = manager.admit_speech_inference("moonshine-medium", "dictation");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Local inference stayed busy while validating admission. Wait a moment, then try again.");
  // One memory reading for each look: after the fourth the admission gives up with an error
  // instead of trying for ever, and it leaves no job behind.
  EXPECT_EQ(machine.memory_probes.load(), 4);
  EXPECT_EQ(snapshot(manager).speech_job, std::nullopt);
}

TEST(ResourceAdmissionTest, TheReleasePassWaitsForTheRecognitionSideToUnload) {
  Machine machine;
  ManualClock clock;
  ResourceManagerOptions options = options_for(machine, clock);
  options.release_wait = std::chrono::seconds(10);
  std::vector<std::string> advisories;
  options.advisory_sink = [&](const std::string& line) { advisories.push_back(line); };
  ResourceManager manager(std::move(options));
  // Speech is admitted, loaded and ended first, which leaves a resident idle model that can be
  // asked to unload.
  ASSERT_TRUE(manager.admit_speech_inference("whisper-large-v3", "dictation"));
  manager.note_speech_model_resident("whisper-large-v3");
  manager.end_speech_job();
  // The resident model takes the memory the text model needs.
  machine.set(ram(16 * kGiB, 4 * kGiB), std::nullopt);
  // Counting restarts here, so the two probes expected below belong to the text admission alone.
  machine.memory_probes = 0;

  // The recognition side honours a release request between jobs and its memory comes back.
  std::jthread recognition([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Unloads only when asked, so the test would not pass if the admission never raised the
      // release request.
      if (manager.release_pending()) {
        // The memory comes back before the unload is announced. The admission may look again as
        // soon as it hears of the unload, and it must then find 9 GiB: enough for the 4.8 GiB
        // estimate and the 2.4 GiB reserve with 1.8 GiB to spare.
        machine.set(ram(16 * kGiB, 9 * kGiB), std::nullopt);
        manager.note_speech_model_unloaded();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Blocks until the other thread has reported the unload. Should it fail, the jthread's
  // destructor requests a stop, which ends the polling loop.
  ASSERT_TRUE(manager.admit_local_text_inference("notes", "qwen3-4b-instruct-2507", "meeting notes"));
  recognition.join();
  const ResourceState s = snapshot(manager);
  EXPECT_EQ(s.speech_loaded, std::nullopt);
  EXPECT_EQ(s.text_job, "qwen3-4b-instruct-2507");
  // One look finds 4 GiB and falls short; the other, after the unload, finds 9 GiB and succeeds.
  EXPECT_EQ(machine.memory_probes.load(), 2);
  // The first look's shortfall is still reported.
  ASSERT_EQ(advisories.size(), 1u);
  EXPECT_NE(advisories[0].find("Available RAM is below the estimate for meeting notes"), std::string::npos);
}

// Others read the state all the while (the recognition side, the pages): the wait must still
// last until the model is unloaded, not end when one of its looks meets a held lock.
TEST(ResourceAdmissionTest, TheReleaseWaitOutlastsOtherReadersOfTheState) {
  Machine machine;
  ManualClock clock;
  ResourceManagerOptions options = options_for(machine, clock);
  options.release_wait = std::chrono::seconds(10);
  options.advisory_sink = [](const std::string&) {};
  ResourceManager manager(std::move(options));
  ASSERT_TRUE(manager.admit_speech_inference("whisper-large-v3", "dictation"));
  manager.note_speech_model_resident("whisper-large-v3");
  manager.end_speech_job();
  machine.set(ram(16 * kGiB, 4 * kGiB), std::nullopt);

  // Tells the reader threads when to finish. They loop without a stop token, so nothing else ends
  // them.
  std::atomic<bool> admitted = false;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    // Three threads ask for the generation without pause, so the waiting admission often meets a
    // lock held by someone else.
    readers.emplace_back([&] {
      while (!admitted.load()) (void)manager.resource_generation();
    });
  }
  std::jthread recognition([&](std::stop_token stop) {
    while (!stop.stop_requested() && !manager.release_pending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // an unload takes a while
    machine.set(ram(16 * kGiB, 9 * kGiB), std::nullopt);
    manager.note_speech_model_unloaded();
  });
  const auto result = manager.admit_local_text_inference("notes", "qwen3-4b-instruct-2507", "meeting notes");
  // Taken directly after the admission returns, without joining the recognition thread, so it
  // shows whether the model was already gone at that moment.
  const ResourceState s = snapshot(manager);
  // Must come before the ASSERT. A failed ASSERT returns from the test, and the destructors of the
  // readers would then wait for ever for loops that never end.
  admitted = true;
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(s.speech_loaded, std::nullopt) << "the text job was admitted beside the resident speech model";
}

// Many threads admit speech and text jobs for CUDA models on one simulated GPU. Each admitted job
// loads its model into the GPU (none when it was moved to the CPU), reports it resident, unloads
// it and ends; the GPU must never hold more than it has.
TEST(ResourceAdmissionTest, ConcurrentAdmissionsNeverOvercommitTheGpu) {
  // Too small for the largest pair: the fp16 Qwen speech model at 8.2 GiB and the Qwen text model
  // at 4.9 GiB need 13.1 GiB together, so one side has to be refused or moved.
  constexpr std::uint64_t kGpuTotal = 12 * kGiB;
  struct Gpu {
    std::mutex mutex;
    std::uint64_t used = 0;
    std::uint64_t peak = 0;
  } gpu;
  Machine machine;
  ManualClock clock;
  ResourceManagerOptions options = options_for(machine, clock);
  // Reports what the simulated jobs have really loaded, under the same mutex as load and unload. A
  // reservation not yet loaded is invisible here, so the manager has to account for it itself.
  options.probes.gpu_memory = [&] {
    std::lock_guard lock(gpu.mutex);
    return std::optional<GpuMemory>(GpuMemory{kGpuTotal, kGpuTotal - gpu.used});
  };
  options.advisory_sink = [](const std::string&) {};
  ResourceManager manager(std::move(options));

  const std::vector<std::string> speech_models = {"qwen3-asr-1.7b-fp16-cuda", "whisper-large-v3-turbo-fp32-cuda",
                                                  "parakeet-tdt-0.6b-v2-fp16-cuda", "whisper-small-fp32-cuda"};
  const std::vector<std::string> text_models = {"qwen3-4b-instruct-2507", "lfm2.5-2.6b", "lfm2.5-1.2b"};
  const auto load = [&](std::uint64_t bytes) {
    std::lock_guard lock(gpu.mutex);
    gpu.used += bytes;
    // The peak is updated under the same lock as the addition, so a brief excess between two
    // probes is caught too.
    gpu.peak = std::max(gpu.peak, gpu.used);
  };
  const auto unload = [&](std::uint64_t bytes) {
    std::lock_guard lock(gpu.mutex);
    gpu.used -= bytes;
  };

  std::atomic<int> speech_admitted = 0, text_admitted = 0, text_on_cpu = 0, overlaps = 0;
  std::atomic<int> speech_running = 0, text_running = 0;
  std::mutex unexpected_mutex;
  std::vector<std::string> unexpected;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread number gives each thread the same choices on every run; only the
      // interleaving varies.
      std::mt19937 random(static_cast<unsigned>(t));
      for (int round = 0; round < 150; ++round) {
        const bool speech = random() % 2 == 0;
        const std::string& model = speech ? speech_models[random() % speech_models.size()]
                                          : text_models[random() % text_models.size()];
        const Result<> admitted = speech ? manager.admit_speech_inference(model, "dictation")
                                         : manager.admit_local_text_inference("cleanup", model, "cleanup");
        if (!admitted) {
          const std::string& error = admitted.error();
          // Competition may end in these four refusals: a speech job already running, a busy text
          // job, a state that kept changing, or a lack of GPU memory. Other errors, a RAM shortage
          // among them, are collected as failures.
          if (error != kSpeechAlreadyRunning && !error.starts_with("Local text inference is busy.") &&
              error != kAdmissionStayedBusy && !error.starts_with("Memory unavailable: Selected CUDA device 0")) {
            std::lock_guard lock(unexpected_mutex);
            unexpected.push_back(error);
          }
          continue;
        }
        std::atomic<int>& running = speech ? speech_running : text_running;
        // fetch_add returns the earlier count, so anything but zero means that two jobs of the
        // same kind were admitted at once.
        if (running.fetch_add(1) != 0) ++overlaps;
        // Asked after the admission and before loading, because the admission decides whether a
        // text model goes to the CPU. Such a model then loads 0 bytes on the GPU.
        const bool on_cpu = !speech && manager.text_model_in_use_state(model);
        const std::uint64_t bytes = on_cpu ? 0 : model_memory_need(model).gpu_bytes;
        (speech ? speech_admitted : text_admitted)++;
        if (on_cpu) ++text_on_cpu;
        // Loading comes before the model is noted as resident, so its bytes already show in the
        // probe when the manager learns of it.
        load(bytes);
        if (speech) {
          manager.note_speech_model_resident(model);
        } else {
          manager.note_local_model_use(model);
        }
        std::this_thread::yield();
        if (speech) {
          manager.note_speech_model_unloaded();
          unload(bytes);
          // The counter drops before the job ends. The other way round, another thread could be
          // admitted in between and be counted as an overlap that never happened.
          running.fetch_sub(1);
          manager.end_speech_job();
        } else {
          manager.forget_local_model_use();
          unload(bytes);
          running.fetch_sub(1);
          manager.release_local_inference();
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the plain counters and the error list can be read below
  // without their locks.
  threads.clear();

  // The streamed message is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_LE(gpu.peak, kGpuTotal);
  EXPECT_EQ(gpu.used, 0u);
  // Guards against an empty success: if every admission were refused, the limits above would hold
  // without having tested anything.
  EXPECT_GT(speech_admitted.load(), 0);
  EXPECT_GT(text_admitted.load(), 0);
  // Once all jobs have ended, no job or reservation may remain; a leftover would count against
  // later admissions.
  const ResourceState s = snapshot(manager);
  EXPECT_EQ(s.speech_job, std::nullopt);
  EXPECT_EQ(s.text_job, std::nullopt);
  EXPECT_EQ(s.speech_reservation, Reservation{});
  EXPECT_EQ(s.text_reservation, Reservation{});
}

}  // namespace
}  // namespace vx::models
