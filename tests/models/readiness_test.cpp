/*
 * Checks how ModelReadiness judges model folders on disk against pinned sizes and SHA-256 digests.
 * A Fixture sets up a temporary models folder, small pin tables and one ModelVerifier; a test then
 * writes files and asks for a state. A foreground question gets its final answer in the same call,
 * while a background one may answer Checking and queue the hashing, so the test calls wait_idle
 * and asks again. The later tests use the built-in pin tables instead, two of them with the real
 * runtime files from third_party.
 */
#include "models/readiness.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/names.hpp"
#include "models/digest.hpp"
#include "support/temp_dir.hpp"

#ifndef VX_THIRD_PARTY_DIR
#error "the build passes VX_THIRD_PARTY_DIR"
#endif

namespace vx::models {

namespace names = platform::names;
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text_file;
using V = VerifyOutcome;

// Upper bound for wait_idle, so that a verifier that does not settle fails the test instead of
// hanging it.
constexpr auto kDeadline = std::chrono::seconds(60);

using test_support::sha256_of;

// Flips one byte in place: same size, other digest.
void damage(const fs::path& file) {
  std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
  char c = 0;
  io.seekg(0);
  io.get(c);
  // A stream opened for both reading and writing needs a seek between the two. This one also moves
  // back to offset 0, since get has advanced past the byte that is to be replaced.
  io.seekp(0);
  // XOR with a nonzero value cannot give the same byte back: 'c' (0x63) becomes '6' (0x36). The
  // size stays equal, so only hashing can reveal the change.
  io.put(static_cast<char>(c ^ 0x55));
  // An empty file fails here as well, because get finds no byte and leaves the stream in a failed
  // state.
  ASSERT_TRUE(io.good()) << file;
}

// Derives size and digest from the same text that put() writes without a tag, so the two must
// change together. For "model.gguf" the content is "content of model.gguf", which is 21 bytes.
PinnedFile pin_of(std::string name) {
  const std::string content = "content of " + name;
  return PinnedFile{name, content.size(), sha256_of(content)};
}

// A models folder with tables of its own: every pinned file has the content "content of {name}".
class Fixture {
 public:
  // The members, readiness among them, are built before this body runs, so readiness is handed pin
  // tables that are still empty. The Ready expectations hold only because it sees what is filled
  // in here afterwards.
  Fixture() {
    fs::create_directories(models);
    pins.metal_whisper_ids = {"whisper-metal"};
    // Tests reach these rows by position: index 0 is the CPU row and index 1 the Metal row. Both
    // pin a "model.gguf" with equal content, but each model has its own folder.
    pins.llama_speech = {{{"qwen-cpu", {pin_of("model.gguf"), pin_of("mmproj.gguf")}}, LlamaVariant::Cpu},
                         {{"qwen-metal", {pin_of("model.gguf")}}, LlamaVariant::Metal}};
    pins.cuda_speech = {{"cuda-x", {pin_of("model.onnx")}}};
    // "whisper-unlisted" has an empty file list and false as its last field. An empty list must
    // not count as a list that is fully present, and one of the family cases checks that.
    pins.cpu_whisper = {{"whisper-x", {pin_of("encoder.onnx"), pin_of("tokens.txt")}}, {"whisper-unlisted", {}, false}};
    pins.cpu_sherpa = {{"parakeet-x", {pin_of("encoder.onnx"), pin_of("tokenizer/vocab.json")}}};
    pins.cpu_speech_runtime = {pin_of("libonnxruntime.so"), pin_of("libsherpa-onnx-c-api.so"),
                               pin_of("silero_vad.onnx")};
    // Depends on libonnxruntime.so being first in the list above. The punctuation tests rely on
    // this pin being judged apart from the rest of the runtime.
    pins.onnx_runtime = pins.cpu_speech_runtime[0];
    pins.cuda_speech_runtime = {pin_of("libcuda-runtime.so")};
    // Has the name and content of the CPU runtime's detector but is kept out of
    // cuda_speech_runtime, so a test has to put it into the GPU folder separately.
    pins.cuda_voice_detector = pin_of("silero_vad.onnx");
    pins.diarization = {pin_of("model.int8.onnx"), pin_of("constants.npz")};
    pins.moonshine_tiny = moonshine_set("tiny");
    pins.punctuation = {{"voxtane-punct-v1", {pin_of("model.int8.onnx"), pin_of("punct-config.json")}, ""}};
    // An arbitrary, recognisable size that the download tests expect to get back unchanged.
    pins.cpu_runtime_download_bytes = 1234;

    std::string group_files;
    for (const PinnedFile& f : moonshine_set("small")) {
      // The separator is chosen before the text is appended, so the first entry gets no comma and
      // the later ones do. Doubled braces are fmt's escape for a literal brace. Both optionals can
      // be dereferenced because moonshine_set fills them in for each file.
      group_files += fmt::format(R"({}{{"name": "{}", "bytes": {}, "sha256": "{}"}})", group_files.empty() ? "" : ",",
                                 f.name, *f.bytes, *f.sha256);
    }
    // Only "moonshine-small" gets a group, which is what makes "moonshine-medium" a known family
    // without a file list in these tests.
    identity_text = fmt::format(
        R"({{"schemaVersion": 1, "platform": "linux-x86_64", "groups": [{{"id": "moonshine-small", "directory": "m", "files": [{}]}}]}})",
        group_files);
    // value() throws if the text does not parse, so a broken template stops the test here and not
    // later as a puzzling Missing.
    identities.emplace(BundledIdentities::parse(identity_text).value());
    // This pointer leads into the fixture's own member. A copied or moved Fixture would still
    // point at the old one, so it has to be built in place.
    pins.identities = &*identities;
  }

