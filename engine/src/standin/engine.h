#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "kovra_engine.h"
#include "standin/script.h"

namespace kovra_standin {

// One engine instance: the script, the token context, per-entry-point call
// counters and the optional call log. Every entry point takes the mutex,
// so calls from different threads are safe.
class Engine {
 public:
  // Reads the script named by params->model_path; on failure writes the
  // reason to standard error and returns null.
  static Engine* create(const KovraEngineInitParams* params);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  int32_t eval(const int32_t* tokens, uint32_t n);
  int32_t get_logits(float* logits, uint32_t capacity);
  int32_t rollback(uint32_t n);
  int32_t tokenize(const char* text, int32_t* tokens, uint32_t capacity);
  int32_t token_to_piece(int32_t token, char* piece, uint32_t capacity);

 private:
  Engine() = default;
  void log_line(const std::string& line);

  std::mutex mu_;
  Script script_;
  std::string model_path_;
  std::string model_id_;
  uint32_t layer_start_ = 0;
  int32_t layer_end_ = 0;
  uint32_t reserved_ = 0;
  std::vector<int32_t> context_;
  bool fresh_context_on_eval_ = true;
  uint64_t eval_calls_ = 0, logits_calls_ = 0, tokenize_calls_ = 0, piece_calls_ = 0;
  std::FILE* log_ = nullptr;
};

// The log's form of a text: double quotes, C escapes, \xNN for bytes
// outside printable ASCII.
std::string quote(std::string_view text);

}  // namespace kovra_standin
