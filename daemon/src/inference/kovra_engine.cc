/*
 * Loads an inference engine from a shared library and wraps its C entry points in an object that
 * owns both the library and the engine handle. Loading resolves every entry point before it
 * creates the handle, and release undoes this in reverse. The calls turn the engine's failure
 * codes into errors and cap the counts it reports to the buffers given. Reading logits reuses one
 * buffer, whose zeroing is shared between read_logits() and logits_cleared().
 */
#include "inference/kovra_engine.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/utf8.h"

namespace kovra::inference {

// The assignment releases what this object holds first, so library_ and handle_ must already be
// null at this point.
KovraEngine::KovraEngine(KovraEngine&& other) noexcept { *this = std::move(other); }

KovraEngine& KovraEngine::operator=(KovraEngine&& other) noexcept {
  // Without this check a self-move would free the engine and then keep nothing.
  if (this != &other) {
    release();
    // Nulling the source leaves one owner, so the moved-from object's destructor frees nothing.
    library_ = std::exchange(other.library_, nullptr);
    handle_ = std::exchange(other.handle_, nullptr);
    eval_ = other.eval_;
    get_logits_ = other.get_logits_;
    rollback_ = other.rollback_;
    tokenize_ = other.tokenize_;
    token_to_piece_ = other.token_to_piece_;
    free_ = other.free_;
    logits_buffer_ = std::move(other.logits_buffer_);
    logits_handed_out_ = other.logits_handed_out_;
    logits_dirty_ = other.logits_dirty_;
  }
  return *this;
}

KovraEngine::~KovraEngine() { release(); }

// The handle goes first because free_ points into the library that dlclose may unmap. Both
// pointers are nulled on the way, so a second call does nothing.
void KovraEngine::release() {
  if (handle_ != nullptr) free_(std::exchange(handle_, nullptr));
  if (library_ != nullptr) dlclose(std::exchange(library_, nullptr));
}

Result<std::vector<int32_t>> KovraEngine::tokenize(std::string_view text, uint32_t capacity) {
  // The engine takes a C string, which would end at the nul: "a\0b" is refused with position 1
  // instead of being tokenized as "a".
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Error("nul byte found in provided data at position: " + std::to_string(nul));
  }
  const std::string terminated(text);
  std::vector<int32_t> ids(capacity, 0);
  const int32_t r = tokenize_(handle_, terminated.c_str(), ids.data(), capacity);
  if (r < 0) return Error("Tokenization failed");
  // Capped because a larger resize would append zeros the engine never wrote: capacity 4 and a
  // result of 6 keep 4 ids.
  ids.resize(std::min<size_t>(capacity, static_cast<size_t>(r)));
  return ids;
}

Result<int32_t> KovraEngine::eval(std::span<const int32_t> tokens) {
  // The engine takes a 32-bit count; a longer span would be narrowed to a wrong, smaller one.
  if (tokens.size() > std::numeric_limits<uint32_t>::max()) return Error("kovra_eval failed with -1");
  const int32_t r = eval_(handle_, tokens.data(), static_cast<uint32_t>(tokens.size()));
  if (r < 0) return Error("kovra_eval failed with " + std::to_string(r));
  return r;
}

// Gives the caller a vector of its own, where read_logits() lends the shared buffer. A count of 0
// is an error in both, so a successful result holds at least one value when capacity is not 0.
Result<std::vector<float>> KovraEngine::get_logits(uint32_t capacity) {
  std::vector<float> logits(capacity, 0.0f);
  const int32_t r = get_logits_(handle_, logits.data(), capacity);
  if (r <= 0) return Error("get_logits failed or empty");
  logits.resize(std::min<size_t>(capacity, static_cast<size_t>(r)));
  return logits;
}

// The span points into this object's buffer, and the next read overwrites it.
Result<std::span<float>> KovraEngine::read_logits(uint32_t capacity) {
  if (logits_buffer_.size() != capacity) {
    // assign() keeps the allocation, so the buffer's pages stay mapped
    // from one step to the next.
    logits_buffer_.assign(capacity, 0.0f);
  } else if (logits_dirty_) {
    // Zeroes what the previous read left, unless logits_cleared() has reported that done.
    std::fill(logits_buffer_.begin(), logits_buffer_.end(), 0.0f);
  }
  // Set before the engine is called, so that a failed read, which may have written part of the
  // buffer, is still wiped by the next one.
  logits_dirty_ = true;
  logits_handed_out_ = 0;
  const int32_t r = get_logits_(handle_, logits_buffer_.data(), capacity);
  if (r <= 0) return Error("get_logits failed or empty");
  logits_handed_out_ = std::min<size_t>(capacity, static_cast<size_t>(r));
  return std::span<float>(logits_buffer_.data(), logits_handed_out_);
}

