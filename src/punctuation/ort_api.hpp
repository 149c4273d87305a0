/*
 * Describes the binary interface through which ONNX Runtime is called after its library has been
 * opened at run time. The symbol named by kGetApiBaseSymbol yields an ApiBase, whose GetApi
 * returns the function table for the requested version. Through that table a caller creates an
 * environment, session options and a session, inspects inputs and outputs, wraps buffers as tensor
 * values and calls Run. Fallible calls return a Status pointer that is null on success; a non-null
 * one belongs to the caller and goes to ReleaseStatus. Objects created through the table are given
 * back through their matching Release entry.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// The parts of the ONNX Runtime C API that the punctuation worker calls, declared here from the
// published interface (the library is loaded at run time, never linked). The function table is
// positional: every entry up to the last one called is declared in its place, in the order of the
// API's first version, which later versions only extend. Entries the worker never calls are kept
// as untyped slots under their own names so the positions can be checked by eye and by the
// asserts at the end; a test calls through the typed slots against the real library.
namespace vx::punctuation::ort {

// The table version the declarations were written for and are requested as.
inline constexpr std::uint32_t kApiVersion = 28;

// Left incomplete on purpose: the library owns the layouts and callers hold only pointers.
// Separate types let the compiler reject one kind of handle passed in place of another.
struct Status;
struct Env;
struct Session;
struct SessionOptions;
struct TypeInfo;
struct TensorTypeAndShapeInfo;
struct Allocator;
struct MemoryInfo;
struct Value;
struct RunOptions;

enum class LoggingLevel : int { Verbose = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };
// Lists only the first codes. The library can return others, and an enum with a fixed int type can
// hold them, so a switch over it needs a default branch.
enum class ErrorCode : int { Ok = 0, Fail = 1, InvalidArgument = 2, NoSuchFile = 3 };
enum class OnnxType : int { Unknown = 0, Tensor = 1, Sequence = 2, Map = 3, Opaque = 4, SparseTensor = 5, Optional = 6 };
// Element types beyond these exist in the library too, so a value read from a model may match no
// enumerator here.
enum class ElementType : int { Undefined = 0, Float = 1, Uint8 = 2, Int8 = 3, Uint16 = 4, Int16 = 5, Int32 = 6, Int64 = 7 };
enum class AllocatorType : int { Invalid = -1, Device = 0, Arena = 1 };
enum class MemType : int { CpuInput = -2, CpuOutput = -1, Default = 0 };

using LoggingFunction = void (*)(void* param, LoggingLevel severity, const char* category, const char* log_id,
                                 const char* code_location, const char* message);
using Unused = void (*)();

// Each member must stay one pointer wide and in its place: adding, removing or moving one makes
// later calls jump to the wrong function. To call an entry that is still Unused, replace its type
// with the real signature and leave its position alone.
struct Api {
  // 0
  Status* (*CreateStatus)(ErrorCode code, const char* message);
  ErrorCode (*GetErrorCode)(const Status* status);
  // The text belongs to the status, so copy it before calling ReleaseStatus.
  const char* (*GetErrorMessage)(const Status* status);
  Status* (*CreateEnv)(LoggingLevel level, const char* log_id, Env** out);
  // The logger and its param must stay valid as long as the environment can log.
  Status* (*CreateEnvWithCustomLogger)(LoggingFunction logger, void* param, LoggingLevel level, const char* log_id,
                                       Env** out);
  Unused EnableTelemetryEvents;
  Unused DisableTelemetryEvents;
  Status* (*CreateSession)(const Env* env, const char* model_path, const SessionOptions* options, Session** out);
  Unused CreateSessionFromArray;
  // Names and values are matched by index. An output slot that is null on entry is filled with a
  // value the runtime allocates, which the caller then releases with ReleaseValue.
  Status* (*Run)(Session* session, const RunOptions* run_options, const char* const* input_names,
                 const Value* const* inputs, std::size_t input_count, const char* const* output_names,
                 std::size_t output_count, Value** outputs);
  // 10
  Status* (*CreateSessionOptions)(SessionOptions** out);
  Unused SetOptimizedModelFilePath;
  Unused CloneSessionOptions;
  Unused SetSessionExecutionMode;
  Unused EnableProfiling;
  Unused DisableProfiling;
  Unused EnableMemPattern;
  Unused DisableMemPattern;
  Unused EnableCpuMemArena;
  Status* (*DisableCpuMemArena)(SessionOptions* options);
  // 20
  Unused SetSessionLogId;
  Unused SetSessionLogVerbosityLevel;
  Unused SetSessionLogSeverityLevel;
  Unused SetSessionGraphOptimizationLevel;
  // Sets the threads used inside one operator; 0 leaves the number to the runtime.
  Status* (*SetIntraOpNumThreads)(SessionOptions* options, int threads);
  // Sets the threads used to run separate operators side by side, which matters only in parallel
  // execution mode.
  Status* (*SetInterOpNumThreads)(SessionOptions* options, int threads);
  Unused CreateCustomOpDomain;
  Unused CustomOpDomain_Add;
  Unused AddCustomOpDomain;
  Unused RegisterCustomOpsLibrary;
  // 30
  Status* (*SessionGetInputCount)(const Session* session, std::size_t* out);
  Status* (*SessionGetOutputCount)(const Session* session, std::size_t* out);
  Unused SessionGetOverridableInitializerCount;
  // The caller owns the returned TypeInfo and frees it with ReleaseTypeInfo.
  Status* (*SessionGetInputTypeInfo)(const Session* session, std::size_t index, TypeInfo** out);
  Status* (*SessionGetOutputTypeInfo)(const Session* session, std::size_t index, TypeInfo** out);
  Unused SessionGetOverridableInitializerTypeInfo;
  // The name is allocated with the given allocator and must go back through AllocatorFree with
  // that same allocator.
  Status* (*SessionGetInputName)(const Session* session, std::size_t index, Allocator* allocator, char** out);
  Status* (*SessionGetOutputName)(const Session* session, std::size_t index, Allocator* allocator, char** out);
  Unused SessionGetOverridableInitializerName;
  Unused CreateRunOptions;
  // 40
  Unused RunOptionsSetRunLogVerbosityLevel;
  Unused RunOptionsSetRunLogSeverityLevel;
  Unused RunOptionsSetRunTag;
  Unused RunOptionsGetRunLogVerbosityLevel;
  Unused RunOptionsGetRunLogSeverityLevel;
  Unused RunOptionsGetRunTag;
  Unused RunOptionsSetTerminate;
  Unused RunOptionsUnsetTerminate;
  Unused CreateTensorAsOrtValue;
  // Wraps the caller's buffer without copying, so the buffer must outlive the value. The size is
  // in bytes, not elements: an Int64 tensor of shape 1 x 128 needs 1,024.
  Status* (*CreateTensorWithDataAsOrtValue)(const MemoryInfo* info, void* data, std::size_t data_bytes,
                                            const std::int64_t* shape, std::size_t shape_length, ElementType type,
                                            Value** out);
  // 50
  Unused IsTensor;
  // The pointer leads into the value's own storage and is invalid once the value is released.
  Status* (*GetTensorMutableData)(Value* value, void** out);
  Unused FillStringTensor;
  Unused GetStringTensorDataLength;
  Unused GetStringTensorContent;
  // The result is a view into the TypeInfo: it must not be released itself and ends with its
  // parent. It is null when the type is not a tensor.
  Status* (*CastTypeInfoToTensorInfo)(const TypeInfo* info, const TensorTypeAndShapeInfo** out);
  Status* (*GetOnnxTypeFromTypeInfo)(const TypeInfo* info, OnnxType* out);
  Unused CreateTensorTypeAndShapeInfo;
  Unused SetTensorElementType;
  Unused SetDimensions;
  // 60
  Status* (*GetTensorElementType)(const TensorTypeAndShapeInfo* info, ElementType* out);
  Status* (*GetDimensionsCount)(const TensorTypeAndShapeInfo* info, std::size_t* out);
  // The length is the number of entries in dims, normally taken from GetDimensionsCount first. A
  // dimension the model leaves open is reported as -1.
  Status* (*GetDimensions)(const TensorTypeAndShapeInfo* info, std::int64_t* dims, std::size_t length);
  Unused GetSymbolicDimensions;
  // The product of all dimensions, so a 1 x 128 x 5 tensor gives 640.
  Status* (*GetTensorShapeElementCount)(const TensorTypeAndShapeInfo* info, std::size_t* out);
  // Unlike the cast from a TypeInfo, this creates an object the caller must free with
  // ReleaseTensorTypeAndShapeInfo.
  Status* (*GetTensorTypeAndShape)(const Value* value, TensorTypeAndShapeInfo** out);
  Unused GetTypeInfo;
  Unused GetValueType;
  Unused CreateMemoryInfo;
  Status* (*CreateCpuMemoryInfo)(AllocatorType type, MemType mem_type, MemoryInfo** out);
  // 70
  Unused CompareMemoryInfo;
  Unused MemoryInfoGetName;
  Unused MemoryInfoGetId;
  Unused MemoryInfoGetMemType;
  Unused MemoryInfoGetType;
  Unused AllocatorAlloc;
  Status* (*AllocatorFree)(Allocator* allocator, void* pointer);
  Unused AllocatorGetInfo;
  // Returns the runtime's shared default allocator, which the caller must not release.
  Status* (*GetAllocatorWithDefaultOptions)(Allocator** out);
  Unused AddFreeDimensionOverride;
  // 80
  Unused GetValue;
  Unused GetValueCount;
  Unused CreateValue;
  Unused CreateOpaqueValue;
  Unused GetOpaqueValue;
  Unused KernelInfoGetAttribute_float;
  Unused KernelInfoGetAttribute_int64;
  Unused KernelInfoGetAttribute_string;
  Unused KernelContext_GetInputCount;
  Unused KernelContext_GetOutputCount;
  // 90
  Unused KernelContext_GetInput;
  Unused KernelContext_GetOutput;
  void (*ReleaseEnv)(Env* env);
  // Release functions return no status, so cleanup cannot itself report an error.
  void (*ReleaseStatus)(Status* status);
  void (*ReleaseMemoryInfo)(MemoryInfo* info);
  void (*ReleaseSession)(Session* session);
  void (*ReleaseValue)(Value* value);
  void (*ReleaseRunOptions)(RunOptions* options);
  void (*ReleaseTypeInfo)(TypeInfo* info);
  void (*ReleaseTensorTypeAndShapeInfo)(TensorTypeAndShapeInfo* info);
  // 100
  void (*ReleaseSessionOptions)(SessionOptions* options);
};

struct ApiBase {
  // Returns null when the loaded library does not support the requested version, so the result
  // needs a check before any entry is used.
  const Api* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

using GetApiBaseFn = const ApiBase* (*)();
inline constexpr const char kGetApiBaseSymbol[] = "OrtGetApiBase";

// The checks below divide byte offsets by the pointer size to get slot numbers.
static_assert(sizeof(void*) == 8, "the declarations are those of a 64-bit build");
// A lost or added slot shifts everything after it, so the next check fails and narrows the mistake
// to the stretch since the previous one. Two swapped neighbours between checkpoints would not be
// noticed, so the order still has to be compared by eye.
static_assert(offsetof(Api, CreateSession) / sizeof(void*) == 7);
static_assert(offsetof(Api, CreateSessionOptions) / sizeof(void*) == 10);
static_assert(offsetof(Api, DisableCpuMemArena) / sizeof(void*) == 19);
static_assert(offsetof(Api, SetIntraOpNumThreads) / sizeof(void*) == 24);
static_assert(offsetof(Api, SessionGetInputCount) / sizeof(void*) == 30);
static_assert(offsetof(Api, SessionGetInputName) / sizeof(void*) == 36);
static_assert(offsetof(Api, CreateTensorWithDataAsOrtValue) / sizeof(void*) == 49);
static_assert(offsetof(Api, CastTypeInfoToTensorInfo) / sizeof(void*) == 55);
static_assert(offsetof(Api, GetTensorElementType) / sizeof(void*) == 60);
static_assert(offsetof(Api, GetTensorShapeElementCount) / sizeof(void*) == 64);
static_assert(offsetof(Api, CreateCpuMemoryInfo) / sizeof(void*) == 69);
static_assert(offsetof(Api, AllocatorFree) / sizeof(void*) == 76);
// Guards the start of the Release entries, where a shift would hand an object to the wrong
// destructor.
static_assert(offsetof(Api, ReleaseEnv) / sizeof(void*) == 92);
// The last entry of the API's first version sits at 101; ours ends one before it.
static_assert(offsetof(Api, ReleaseSessionOptions) / sizeof(void*) == 100);

}  // namespace vx::punctuation::ort
