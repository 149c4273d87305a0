#include "engines/granite_worker/worker.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio/capture_helpers.hpp"
#include "audio/resample.hpp"
#include "engines/granite_worker/runtime.hpp"
#include "engines/granite_worker_fixtures.hpp"
#include "tools/tool_wav.hpp"

namespace vx::test::granite {
namespace {

std::string standin(std::string_view name) { return "VOXTANE_TRANSCRIBE_STANDIN_" + std::string(name); }

// Builds an expected reply in the type that `load` and `request` return on success, so a test
// compares kind and content in one step instead of unpacking the reply.
GraniteReply ready(std::string backend) { return GraniteReply{GraniteReply::Ready{std::move(backend)}}; }
GraniteReply text(std::string words) { return GraniteReply{GraniteReply::Text{std::move(words)}}; }

// The calls of one name in the stand-in's log.
std::vector<nlohmann::json> calls_named(const GraniteRig& rig, std::string_view name) {
  // The log is read again on every call, so the result holds what was written up to now, in call
  // order. It is empty when nothing was logged, so check the size before indexing unless an
  // earlier step proves the call happened.
  std::vector<nlohmann::json> out;
  for (auto& call : rig.calls()) {
    if (call.at("call") == name) out.push_back(call);
  }
  return out;
}

TEST(GraniteWorkerTest, OwnerParsing) {
  // The second argument of the parser, 77 here, is an id that must not be its own owner, which is
  // why "77" is refused although it is well formed. 0 and 1 are refused as well. One leading plus
  // is accepted, two are not, and 4294967296 is 2^32, one more than 32 bits can hold.
  const struct {
    std::string_view text;
    std::optional<std::uint32_t> owner;
  } cases[] = {{"4242", 4242}, {"+4242", 4242}, {"0", std::nullopt},  {"1", std::nullopt},
               {"abc", std::nullopt}, {"-5", std::nullopt}, {"77", std::nullopt}, {"", std::nullopt},
               {"++5", std::nullopt}, {"4294967296", std::nullopt}, {"12 ", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vx::engines::granite::parse_granite_owner(c.text, 77), c.owner);
  }
}

// Speech through the real worker and the stand-in runtime: the text the stand-in gives for the
// file, the runtime's own printing kept off the protocol, canonical paths and the Part's values
// in every call, and the runtime released when the input closes.
TEST(GraniteWorkerTest, LoadsAndTranscribesSpeech) {
  GraniteRig rig;
  TempDir dir;
  // The models folder is named through a link: the runtime sees only canonical paths.
  const fs::path linked = dir / "linked-models";
  // Loading through the link makes the path checks below meaningful: they expect the canonical
  // path, so a worker that passed on the path it was given would fail them.
  fs::create_directory_symlink(rig.models(), linked);

  const fs::path spoken = fixtures::espeak_wav(dir / "spoken.wav", fixtures::kTwoSentences);
  auto audio = read_mono_wav(spoken);
  ASSERT_TRUE(audio) << audio.error();
  // The expected text must come from exactly the samples the worker receives. So the speech is
  // resampled first, and the same vector is then written as 32-bit float WAV for the tool and sent
  // as the request body.
  const std::vector<float> samples = audio::resample_to_16k(audio->samples, audio->rate);
  const fs::path section = dir / "section.wav";
  audio::capture_test::write_wav(section, 16'000, 1, audio::capture_test::WavKind::float32, samples);
  std::string expected = fixtures::run_tool(fixtures::kToolsDir / "transcribe_standin_expect", {section.string()});
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  // An empty expectation would let a worker that returns no text pass the comparisons below.
  ASSERT_FALSE(expected.empty());

  // The runtime is told to print on standard output, where the worker also writes its replies.
  // Stray bytes there would damage the framing, so the exact replies below, together with the
  // chatter being found in standard error, show that the two are kept apart.
  WorkerProcess worker(rig.command({{standin("STDOUT"), "stand-in native chatter"}}));
  EXPECT_EQ(worker.load(linked), ready("CUDA0"));
  EXPECT_EQ(worker.request(GraniteOperation::Transcribe, section_body(samples)), text(expected));
  // A second section on the same session.
  EXPECT_EQ(worker.request(GraniteOperation::Transcribe, section_body(samples)), text(expected));

  // Closing the parent's side is the way to end a worker here. Even this ordinary end gives exit
  // code 1 and a closing line, so code 1 alone does not tell a failure from a shutdown.
  worker.close_pipes();
  const auto status = worker.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(worker.last_error_line(), "Granite input pipe closed or malformed.");
  EXPECT_NE(worker.errors().find("stand-in native chatter"), std::string::npos);

  // Compared with the path in the load call, so it has to be resolved in the same way, with no
  // link left in it.
  const fs::path model_file = fs::canonical(rig.package() / "granite-speech-4.1-2b-nar-Q8_0.gguf");
  ASSERT_EQ(calls_named(rig, "transcribe_init_backends").size(), 1u);
  EXPECT_EQ(calls_named(rig, "transcribe_init_backends")[0].at("path"), rig.runtime().string());
  EXPECT_EQ(calls_named(rig, "transcribe_backend_available")[0].at("backend"), 5);
  const auto load = calls_named(rig, "transcribe_model_load_file");
  ASSERT_EQ(load.size(), 1u);
  EXPECT_EQ(load[0].at("path"), model_file.string());
  EXPECT_EQ(load[0].at("backend"), 5);
  EXPECT_EQ(load[0].at("device"), "CUDA0");
  EXPECT_EQ(calls_named(rig, "transcribe_session_init")[0].at("value"), 6);
  const auto runs = calls_named(rig, "transcribe_run");
  // The size is asserted before indexing, and two runs against a single
  // `transcribe_model_load_file` show that the second section reused the loaded model.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].at("field"), 0);
  EXPECT_EQ(runs[0].at("samples"), samples.size());
  // Every runtime call has to come from the worker process; a different pid would mean the library
  // had been used in another process, such as the test itself.
  for (const auto& call : rig.calls()) EXPECT_EQ(call.at("pid"), worker.pid());
  // Released in order: the session, then the model.
  const std::vector<std::string> names = rig.call_names();
  // Guards the subtraction below: with fewer than two names, `names.size() - 2` would wrap around
  // to a huge index.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "transcribe_session_free");
  EXPECT_EQ(names.back(), "transcribe_model_free");
}

// Every refusal before the magic: one line on standard error, exit code 1, and a parent that
// reports the start as failed.
TEST(GraniteWorkerTest, StartUpRefusals) {
  GraniteRig rig;
  // A process that has ended and been reaped.
  platform::ProcessCommand gone_command;
  // This program ends by itself at once. Its pid is saved before `stop`, and after that it names
  // an owner that can no longer be watched.
  gone_command.program = "/bin/true";
  auto gone = platform::start_process(gone_command);
  ASSERT_TRUE(gone);
  const int gone_pid = gone->pid();
  (void)gone->stop();

  struct Case {
    std::string name;
    // Applied on top of the rig's environment, where the owner is the test process, so a case with
    // no changes starts from a valid owner.
    Changes changes;
    std::vector<std::string> arguments;
    std::string shell;  // a /bin/sh script that runs the worker ("$0") instead of running it directly
    std::string error;
  };
  const std::string missing_owner = "Missing Granite worker owner.";
  // Two cases need a shell. In the first, `$$` is the shell's own pid and `exec` keeps it, so the
  // worker finds itself named as its owner. In the second, `>&-` closes standard output before the
  // worker begins, which a pipe set up by the parent could not do.
  const std::vector<Case> cases = {
      {"owner 0", {{"VOXTANE_GRANITE_OWNER", "0"}}, {}, "", missing_owner},
      {"owner 1", {{"VOXTANE_GRANITE_OWNER", "1"}}, {}, "", missing_owner},
      {"owner abc", {{"VOXTANE_GRANITE_OWNER", "abc"}}, {}, "", missing_owner},
      {"owner -5", {{"VOXTANE_GRANITE_OWNER", "-5"}}, {}, "", missing_owner},
      {"owner unset", {{"VOXTANE_GRANITE_OWNER", std::nullopt}}, {}, "", missing_owner},
      {"owner is the worker", {}, {}, "VOXTANE_GRANITE_OWNER=$$ exec \"$0\" --granite-worker", missing_owner},
      {"owner has exited", {{"VOXTANE_GRANITE_OWNER", std::to_string(gone_pid)}}, {}, "",
       "Granite worker owner has exited."},
      {"extra argument", {}, {"--verbose"}, "", "Unexpected Granite worker arguments."},
      {"protocol output closed", {}, {}, "exec \"$0\" --granite-worker >&-", "Missing Granite protocol output."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ProcessCommand command = rig.command(c.changes, c.arguments);
    if (!c.shell.empty()) {
      // The argument after the script becomes `$0`, the worker's path. It has to be copied from
      // `command.program` before the next line replaces that with the shell.
      command.arguments = {"-c", c.shell, command.program.string()};
      command.program = "/bin/sh";
    }
    WorkerProcess worker(command);
    // The raw payload goes through `exchange` because the outcome of interest is the I/O thread's
    // own: no reply exists whose sequence could be matched.
    EXPECT_EQ(worker.exchange(protocol::granite_request_payload(1, 1, "{}")),
              GraniteOutcome(fail("Granite worker failed to start.")));
    const auto status = worker.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(worker.last_error_line(), c.error);
  }
  // One rig serves all the cases, so a single look at its log shows that none of these refusals
  // got as far as the runtime.
  EXPECT_TRUE(rig.calls().empty());
}

TEST(GraniteWorkerTest, EndsWithItsOwner) {
  GraniteRig rig;
  platform::ProcessCommand owner_command;
  // The owner is a separate process so that the test can end it while the parent's pipes stay
  // open. The worker's exit must then come from watching the owner, not from its input closing.
  owner_command.program = "/bin/sleep";
  owner_command.arguments = {"60"};
  auto owner = platform::start_process(owner_command);
  ASSERT_TRUE(owner);
  WorkerProcess worker(rig.command({{"VOXTANE_GRANITE_OWNER", std::to_string(owner->pid())}}));
  // The magic comes after the watch has started.
  EXPECT_EQ(worker.load(rig.models()), ready("CUDA0"));
  // Taken before `stop`, so the one-second bound also covers the time needed to end the owner.
  const auto ended = std::chrono::steady_clock::now();
  (void)owner->stop();
  const auto status = worker.wait_exit(1s);
  ASSERT_TRUE(status) << "the worker outlived its owner by a second";
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 1s);
  EXPECT_EQ(status->code, 1);
}

// One scripted way for `Load` to go. `backend` matters only when `error` is empty, and it is the
// device name expected both in the reply and in the runtime's load call.
struct LoadCase {
  std::string name;
  Changes changes;
  std::string error;  // empty: `Load` succeeds with `backend`
  std::string backend = "CUDA0";
};

// The index counts from zero: 63 gives 63 CPU entries and then CUDA0 as the 64th device, and 0
// gives CUDA0 alone.
std::string devices_with_cuda_at(std::size_t index) {
  std::string devices;
  for (std::size_t i = 0; i < index; ++i) devices += "CPU,";
  return devices + "CUDA0";
}

// `Load` against the stand-in scripted one way at a time: the worker's answer, and for a refusal
// its end with "Granite request failed." after the runtime has been released.
TEST(GraniteWorkerTest, LoadChecksTheRuntimeBeforeTrustingIt) {
  const std::string commit(transcribe_standin::kDefaultCommit);
  const std::string version = "Granite runtime version does not match the pinned release.";
  const std::string abi = "Granite runtime C ABI does not match this application.";
  const std::string cuda = "Granite requires a working NVIDIA CUDA driver and its CUDA 12 runtime.";
  const std::string no_gpu = "Granite cannot use the GPU selected by the memory budget.";
  // Several cases stand in pairs around a limit: the GPU is found as the 64th device but not as
  // the 65th, and 7 characters of the commit are enough while 6 are not. As the case names show,
  // the last two numbers of an "ABI" value are a size and an alignment, so "2:24:8" is 24 bytes
  // aligned to 8.
  const std::vector<LoadCase> cases = {
      {"the second device, in lower case", {{standin("DEVICES"), "CPU,cuda0"}}, "", "cuda0"},
      {"the 64th device", {{standin("DEVICES"), devices_with_cuda_at(63)}}, ""},
      {"a commit of 7 characters", {{standin("COMMIT"), commit.substr(0, 7)}}, ""},
      {"an owner with a plus sign", {{"VOXTANE_GRANITE_OWNER", "+" + std::to_string(::getpid())}}, ""},
      {"version 0.3.10", {{standin("VERSION"), "0.3.10"}}, version},
      {"version 0.3", {{standin("VERSION"), "0.3"}}, version},
      {"a commit of 6 characters", {{standin("COMMIT"), commit.substr(0, 6)}}, version},
      {"another commit", {{standin("COMMIT"), "0000000"}}, version},
      {"no pinned commit", {{"VOXTANE_TEST_GRANITE_COMMIT", std::nullopt}}, version},
      {"run parameters of 24 bytes", {{standin("ABI"), "2:24:8"}}, abi},
      {"device information aligned to 4", {{standin("ABI"), "13:64:4"}}, abi},
      {"backends fail to start", {{standin("INIT_STATUS"), "2"}}, cuda},
      {"no GPU backend", {{standin("BACKEND_AVAILABLE"), "0"}}, cuda},
      {"CUDA0 as the 65th device", {{standin("DEVICES"), devices_with_cuda_at(64)}}, no_gpu},
      {"absent and CPU devices", {{standin("DEVICES"), "-,CPU"}}, no_gpu},
      {"a failing device query", {{standin("INFO_STATUS"), "-4"}}, "Granite device query failed (native status -4)."},
      {"load status -3", {{standin("LOAD_STATUS"), "-3"}}, "Granite model load failed (native status -3)."},
      {"no model", {{standin("NULL_MODEL"), "1"}}, "Granite returned no model."},
      {"backend cpu", {{standin("MODEL_BACKEND"), "cpu"}}, "Granite did not load the required GPU backend."},
      {"session status -9", {{standin("SESSION_STATUS"), "-9"}}, "Granite session load failed (native status -9)."},
      {"no session", {{standin("NULL_SESSION"), "1"}}, "Granite returned no session."},
      {"no search path", {{"LD_LIBRARY_PATH", std::nullopt}}, "Cannot configure Granite DLL search directory."},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig gives each case its own log, so calls from an earlier worker cannot satisfy the
    // checks below.
    GraniteRig rig;
    WorkerProcess worker(rig.command(c.changes));
    const auto reply = worker.load(rig.models());
    if (c.error.empty()) {
      // The device name comes back as the runtime spells it: a device listed as "cuda0" is found,
      // and is reported and loaded as "cuda0", not as "CUDA0".
      EXPECT_EQ(reply, ready(c.backend));
      EXPECT_TRUE(worker.running());
      if (!calls_named(rig, "transcribe_model_load_file").empty()) {
        EXPECT_EQ(calls_named(rig, "transcribe_model_load_file")[0].at("device"), c.backend);
      }
      // The worker is still waiting for requests here; its destructor closes the pipes and stops
      // it.
      continue;
    }
    EXPECT_EQ(reply, Result<GraniteReply>(fail(c.error)));
    const auto status = worker.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(worker.last_error_line(), "Granite request failed.");
    // A model the runtime handed out is freed before the refusal is written.
    if (!calls_named(rig, "transcribe_session_init").empty()) {
      // A logged session call means a model was already held. The model's release must then be the
      // last call, with no session release after it, since in these cases no usable session came
      // back. Cases that stop before the session skip this check.
      EXPECT_EQ(rig.call_names().back(), "transcribe_model_free");
    }
  }
}

// Refusals that come from the package and the computer rather than from the runtime.
TEST(GraniteWorkerTest, LoadRefusesPackageAndComputer) {
  {
    SCOPED_TRACE("no NVIDIA device");
    GraniteRig rig;
    rig.smi_mode("fail");
    WorkerProcess worker(rig.command());
    EXPECT_EQ(worker.load(rig.models()),
              Result<GraniteReply>(fail("Granite meetings need an NVIDIA graphics card and its CUDA driver. No "
                                        "usable NVIDIA device was detected.")));
    // An empty log shows that the missing device was noticed before any runtime call was logged.
    EXPECT_TRUE(rig.calls().empty());
  }
  {
    SCOPED_TRACE("a damaged model file");
    fixtures::ModelsFolder models;
    // `granite_models()` is shared by the whole test program, so the damage is done to a private
    // copy. Writing into the shared folder would break the tests that run later.
    models.copy_from(granite_models());
    GraniteRig rig(models);
    // The pins are left as they were, so the file no longer agrees with them and the refusal names
    // it.
    write_text_file(rig.package() / "granite-speech-4.1-2b-nar-Q8_0.gguf", "damaged");
    WorkerProcess worker(rig.command());
    EXPECT_EQ(worker.load(rig.models()),
              Result<GraniteReply>(fail("Granite's granite-speech-4.1-2b-nar-Q8_0.gguf is missing or damaged. "
                                        "Reinstall Granite Speech 4.1 NAR from Models.")));
    EXPECT_TRUE(rig.calls().empty());
  }
  {
    SCOPED_TRACE("a runtime without transcribe_run");
    fixtures::ModelsFolder models;
    models.copy_from(granite_models());
    GraniteRig rig(models);
    fs::copy_file(VX_TRANSCRIBE_STANDIN_NO_RUN, rig.package() / "runtime" / "libtranscribe.so",
                  fs::copy_options::overwrite_existing);
    // Has to follow the library swap. With the old pins the new library would count as damaged, as
    // in the block above, and the test would never reach the missing function.
    models.repin();
    WorkerProcess worker(rig.command());
    EXPECT_EQ(worker.load(rig.models()), Result<GraniteReply>(fail("Granite runtime is missing transcribe_run.")));
    EXPECT_TRUE(rig.calls().empty());
  }
  {
    SCOPED_TRACE("a body that is not a model source");
    GraniteRig rig;
    WorkerProcess worker(rig.command());
    // The body is written by hand: it is well-formed JSON, but its root is a relative path, and
    // that is enough for a refusal.
    EXPECT_EQ(worker.request(GraniteOperation::Load, R"({"source":"Installed","root":"relative/models"})"),
              Result<GraniteReply>(fail("Invalid Granite model request.")));
  }
}

struct TranscribeCase {
  std::string name;
  Changes changes;
  std::string body;
  // Holds either a reply or a refusal. The test also uses it to decide which end of the worker to
  // expect.
  Result<GraniteReply> reply;
};

// One `Transcribe` after a good `Load`: the reply, and whether the worker lives on after it.
TEST(GraniteWorkerTest, TranscribeRepliesAndRefusals) {
  // 16,000 zero samples make 64,000 bytes, one second at 16 kHz. Cases about the runtime's answer
  // send this valid body, so that only the scripted answer can cause a refusal.
  const std::string one_second = section_body(std::vector<float>(16'000, 0.0f));
  std::vector<float> with_infinity(100, 0.1f);
  with_infinity[42] = std::numeric_limits<float>::infinity();
  const auto refused = [](std::string text) { return Result<GraniteReply>(fail(std::move(text))); };
  // The sizes are chosen so that one rule at a time decides. 6 bytes is not a whole number of
  // 4-byte floats, and an empty body is refused too. 3,840,004 bytes is 960,001 whole floats, so
  // its refusal is about length, not about a broken sample. Text of 65,536 bytes passes and one
  // byte more does not.
  const std::vector<TranscribeCase> cases = {
      {"quiet", {}, one_second, text("")},
      {"65,536 bytes of text", {{standin("TEXT"), "<bytes:65536>"}}, one_second, text(std::string(65'536, 'a'))},
      {"6 bytes", {}, std::string(6, '\0'), refused("Invalid Granite audio frame size.")},
      {"no bytes", {}, "", refused("Invalid Granite audio frame size.")},
      {"an infinity", {}, section_body(with_infinity), refused("Granite received non-finite audio samples.")},
      {"truncated", {{standin("TRUNCATED"), "1"}}, one_second, refused("Granite returned an incomplete transcript.")},
      {"status 18", {{standin("RUN_STATUS"), "18"}}, one_second, refused("Granite returned an incomplete transcript.")},
      {"status -7", {{standin("RUN_STATUS"), "-7"}}, one_second,
       refused("Granite transcription failed (native status -7).")},
      {"no text", {{standin("TEXT"), "<null>"}}, one_second, refused("Granite returned a missing string.")},
      {"invalid UTF-8", {{standin("TEXT"), "<invalid-utf8>"}}, one_second, refused("Granite returned invalid UTF-8.")},
      {"65,537 bytes of text", {{standin("TEXT"), "<bytes:65537>"}}, one_second,
       refused("Granite returned too much text.")},
      {"an abort", {{standin("ABORT"), "1"}}, one_second,
       refused("Granite worker stopped without a complete response.")},
      {"a body over the frame limit", {}, std::string(3'840'004, '\0'),
       refused("Granite worker stopped while receiving audio.")},
  };
  for (const TranscribeCase& c : cases) {
    SCOPED_TRACE(c.name);
    GraniteRig rig;
    WorkerProcess worker(rig.command(c.changes));
    ASSERT_EQ(worker.load(rig.models()), ready("CUDA0"));
    EXPECT_EQ(worker.request(GraniteOperation::Transcribe, c.body), c.reply);
    if (c.reply) {
      EXPECT_TRUE(worker.running());
    } else if (c.reply.error().starts_with("Granite worker stopped")) {
      // These refusals describe a worker that went away without a complete answer. How it ended
      // depends on the case, so only the end itself is required, not exit code 1 or a particular
      // last line. Closing the pipes first lets a worker that is still reading finish.
      worker.close_pipes();
      EXPECT_TRUE(worker.wait_exit());
    } else {
      // Here the worker itself wrote the refusal, and after any refusal it must exit rather than
      // wait for another request.
      const auto status = worker.wait_exit();
      ASSERT_TRUE(status);
      EXPECT_EQ(status->code, 1);
      EXPECT_EQ(worker.last_error_line(), "Granite request failed.");
    }
  }
}

// Status 17 is answered `InputTooLong`, and the same worker serves the next section.
// The values are checked in fixed blocks and then one by one: a bad value is found wherever it lies,
// and a reused vector holds exactly the last section.
TEST(GraniteWorkerTest, SectionSamplesAreCheckedInEveryPosition) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::size_t count;
    std::size_t at;
    float value;
    bool accepted;
  };
  // 130 is two blocks of 64 and two single values. Positions 0, 63, 64 and 127 are the edges of
  // those blocks, and 128 and 129 lie in the remainder; a count of 3 has no full block at all. The
  // accepted values are finite extremes that a careless check might reject: the largest float,
  // negative zero and the smallest denormal.
  const Case cases[] = {
      {130, 0, nan, false},   {130, 63, -inf, false}, {130, 64, inf, false},
      {130, 127, nan, false}, {130, 128, inf, false}, {130, 129, -nan, false},
      {3, 2, inf, false},     {130, 70, std::numeric_limits<float>::max(), true},
      {130, 5, -0.0f, true},  {130, 129, std::numeric_limits<float>::denorm_min(), true},
  };
  // Kept across all cases on purpose, so an accepted section has to replace whatever an earlier
  // one left behind.
  std::vector<float> reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " samples, " << c.value << " at " << c.at);
    std::vector<float> samples(c.count, 0.25f);
    samples[c.at] = c.value;
    const auto checked = vx::engines::granite::granite_section_samples(section_body(samples), reused);
    if (!c.accepted) {
      EXPECT_EQ(checked, Result<>(fail("Granite received non-finite audio samples.")));
      continue;
    }
    ASSERT_TRUE(checked) << checked.error();
    ASSERT_EQ(reused.size(), c.count);
    // Bytes are compared because `==` treats -0.0 and 0.0 as equal and would miss a lost sign.
    EXPECT_EQ(std::memcmp(reused.data(), samples.data(), c.count * sizeof(float)), 0);
  }
  // A short section after a long one.
  ASSERT_TRUE(vx::engines::granite::granite_section_samples(section_body({0.5f, -0.5f}), reused));
  // The last case left 130 values in the vector, so it must shrink to two as well as be
  // overwritten.
  EXPECT_EQ(reused, (std::vector<float>{0.5f, -0.5f}));
}

TEST(GraniteWorkerTest, InputTooLongKeepsTheWorker) {
  GraniteRig rig;
  // The limit is exclusive: 2,000 samples are too long, while exactly 1,000 still get a text.
  WorkerProcess worker(rig.command({{standin("TOO_LONG_ABOVE"), "1000"}}));
  ASSERT_EQ(worker.load(rig.models()), ready("CUDA0"));
  EXPECT_EQ(worker.request(GraniteOperation::Transcribe, section_body(std::vector<float>(2'000, 0.5f))),
            GraniteReply{GraniteReply::InputTooLong{}});
  EXPECT_EQ(worker.request(GraniteOperation::Transcribe, section_body(std::vector<float>(1'000, 0.5f))),
            text(std::string(transcribe_standin::kWords[1])));
  EXPECT_TRUE(worker.running());
  // Both runs carrying the one pid shows that no new worker was started in between.
  for (const auto& run : calls_named(rig, "transcribe_run")) EXPECT_EQ(run.at("pid"), worker.pid());
}

// Requests out of place: each is answered or refused as the protocol says, and ends the worker.
TEST(GraniteWorkerTest, RequestsOutOfPlace) {
  const auto refused = [](std::string text) { return Result<GraniteReply>(fail(std::move(text))); };
  {
    SCOPED_TRACE("a second Load");
    GraniteRig rig;
    WorkerProcess worker(rig.command());
    ASSERT_EQ(worker.load(rig.models()), ready("CUDA0"));
    // `load` takes the next sequence number, 2, so the request is in order and only the operation
    // itself is out of place.
    EXPECT_EQ(worker.load(rig.models()), refused("Invalid Granite worker operation."));
    ASSERT_TRUE(worker.wait_exit());
    EXPECT_EQ(worker.last_error_line(), "Granite request failed.");
  }
  {
    SCOPED_TRACE("Transcribe before Load");
    GraniteRig rig;
    WorkerProcess worker(rig.command());
    EXPECT_EQ(worker.request(GraniteOperation::Transcribe, section_body({0.0f})),
              refused("Invalid Granite worker operation."));
  }
  {
    SCOPED_TRACE("an unknown operation");
    GraniteRig rig;
    WorkerProcess worker(rig.command());
    // Operation 3 is sent as a raw number through `exchange`. That bypasses `request` and its
    // counter, so the sequence 1 has to be given by hand both for sending and for matching.
    EXPECT_EQ(protocol::match_granite_outcome(worker.exchange(protocol::granite_request_payload(1, 3, "")), 1),
              refused("Invalid Granite worker operation."));
  }
  {
    SCOPED_TRACE("a repeated sequence");
    GraniteRig rig;
    WorkerProcess worker(rig.command());
    ASSERT_EQ(worker.load(rig.models()), ready("CUDA0"));
    // `load` already used sequence 1, and the raw payload uses it again. The worker does not
    // answer such a request: the parent sees only that it stopped, and the reason is found in
    // standard error, in place of the usual "Granite request failed."
    EXPECT_EQ(worker.exchange(protocol::granite_request_payload(1, 2, section_body({0.0f}))),
              GraniteOutcome(fail("Granite worker stopped without a complete response.")));
    ASSERT_TRUE(worker.wait_exit());
    EXPECT_EQ(worker.last_error_line(), "Invalid Granite request sequence or version.");
  }
}

}  // namespace
}  // namespace vx::test::granite