  // A Moonshine file set whose contents differ per model ("content of encoder.ort" plus a tag).
  static std::vector<PinnedFile> moonshine_set(std::string_view tag) {
    std::vector<PinnedFile> out;
    for (std::string_view n : {"adapter.ort", "cross_kv.ort", "decoder_kv.ort", "encoder.ort", "frontend.ort",
                               "streaming_config.json", "tokenizer.bin"}) {
      // The tag changes the digest and sometimes the size too. "content of encoder.ort small" and
      // "content of encoder.ort other" are both 28 bytes, so those two sets differ by digest
      // alone.
      const std::string content = fmt::format("content of {} {}", n, tag);
      out.push_back({std::string(n), content.size(), sha256_of(content)});
    }
    return out;
  }

  // Without a tag the content matches pin_of; with one it matches moonshine_set for that tag. A
  // tag other than the one used for the pins gives a file that is present but fails verification.
  void put(const fs::path& folder, const PinnedFile& f, std::string_view tag = "") {
    // Creates the parent of the file and not just the folder, because a pinned name may contain a
    // sub-folder, as "tokenizer/vocab.json" does.
    fs::create_directories((folder / f.name).parent_path());
    write_text_file(folder / f.name, tag.empty() ? "content of " + f.name : fmt::format("content of {} {}", f.name, tag));
  }
  void put_all(const fs::path& folder, const std::vector<PinnedFile>& files, std::string_view tag = "") {
    for (const auto& f : files) put(folder, f, tag);
  }

  void install_runtime() { put_all(sherpa_runtime_dir(models), pins.cpu_speech_runtime); }
  // The server is a stub script with no entry in the fixture's pin tables. The complete llama case
  // is still Ready, so it is the file's presence that counts there.
  void install_llama_server(LlamaVariant v) {
    fs::create_directories(llama_server_path(v, models).parent_path());
    write_text_file(llama_server_path(v, models), "#!/bin/sh\n");
  }
  void install_moonshine_runtime() {
    const fs::path lib = models / names::kMoonshineRuntimeLibDir / names::kMoonshineLibrary;
    fs::create_directories(lib.parent_path());
    write_text_file(lib, "elf");
  }
  fs::path optional(std::string_view id) const { return optional_model_dir(models, id); }

  V state(std::string_view id, bool foreground) { return readiness.model_files_state(models, id, foreground); }