// Zeroes only the tail: after 13 logits from a capacity of 128256, entries 13 onwards. The caller
// must have zeroed the first 13 itself, since the next read of the same capacity skips its fill.
void KovraEngine::logits_cleared() {
  std::fill(logits_buffer_.begin() + static_cast<std::ptrdiff_t>(logits_handed_out_), logits_buffer_.end(), 0.0f);
  logits_dirty_ = false;
}

std::string KovraEngine::token_to_piece(int32_t token) {
  constexpr uint32_t kCapacity = 128;
  char buffer[kCapacity] = {};
  const int32_t r = token_to_piece_(handle_, token, buffer, kCapacity);
  // An id the engine cannot render still gets visible text, such as tok_99 for id 99.
  if (r <= 0) return "tok_" + std::to_string(token);
  return utf8_lossy(std::string_view(buffer, std::min<size_t>(kCapacity, static_cast<size_t>(r))));
}

namespace {

std::string loader_error() {
  const char* e = dlerror();
  return e ? e : "unknown dynamic loader error";
}

// The entry point's address, or the loader's text for a failed lookup.
Result<void*> resolve(void* library, const char* name) {
  // Discards any older error, so that the check after dlsym sees only this lookup's.
  dlerror();
  void* sym = dlsym(library, name);
  if (const char* e = dlerror()) return Error(e);
  if (sym == nullptr) return Error(std::string("symbol ") + name + " is null");
  return sym;
}

template <typename Fn>
Fn as_function(void* sym) {
  return reinterpret_cast<Fn>(sym);
}

}  // namespace

Result<KovraEngine> load_engine_library(std::string_view path, const EngineInitParams& params) {
  if (path.empty() || !is_valid_utf8(path) || path.find('\0') != std::string_view::npos) {
    return Error("Invalid library path");
  }
  // A bare file name would send dlopen through the library search path.
  const std::string open_path = path.find('/') == std::string_view::npos ? "./" + std::string(path) : std::string(path);
  // RTLD_NOW makes unresolved functions fail here rather than in the middle of a request;
  // RTLD_LOCAL keeps the library's symbols out of later lookups by other libraries.
  void* library = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return Error("Failed to load kovra_engine library", {loader_error()});

  // Closes the library on each failure until the engine object owns it; used after that, it would
  // close it twice.
  auto fail = [&](Error e) -> Result<KovraEngine> {
    dlclose(library);
    return e;
  };
  auto init = resolve(library, "kovra_init_ex");
  if (!init) return fail(Error("Missing kovra_init_ex", {init.error().message()}));

  // Everything is resolved before the engine is created, so a library that
  // lacks an entry point never holds an engine the node cannot free.
  static constexpr const char* kNames[] = {"kovra_eval",     "kovra_get_logits",     "kovra_rollback",
                                           "kovra_tokenize", "kovra_token_to_piece", "kovra_free"};
  void* syms[6];
  for (size_t i = 0; i < 6; ++i) {
    auto sym = resolve(library, kNames[i]);
    if (!sym) return fail(sym.error());
    syms[i] = *sym;
  }

  using InitFn = void* (*)(const EngineInitParams*);
  void* handle = as_function<InitFn>(*init)(&params);
  if (handle == nullptr) return fail(Error("kovra_init_ex returned null handle"));

  KovraEngine engine;
  engine.library_ = library;
  engine.handle_ = handle;
  // The indexes follow the order of kNames, and the casts check nothing, so both lists must change
  // together.
  engine.eval_ = as_function<KovraEngine::EvalFn>(syms[0]);
  engine.get_logits_ = as_function<KovraEngine::LogitsFn>(syms[1]);
  engine.rollback_ = as_function<KovraEngine::RollbackFn>(syms[2]);
  engine.tokenize_ = as_function<KovraEngine::TokenizeFn>(syms[3]);
  engine.token_to_piece_ = as_function<KovraEngine::PieceFn>(syms[4]);
  engine.free_ = as_function<KovraEngine::FreeFn>(syms[5]);
  return engine;
}

}  // namespace kovra::inference
