// The seven C entry points of the stand-in engine. Test builds leave one
// out (KOVRA_ENGINE_OMIT_INIT, KOVRA_ENGINE_OMIT_ROLLBACK) to exercise the
// node's load errors.
#include "kovra_engine.h"
#include "standin/engine.h"

using kovra_standin::Engine;

extern "C" {

#ifndef KOVRA_ENGINE_OMIT_INIT
// The returned pointer owns the engine, and the caller must hand it to kovra_free to release it.
KOVRA_ENGINE_EXPORT void* kovra_init_ex(const KovraEngineInitParams* params) { return Engine::create(params); }
#endif

// A null handle, as a failed kovra_init_ex returns, gives -1 with no call counted or logged.
KOVRA_ENGINE_EXPORT int32_t kovra_eval(void* engine, const int32_t* tokens, uint32_t n) {
  return engine ? static_cast<Engine*>(engine)->eval(tokens, n) : -1;
}

KOVRA_ENGINE_EXPORT int32_t kovra_get_logits(void* engine, float* logits, uint32_t capacity) {
  return engine ? static_cast<Engine*>(engine)->get_logits(logits, capacity) : -1;
}

#ifndef KOVRA_ENGINE_OMIT_ROLLBACK
// The -1 for a null handle cannot be mistaken for a count of tokens left, which is zero or more.
KOVRA_ENGINE_EXPORT int32_t kovra_rollback(void* engine, uint32_t n) {
  return engine ? static_cast<Engine*>(engine)->rollback(n) : -1;
}
#endif

KOVRA_ENGINE_EXPORT int32_t kovra_tokenize(void* engine, const char* text, int32_t* tokens, uint32_t capacity) {
  return engine ? static_cast<Engine*>(engine)->tokenize(text, tokens, capacity) : -1;
}

KOVRA_ENGINE_EXPORT int32_t kovra_token_to_piece(void* engine, int32_t token, char* piece, uint32_t capacity) {
  return engine ? static_cast<Engine*>(engine)->token_to_piece(token, piece, capacity) : -1;
}

// Deleting null does nothing, so a failed init needs no special case. Otherwise the destructor
// logs the release and closes the log.
KOVRA_ENGINE_EXPORT void kovra_free(void* engine) { delete static_cast<Engine*>(engine); }

}  // extern "C"