  // The declaration order matters: models is derived from tmp, and readiness takes pins and
  // verifier. Destruction runs the other way, so the temporary folder outlives the verifier that
  // may be reading from it.
  TempDir tmp;
  fs::path models = tmp / "models";
  PinTables pins;
  std::string identity_text;
  std::optional<BundledIdentities> identities;
  ModelVerifier verifier;
  ModelReadiness readiness{pins, verifier};
};

// Runs each case in a fixture of its own and asks once for the state. Many cases come in pairs
// that differ in a single part, so that the expected Missing can be blamed on that part.
TEST(ModelsReadiness, Families) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::string id;
    bool foreground;
    V want;
  };
  const std::vector<Case> cases = {
      {"metal whisper", [](Fixture&) {}, "whisper-metal", true, V::Missing},
      {"llama metal row", [](Fixture& f) { f.put_all(f.optional("qwen-metal"), f.pins.llama_speech[1].model.files); },
       "qwen-metal", true, V::Missing},
      {"llama without its server",
       [](Fixture& f) {
         // Runtime and model files are both correct here, which leaves the absent server as the
         // only reason for Missing.
         f.install_runtime();
         f.put_all(f.optional("qwen-cpu"), f.pins.llama_speech[0].model.files);
       },
       "qwen-cpu", true, V::Missing},
      {"llama with server, runtime not yet verified",
       [](Fixture& f) {
         f.install_runtime();
         f.install_llama_server(LlamaVariant::Cpu);
         f.put_all(f.optional("qwen-cpu"), f.pins.llama_speech[0].model.files);
         // Verifies the model files one at a time through one-element spans, in the foreground,
         // and leaves the runtime unhashed. The background question that follows must then answer
         // Checking because of the runtime alone.
         for (const auto& p : f.pins.llama_speech[0].model.files) {
           ASSERT_EQ(f.readiness.verify_file_list(std::span<const PinnedFile>(&p, 1), f.optional("qwen-cpu"), f.models,
                                                  true),
                     V::Ready);
         }
       },
       "qwen-cpu", false, V::Checking},
      {"llama complete",
       [](Fixture& f) {
         f.install_runtime();
         f.install_llama_server(LlamaVariant::Cpu);
         f.put_all(f.optional("qwen-cpu"), f.pins.llama_speech[0].model.files);
       },
       "qwen-cpu", true, V::Ready},
      {"whisper: wrong size and awaiting background",
       [](Fixture& f) {
         f.install_runtime();
         f.put(f.optional("whisper-x"), f.pins.cpu_whisper[0].files[0]);
         // "short" is 5 bytes where the pin says 21, so this file can be rejected by size. The
         // answer is still Checking, because the runtime and the encoder are waiting to be hashed
         // and that outranks the known failure.
         write_text_file(f.optional("whisper-x") / "tokens.txt", "short");
       },
       "whisper-x", false, V::Checking},
      {"whisper complete",
       [](Fixture& f) {
         f.install_runtime();
         f.put_all(f.optional("whisper-x"), f.pins.cpu_whisper[0].files);
       },
       "whisper-x", true, V::Ready},
      {"whisper with a damaged runtime",
       [](Fixture& f) {
         f.install_runtime();
         // The runtime has to be installed first, since damage edits an existing file. The size
         // still fits, so Missing shows that the foreground question hashed the library.
         damage(sherpa_runtime_dir(f.models) / "libsherpa-onnx-c-api.so");
         f.put_all(f.optional("whisper-x"), f.pins.cpu_whisper[0].files);
       },
       "whisper-x", true, V::Missing},
      {"a row whose file list is not recorded", [](Fixture& f) { f.install_runtime(); }, "whisper-unlisted", true,
       V::Missing},
      {"sherpa model with a sub-folder",
       [](Fixture& f) {
         f.install_runtime();
         f.put_all(f.optional("parakeet-x"), f.pins.cpu_sherpa[0].files);
       },
       "parakeet-x", true, V::Ready},
      {"cuda model",
       [](Fixture& f) {
         f.put_all(gpu_runtime_dir(f.models), f.pins.cuda_speech_runtime);
         // The detector is not part of cuda_speech_runtime, so put_all above does not write it.
         // The next case leaves out just this line and expects Missing.
         f.put(gpu_runtime_dir(f.models), f.pins.cuda_voice_detector);
         f.put_all(f.optional("cuda-x"), f.pins.cuda_speech[0].files);
       },
       "cuda-x", true, V::Ready},
      {"cuda model without its voice detector",
       [](Fixture& f) {
         f.put_all(gpu_runtime_dir(f.models), f.pins.cuda_speech_runtime);
         f.put_all(f.optional("cuda-x"), f.pins.cuda_speech[0].files);
       },
       "cuda-x", true, V::Missing},
      {"unknown id", [](Fixture& f) { f.install_runtime(); }, "no-such-model", true, V::Missing},
      {"granite is not answered here", [](Fixture&) {}, "granite-speech-4.1-2b-nar-q8", true, V::Missing},
      {"a text model is not answered here", [](Fixture&) {}, "lfm2.5-1.2b", true, V::Missing},
      {"moonshine small pre-provisioned",
       [](Fixture& f) {
         f.install_moonshine_runtime();
         // These files have the pinned sizes but the digests of another tag. Ready shows that
         // files in the default folder are accepted without comparing digests.
         f.put_all(f.models / kMoonshineSmallDir.default_path, Fixture::moonshine_set("other"), "other");
       },
       "moonshine-small", true, V::Ready},
      {"moonshine small with an empty adapter and no copy",
       [](Fixture& f) {
         f.install_moonshine_runtime();
         f.put_all(f.models / kMoonshineSmallDir.default_path, Fixture::moonshine_set("x"), "x");
         // Overwrites one of the complete set with zero bytes. An empty file does not count as
         // present, and there is no copy under optional to fall back on.
         write_text_file(f.models / kMoonshineSmallDir.default_path / "adapter.ort", "");
       },
       "moonshine-small", true, V::Missing},
      {"moonshine small: incomplete bundle, verified copy",
       [](Fixture& f) {
         f.install_moonshine_runtime();
         fs::create_directories(f.models / kMoonshineSmallDir.default_path);
         // A lone encoder.ort makes the default folder exist without being complete, so the answer
         // has to come from the copy in the optional folder.
         write_text_file(f.models / kMoonshineSmallDir.default_path / "encoder.ort", "x");
         f.put_all(f.optional("moonshine-small"), Fixture::moonshine_set("small"), "small");
       },
       "moonshine-small", true, V::Ready},
      {"moonshine small: incomplete bundle, damaged copy",
       [](Fixture& f) {
         f.install_moonshine_runtime();
         f.put_all(f.optional("moonshine-small"), Fixture::moonshine_set("small"), "small");
         // Unlike the default folder, the optional copy is hashed: one flipped byte at equal size
         // is enough to turn Ready into Missing.
         damage(f.optional("moonshine-small") / "encoder.ort");
       },
       "moonshine-small", true, V::Missing},
      {"moonshine medium has no pinned group in these tables",
       [](Fixture& f) {
         f.install_moonshine_runtime();
         // The files themselves are intact, but the identities hold no group for this id, and a
         // copy with nothing to be compared with is not accepted.
         f.put_all(f.optional("moonshine-medium"), Fixture::moonshine_set("small"), "small");
       },
       "moonshine-medium", true, V::Missing},
      {"tiny copy verified, runtime absent",
       [](Fixture& f) { f.put_all(f.optional("moonshine-tiny-streaming"), f.pins.moonshine_tiny, "tiny"); },
       "moonshine-tiny-streaming", true, V::Missing},
      {"tiny copy verified with runtime",
       [](Fixture& f) {
         f.install_moonshine_runtime();
         f.put_all(f.optional("moonshine-tiny-streaming"), f.pins.moonshine_tiny, "tiny");
       },
       "moonshine-tiny-streaming", true, V::Ready},
      {"tiny copy behind a link leading outside",
       [](Fixture& f) {
         f.install_moonshine_runtime();
         // The contents match the pins exactly, so only the location can be the reason for
         // Missing. The target lies beside the models folder, not inside it.
         f.put_all(f.tmp / "outside", f.pins.moonshine_tiny, "tiny");
         // Creating a link does not create its parent folder, so "optional" has to exist first.
         fs::create_directories(f.models / "optional");
         fs::create_directory_symlink(f.tmp / "outside", f.optional("moonshine-tiny-streaming"));
       },
       "moonshine-tiny-streaming", true, V::Missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    EXPECT_EQ(f.state(c.id, c.foreground), c.want);
    // Background cases leave hashing queued. Waiting here keeps that work from running on while
    // the fixture and its files are being torn down.
    ASSERT_TRUE(f.verifier.wait_idle(kDeadline));
  }
}

