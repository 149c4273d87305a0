#pragma once

#include <string_view>

// File and program names that differ from the Windows edition, kept in one place.
namespace vx::platform::names {

// The application executable; a worker is this same file started with a worker flag.
inline constexpr std::string_view kAppExecutable = "voxtane";
inline constexpr std::string_view kAppExecutableTitleCase = "Voxtane";
// The former product's executable, looked for beside the installed one.
inline constexpr std::string_view kFormerAppExecutable = "brindlecourt-next";
inline constexpr std::string_view kCliExecutable = "voxtane-cli";

// Executables end without a suffix here; shared libraries end in ".so".
inline constexpr std::string_view kExecutableSuffix = "";
inline constexpr std::string_view kSharedLibrarySuffix = ".so";
// The platform tag of downloaded native runtimes.
inline constexpr std::string_view kRuntimePlatform = "linux-x64";

// Programs the application starts.
inline constexpr std::string_view kLlamaServer = "llama-server";
inline constexpr std::string_view kFfmpeg = "ffmpeg";
inline constexpr std::string_view kNvidiaSmi = "nvidia-smi";
inline constexpr std::string_view kGsettings = "gsettings";

// llama-server reads its API key from here when "--api-key" is not given; an environment is
// readable by its owner only, a command line by every local user.
inline constexpr std::string_view kLlamaApiKeyVariable = "LLAMA_API_KEY";

// The null device that a child's unconnected standard streams point to.
inline constexpr std::string_view kNullDevice = "/dev/null";
// The platform the snapshot and the hardware profile name.
inline constexpr std::string_view kPlatformName = "linux";
// The platform of the download licence groups that apply here (theirs say "windows", "macos",
// "linux" or "all").
inline constexpr std::string_view kLicensePlatform = "linux";

// Launch at login: the XDG autostart entries of this product and of the former one.
inline constexpr std::string_view kAutostartEntry = "voxtane.desktop";
inline constexpr std::string_view kFormerAutostartEntry = "brindlecourt-next.desktop";

// Runtime folders inside the models folder.
inline constexpr std::string_view kMoonshineRuntimeDir = "moonshine/runtime/linux-x64";
inline constexpr std::string_view kMoonshineRuntimeLibDir = "moonshine/runtime/linux-x64/lib";
inline constexpr std::string_view kLlamaCpuRuntimeDir = "llama.cpp/runtime/linux-x64-cpu";
inline constexpr std::string_view kLlamaCudaRuntimeDir = "llama.cpp/runtime/linux-x64-cuda-13.3";
// The bonsai text model's own llama-server build, serving it on the CPU and the GPU alike.
inline constexpr std::string_view kBonsaiRuntimeDir = "optional/bonsai-prism-runtime";

// Moonshine runtime libraries, in order of preference.
inline constexpr std::string_view kMoonshineLibrary = "libmoonshine.so";
inline constexpr std::string_view kMoonshineVoiceLibrary = "libmoonshine_voice.so";

// The shared CPU speech runtime: the sherpa-onnx C API and the ONNX Runtime it is linked against,
// which the punctuation worker loads as well.
inline constexpr std::string_view kSherpaCApiLibrary = "libsherpa-onnx-c-api.so";
inline constexpr std::string_view kOnnxRuntimeLibrary = "libonnxruntime.so";
// ONNX Runtime as onnxruntime-node ships it (versioned file name).
inline constexpr std::string_view kOnnxRuntimeNodeLibrary = "libonnxruntime.so.1";
inline constexpr std::string_view kOnnxRuntimeProvidersShared = "libonnxruntime_providers_shared.so";
inline constexpr std::string_view kOnnxRuntimeProvidersCuda = "libonnxruntime_providers_cuda.so";

// CUDA 13 and cuDNN 9 libraries of the CUDA speech runtime.
inline constexpr std::string_view kCublas = "libcublas.so.13";
inline constexpr std::string_view kCublasLt = "libcublasLt.so.13";
inline constexpr std::string_view kCudnn = "libcudnn.so.9";
inline constexpr std::string_view kCudnnAdv = "libcudnn_adv.so.9";
inline constexpr std::string_view kCudnnCnn = "libcudnn_cnn.so.9";
inline constexpr std::string_view kCudnnEnginesPrecompiled = "libcudnn_engines_precompiled.so.9";
inline constexpr std::string_view kCudnnEnginesRuntimeCompiled = "libcudnn_engines_runtime_compiled.so.9";
inline constexpr std::string_view kCudnnEnginesTensorIr = "libcudnn_engines_tensor_ir.so.9";
inline constexpr std::string_view kCudnnExt = "libcudnn_ext.so.9";
inline constexpr std::string_view kCudnnGraph = "libcudnn_graph.so.9";
inline constexpr std::string_view kCudnnHeuristic = "libcudnn_heuristic.so.9";
inline constexpr std::string_view kCudnnOps = "libcudnn_ops.so.9";

// The top folders of the sherpa-onnx runtime archives of this platform, whose "lib" folder holds
// the libraries; in the NVIDIA wheels, the folders of their libraries.
inline constexpr std::string_view kCpuSpeechRuntimeArchiveFolder = "sherpa-onnx-v1.13.8-linux-x64-shared-no-tts-lib";
inline constexpr std::string_view kCudaSpeechRuntimeArchiveFolder =
    "sherpa-onnx-v1.13.8-cuda-13.x-cudnn-9.x-onnxruntime1.28.2-linux-x64-cuda";
inline constexpr std::string_view kCublasWheelPrefix = "nvidia/cu13/lib/";
inline constexpr std::string_view kCudnnWheelPrefix = "nvidia/cudnn/lib/";
// What a shared library's file name contains here ("libcudnn.so.9"), letter case as written.
inline constexpr std::string_view kSharedLibraryMarker = ".so";

// Inside the media-support FFmpeg build: the program, and the folder whose files begin with the
// names of the shared libraries it needs.
inline constexpr std::string_view kMediaConverterFolder = "bin";
inline constexpr std::string_view kMediaLibraryFolder = "lib";
inline constexpr std::string_view kAvcodecLibraryPrefix = "libavcodec.so";
inline constexpr std::string_view kAvformatLibraryPrefix = "libavformat.so";
inline constexpr std::string_view kAvutilLibraryPrefix = "libavutil.so";

// The platform tag of the embedded identity list.
inline constexpr std::string_view kIdentityPlatform = "linux-x86_64";
// The platform whose package the release feed lists for this build.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

}  // namespace vx::platform::names
