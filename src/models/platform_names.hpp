#pragma once

#include <string_view>

// The Linux names of everything the models folder holds that is named after its platform:
// shared libraries end in ".so", programs have no suffix, runtime folders are "linux-x64-…".
// Kept in one place so that no other module spells a platform-specific name.
namespace vx::models::names {

// Runtime folders inside the models folder.
inline constexpr std::string_view kMoonshineRuntimeDir = "moonshine/runtime/linux-x64";
inline constexpr std::string_view kMoonshineRuntimeLibDir = "moonshine/runtime/linux-x64/lib";
inline constexpr std::string_view kLlamaCpuRuntimeDir = "llama.cpp/runtime/linux-x64-cpu";
inline constexpr std::string_view kLlamaCudaRuntimeDir = "llama.cpp/runtime/linux-x64-cuda-13.3";

// Programs.
inline constexpr std::string_view kLlamaServer = "llama-server";

// Moonshine runtime libraries, in order of preference.
inline constexpr std::string_view kMoonshineLibrary = "libmoonshine.so";
inline constexpr std::string_view kMoonshineVoiceLibrary = "libmoonshine_voice.so";

// The shared CPU speech runtime: the sherpa-onnx C API and the ONNX Runtime it is linked against.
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

// The platform tag of the embedded identity list.
inline constexpr std::string_view kIdentityPlatform = "linux-x86_64";

}  // namespace vx::models::names