// Follows one model through repeated background questions: the first queues whatever still needs
// hashing, and once the queue is idle the same question gives a final answer without reading the
// files again.
TEST(ModelsReadiness, BackgroundQueuesEveryPartThenAnswersFromReceipts) {
  Fixture f;
  f.install_runtime();
  f.put(f.optional("whisper-x"), f.pins.cpu_whisper[0].files[0]);
  write_text_file(f.optional("whisper-x") / "tokens.txt", "short");
  EXPECT_EQ(f.state("whisper-x", false), V::Checking);
  ASSERT_TRUE(f.verifier.wait_idle(kDeadline));
  EXPECT_EQ(f.state("whisper-x", false), V::Missing);  // verified runtime and encoder, wrong-sized tokens
  // Replaces the short file with the pinned content. Its size now fits but its digest is unknown,
  // so the state goes from Missing back to Checking.
  f.put(f.optional("whisper-x"), f.pins.cpu_whisper[0].files[1]);
  EXPECT_EQ(f.state("whisper-x", false), V::Checking);
  ASSERT_TRUE(f.verifier.wait_idle(kDeadline));
  // Taken after all parts have been verified. The two questions that follow, background and
  // foreground, must leave this counter where it is.
  const std::uint64_t hashed = f.verifier.bytes_hashed();
  EXPECT_EQ(f.state("whisper-x", false), V::Ready);
  EXPECT_EQ(f.state("whisper-x", true), V::Ready);
  EXPECT_EQ(f.verifier.bytes_hashed(), hashed);
}

