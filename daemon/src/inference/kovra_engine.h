#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kovra::inference {

// The record handed to kovra_init_ex. Its layout is part of the contract
// with the engine library.
struct EngineInitParams {
  const char* model_path = nullptr;  // NUL-terminated UTF-8
  uint32_t layer_start = 0;
  int32_t layer_end = -1;            // the node's option 0 is sent as -1
  const char* model_id = nullptr;    // NUL-terminated UTF-8
  uint32_t reserved = 0;
};
static_assert(sizeof(EngineInitParams) == 32);
static_assert(offsetof(EngineInitParams, layer_start) == 8);
static_assert(offsetof(EngineInitParams, layer_end) == 12);
static_assert(offsetof(EngineInitParams, model_id) == 16);
static_assert(offsetof(EngineInitParams, reserved) == 24);

// The loaded inference engine: the open library, the engine handle and the
// resolved entry points. Move-only; dropping it calls kovra_free once and
// then unloads the library.
//
// Not thread-safe: the caller serialises all calls (the node holds the
// engine lock around them). Successive calls may come from different
// threads.
class KovraEngine {
 public:
  KovraEngine(KovraEngine&& other) noexcept;
  KovraEngine& operator=(KovraEngine&& other) noexcept;
  KovraEngine(const KovraEngine&) = delete;
  KovraEngine& operator=(const KovraEngine&) = delete;
  ~KovraEngine();

  // At most `capacity` token ids of the text. A text holding a NUL byte
  // fails before the engine is called; a negative engine result fails with
  // "Tokenization failed"; 0 ids is a valid result.
  Result<std::vector<int32_t>> tokenize(std::string_view text, uint32_t capacity);
  // The engine's non-negative result, or "kovra_eval failed with <r>".
  Result<int32_t> eval(std::span<const int32_t> tokens);
  // At most `capacity` logits, or "get_logits failed or empty".
  Result<std::vector<float>> get_logits(uint32_t capacity);
  // The same into a buffer that the engine object keeps and reuses; the
  // span is valid until the next call. Generation reads every step's
  // logits this way: a new 500 KiB allocation per token costs page faults
  // that can outweigh the engine's own work.
  //
  // The engine always writes into a zero-filled buffer. Filling 500 KiB
  // again before every step is most of what the node adds to a token, so
  // a reader that zeroes each float it was handed while scanning them
  // says so with logits_cleared(), and the next read skips the fill.
  Result<std::span<float>> read_logits(uint32_t capacity);
  // Only after the caller set every float of the last read_logits span to
  // zero. Anything the engine wrote past the count it reported is cleared
  // here.
  void logits_cleared();
  // The token's text, invalid UTF-8 replaced by U+FFFD; "tok_<id>" when
  // the engine has no text for it. Never fails.
  std::string token_to_piece(int32_t token);

 private:
  friend Result<KovraEngine> load_engine_library(std::string_view path, const EngineInitParams& params);

  using EvalFn = int32_t (*)(void*, const int32_t*, uint32_t);
  using LogitsFn = int32_t (*)(void*, float*, uint32_t);
  using RollbackFn = void (*)();  // resolved only; never called
  using TokenizeFn = int32_t (*)(void*, const char*, int32_t*, uint32_t);
  using PieceFn = int32_t (*)(void*, int32_t, char*, uint32_t);
  using FreeFn = void (*)(void*);

  KovraEngine() = default;
  void release();

  void* library_ = nullptr;
  void* handle_ = nullptr;
  EvalFn eval_ = nullptr;
  LogitsFn get_logits_ = nullptr;
  RollbackFn rollback_ = nullptr;
  TokenizeFn tokenize_ = nullptr;
  PieceFn token_to_piece_ = nullptr;
  FreeFn free_ = nullptr;
  std::vector<float> logits_buffer_;
  size_t logits_handed_out_ = 0;  // floats of the last read_logits span
  bool logits_dirty_ = false;     // the buffer may hold a non-zero float
};

// Opens the library at `path`, resolves all seven entry points, then calls
// kovra_init_ex once with `params`. Errors: "Invalid library path" (empty
// or not UTF-8), "Failed to load kovra_engine library" (cause: the loader's
// text), "Missing kovra_init_ex" (cause: the loader's text), the loader's
// text for another missing entry point, "kovra_init_ex returned null
// handle". A path without a "/" is opened relative to the working
// directory, never through the loader's search path. The strings in
// `params` need only live during the call.
Result<KovraEngine> load_engine_library(std::string_view path, const EngineInitParams& params);

}  // namespace kovra::inference
