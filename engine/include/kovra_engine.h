/*
 * kovra_engine: the C interface of the inference engine library that
 * kovra-daemon loads at start-up (libkovra_engine.so; kovra_engine.dll on
 * Windows). The node resolves all seven entry points by name.
 *
 * Contract between the node and any engine library:
 *  - kovra_init_ex is called once per load. The parameter record and its
 *    strings live only during the call: the engine copies what it keeps.
 *    A null result means failure.
 *  - The engine keeps one token context per handle:
 *      * kovra_eval appends the given tokens to the context;
 *      * a new request starts a fresh context: the first kovra_eval after
 *        a kovra_tokenize call clears the context before appending (every
 *        request of the node tokenizes its prompt first);
 *      * kovra_rollback removes tokens from the end of the context.
 *    kovra_get_logits gives the next-token logits for the current context.
 *  - Every buffer is owned by the caller and sized by its capacity
 *    argument; the engine never writes more than that. Results that count
 *    elements give the full count, which may exceed the capacity.
 *  - Calls on one handle may come from different threads, one at a time.
 */
#ifndef KOVRA_ENGINE_H_
#define KOVRA_ENGINE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define KOVRA_ENGINE_EXPORT __declspec(dllexport)
#else
#define KOVRA_ENGINE_EXPORT __attribute__((visibility("default")))
#endif

/* 32 bytes with natural alignment on 64-bit platforms. */
typedef struct KovraEngineInitParams {
  const char* model_path; /* offset 0: NUL-terminated UTF-8 */
  uint32_t layer_start;   /* offset 8 */
  int32_t layer_end;      /* offset 12: -1 for "to the last layer" */
  const char* model_id;   /* offset 16: NUL-terminated UTF-8 */
  uint32_t reserved;      /* offset 24: 0 */
} KovraEngineInitParams;

/* Creates an engine for the model; null on failure. */
KOVRA_ENGINE_EXPORT void* kovra_init_ex(const KovraEngineInitParams* params);

/* Appends n tokens to the context (see above). Negative on failure; the
 * context is then unchanged. */
KOVRA_ENGINE_EXPORT int32_t kovra_eval(void* engine, const int32_t* tokens, uint32_t n);

/* Writes up to capacity next-token logits; returns the number of logits of
 * the model, 0 or negative on failure. */
KOVRA_ENGINE_EXPORT int32_t kovra_get_logits(void* engine, float* logits, uint32_t capacity);

/* Removes up to n tokens from the end of the context; returns the number of
 * tokens left, negative on failure. */
KOVRA_ENGINE_EXPORT int32_t kovra_rollback(void* engine, uint32_t n);

/* Tokenizes NUL-terminated UTF-8 text; writes up to capacity ids and returns
 * the full number of ids (0 for an empty result), negative on failure.
 * Marks the start of a new request. */
KOVRA_ENGINE_EXPORT int32_t kovra_tokenize(void* engine, const char* text, int32_t* tokens, uint32_t capacity);

/* Writes up to capacity bytes of the token's text (not NUL-terminated) and
 * returns the text's full length; 0 or negative when the token has none. */
KOVRA_ENGINE_EXPORT int32_t kovra_token_to_piece(void* engine, int32_t token, char* piece, uint32_t capacity);

/* Releases the engine. */
KOVRA_ENGINE_EXPORT void kovra_free(void* engine);

#ifdef __cplusplus
}
#endif

#endif /* KOVRA_ENGINE_H_ */