TEST(ModelsReadiness, PreProvisionedMoonshineIsNotHashed) {
  Fixture f;
  f.install_moonshine_runtime();
  f.put_all(f.models / kMoonshineSmallDir.default_path, Fixture::moonshine_set("small"), "small");
  EXPECT_EQ(f.state("moonshine-small", true), V::Ready);
  // The verifier belongs to this fixture alone, so zero means that answering Ready hashed nothing
  // at all.
  EXPECT_EQ(f.verifier.bytes_hashed(), 0u);
  EXPECT_EQ(f.readiness.moonshine_model_dir(f.models, "moonshine-small", true),
            f.models / kMoonshineSmallDir.default_path);

  // A folder named in "paths.json" is used the same way.
  f.put_all(f.tmp / "chosen", Fixture::moonshine_set("small"), "small");
  // The default folder is still complete at this point, so the next check also shows that the
  // configured folder takes precedence over it.
  write_text_file(f.models / "paths.json", fmt::format(R"({{"moonshine_small_dir": "{}"}})", (f.tmp / "chosen").string()));
  EXPECT_EQ(f.readiness.moonshine_model_dir(f.models, "moonshine-small", true), f.tmp / "chosen");
  // An id outside the Moonshine family gets its plain optional folder, although nothing has been
  // created there.
  EXPECT_EQ(f.readiness.moonshine_model_dir(f.models, "whisper-x", true), f.optional("whisper-x"));
}

// The lists come from two places: the tiny model's from the pin tables, the small one's from the
// parsed identities. Vectors are compared, so the order of the files counts too. An id without a
// list gives an empty optional, not an empty list.
TEST(ModelsReadiness, MoonshineFileLists) {
  Fixture f;
  EXPECT_EQ(f.readiness.moonshine_file_list("moonshine-tiny-streaming"), f.pins.moonshine_tiny);
  EXPECT_EQ(f.readiness.moonshine_file_list("moonshine-small"), Fixture::moonshine_set("small"));
  EXPECT_FALSE(f.readiness.moonshine_file_list("moonshine-medium").has_value());
  EXPECT_FALSE(f.readiness.moonshine_file_list("whisper-x").has_value());
  const ModelReadiness builtin(builtin_pins(), f.verifier);
  EXPECT_EQ(builtin.moonshine_file_list("moonshine-runtime")->size(), 2u);
  EXPECT_EQ(builtin.moonshine_file_list("moonshine-medium")->size(), 8u);
}

TEST(ModelsReadiness, SpeakerLabels) {
  Fixture f;
  f.put_all(diarization_model_dir(f.models), f.pins.diarization);
  // The diarization files are complete, so Missing comes from the runtime, which this model needs
  // as well.
  EXPECT_EQ(f.readiness.diarization_model_state(f.models, true), V::Missing);  // no CPU speech runtime
  f.install_runtime();
  EXPECT_EQ(f.readiness.diarization_model_state(f.models, true), V::Ready);

}

// Shows when the runtime counts as a download: it costs the full pinned amount until the library
// has been verified, and nothing from then on.
TEST(ModelsReadiness, PunctuationRuntimeDownloadBytes) {
  {
    Fixture f;
    EXPECT_EQ(f.readiness.punctuation_runtime_download_bytes(f.models, true), 1234u);  // runtime absent
    f.install_runtime();
    // The files are in place, but a background question does not wait for hashing, so the full
    // size is reported while the check is queued.
    EXPECT_EQ(f.readiness.punctuation_runtime_download_bytes(f.models, false), 1234u);  // not yet verified
    ASSERT_TRUE(f.verifier.wait_idle(kDeadline));
    EXPECT_EQ(f.readiness.punctuation_runtime_download_bytes(f.models, false), 0u);
  }
  {
    Fixture f;
    f.install_runtime();
    // Damages a runtime file other than libonnxruntime.so. The runtime as a whole would now fail,
    // yet the download size depends on that one library.
    damage(sherpa_runtime_dir(f.models) / "silero_vad.onnx");
    // The library the punctuation model loads is intact: nothing to download for it.
    EXPECT_EQ(f.readiness.punctuation_runtime_download_bytes(f.models, true), 0u);
  }
}

// Uses the free functions, which work with the built-in tables, on an empty folder. The sentences
// describe gaps in the recorded pins, not files that are absent from the disk.
TEST(ModelsReadiness, UnrecordedPinsAreNotReadyAndSayWhy) {
  TempDir tmp;
  const fs::path models = tmp.path();
  EXPECT_EQ(model_files_state(models, "qwen3-asr-1.7b", true), V::Missing);
  const auto why = unverifiable_files(models, "qwen3-asr-1.7b");
  EXPECT_NE(std::find(why.begin(), why.end(), "This build does not record the files of qwen3-asr-1.7b, so it cannot be verified."),
            why.end());

  const auto cuda = unverifiable_files(models, "whisper-tiny-fp32-cuda");
  EXPECT_NE(std::find(cuda.begin(), cuda.end(),
                      fmt::format("This build records no SHA-256 digest for optional/gpu-runtime-cuda13/{}, so it "
                                  "cannot be verified.",
                                  names::kCudnn)),
            cuda.end());
  // The CPU speech runtime is pinned in full: a CPU model's reasons are about the model alone.
  for (const auto& sentence : unverifiable_files(models, "whisper-tiny")) {
    EXPECT_EQ(sentence.find("sherpa-runtime"), std::string::npos) << sentence;
  }
  // Its pin table rows record every file: nothing stands in the way but the disk.
  EXPECT_EQ(unverifiable_files(models, "whisper-tiny").size(), 0u);
  // These counts follow the built-in tables, so they have to be adjusted when pins for these
  // models are recorded or dropped.
  EXPECT_EQ(unverifiable_files(models, "voxtane-punct-v2").size(), 3u);
  EXPECT_EQ(unverifiable_files(models, "nemotron-3-diarization").size(), 4u);
}

// The real runtime files that scripts/install-deps.sh puts into third_party/.
fs::path third_party_file(const NpmRuntimeFile& f) {
  return fs::path(VX_THIRD_PARTY_DIR) / f.package_dir / f.path_in_package;
}

void require_third_party() {
  for (const NpmRuntimeFile& f : npm_runtime_files()) {
    ASSERT_TRUE(fs::is_regular_file(third_party_file(f)))
        << third_party_file(f) << " is missing: run scripts/install-deps.sh (make test runs it first)";
  }
}

TEST(ModelsNpmRuntime, PinsMatchTheInstalledPackages) {
  require_third_party();
  for (const NpmRuntimeFile& f : npm_runtime_files()) {
    SCOPED_TRACE(f.pin.name);
    // Must hold before the next two checks, which dereference both the size and the digest.
    ASSERT_TRUE(f.pin.pinned());
    EXPECT_EQ(fs::file_size(third_party_file(f)), *f.pin.bytes);
    EXPECT_EQ(hash_model_file(third_party_file(f), *f.pin.bytes, true), *f.pin.sha256);
  }
}

TEST(ModelsNpmRuntime, SherpaRuntimeIsReadyFromTheRealFiles) {
  require_third_party();
  TempDir tmp;
  const fs::path models = tmp / "models";
  const fs::path runtime = sherpa_runtime_dir(models);
  fs::create_directories(runtime);
  // The runtime's voice detector is a release file the npm packages do not carry; the packaged
  // Silero weights stand in for it here.
  PinTables pins = builtin_pins();
  // Guards the write to index 2 below, which takes the detector to be the third entry.
  ASSERT_EQ(pins.cpu_speech_runtime.size(), 3u);
  for (const NpmRuntimeFile& f : npm_runtime_files()) {
    if (f.pin.name == "silero_vad.onnx") pins.cpu_speech_runtime[2] = f.pin;
  }
  const auto& table = pins.cpu_speech_runtime;
  for (const NpmRuntimeFile& f : npm_runtime_files()) {
    // Compares whole pins and not just names, so a packaged file is copied only if its recorded
    // size and digest are the ones the table asks for.
    if (std::find(table.begin(), table.end(), f.pin) != table.end()) {
      fs::copy_file(third_party_file(f), runtime / f.pin.name);
    }
  }
  // Confirms that the loop really copied both libraries. If the two tables disagreed on a pin, the
  // copy would have been skipped without a message.
  ASSERT_TRUE(fs::exists(runtime / names::kSherpaCApiLibrary));
  ASSERT_TRUE(fs::exists(runtime / names::kOnnxRuntimeLibrary));

  ModelVerifier verifier;
  const ModelReadiness readiness(pins, verifier);
  EXPECT_EQ(readiness.sherpa_runtime_state(models, false), V::Checking);
  ASSERT_TRUE(verifier.wait_idle(kDeadline));
  EXPECT_EQ(readiness.sherpa_runtime_state(models, false), V::Ready);
  EXPECT_EQ(readiness.onnx_runtime_verified(models, true), V::Ready);
  EXPECT_EQ(readiness.punctuation_runtime_download_bytes(models, true), 0u);
  // Only the runtime is there: a CPU model still lacks its own files.
  EXPECT_EQ(readiness.model_files_state(models, "whisper-tiny", true), V::Missing);

  // After a restart the receipts answer without hashing 34 MB again.
  {
    // A new verifier on the same folder stands for a restart: it has nothing in memory and can
    // only use what the first one left on disk.
    ModelVerifier restarted;
    const ModelReadiness again(pins, restarted);
    EXPECT_EQ(again.sherpa_runtime_state(models, true), V::Ready);
    EXPECT_EQ(restarted.bytes_hashed(), 0u);
  }

  // The size stays the same and receipts from the earlier run exist. A new verifier must still
  // notice that the file changed after its receipt was written.
  damage(runtime / names::kSherpaCApiLibrary);
  ModelVerifier fresh;
  EXPECT_EQ(ModelReadiness(pins, fresh).sherpa_runtime_state(models, true), V::Missing);
}

}  // namespace
}  // namespace vx::models
