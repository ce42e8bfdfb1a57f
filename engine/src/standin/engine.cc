/*
 * Answers engine calls from a parsed script instead of running a model. create reads the script
 * and opens the optional log; after that the entry points share one token context under the mutex.
 * tokenize marks the context stale and the next eval that gets past the fault check clears it, so
 * the usual order is tokenize, eval, get_logits. All entry points except rollback first look up a
 * scripted fault by call number, and each call leaves one line in an open log.
 */
#include "standin/engine.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kovra_standin {

std::string quote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type matters: bytes from 0x80 up would be negative as signed char and break both
  // the range test and the kHex index. 0xC3, for example, gives digits 12 and 3, written \xc3.
  // Escaping line breaks also keeps each log entry on one line.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

// With n of 0 the result is "[]" and ids is not read, so a null pointer is fine then.
std::string join(const int32_t* ids, size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += std::to_string(ids[i]);
  }
  return s + "]";
}

}  // namespace

Engine* Engine::create(const KovraEngineInitParams* params) {
  if (params == nullptr || params->model_path == nullptr) {
    std::fprintf(stderr, "kovra_engine: no model path\n");
    return nullptr;
  }
  std::ifstream in(params->model_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "kovra_engine: cannot open model script %s\n", params->model_path);
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_script(text.str());
  // parse_script yields either a Script or a string, and the string is the error text.
  if (auto* e = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "kovra_engine: %s: %s\n", params->model_path, e->c_str());
    return nullptr;
  }
  auto* engine = new Engine();
  engine->script_ = std::move(std::get<Script>(parsed));
  // The caller's strings live only during kovra_init_ex.
  engine->model_path_ = params->model_path;
  // A null model_id is allowed and stored as empty, since a std::string cannot be built from a
  // null pointer.
  engine->model_id_ = params->model_id ? params->model_id : "";
  engine->layer_start_ = params->layer_start;
  engine->layer_end_ = params->layer_end;
  engine->reserved_ = params->reserved;
  if (!engine->script_.log_path.empty()) {
    // Append mode lets several engines, or several runs, add to one log. Failure to open it is
    // reported but not fatal, as log_line does nothing without a file.
    engine->log_ = std::fopen(engine->script_.log_path.c_str(), "a");
    if (engine->log_ == nullptr) {
      std::fprintf(stderr, "kovra_engine: cannot open call log %s\n", engine->script_.log_path.c_str());
    }
  }
  engine->log_line("init model_path=" + quote(engine->model_path_) + " layer_start=" +
                   std::to_string(engine->layer_start_) + " layer_end=" + std::to_string(engine->layer_end_) +
                   " model_id=" + quote(engine->model_id_) + " reserved=" + std::to_string(engine->reserved_));
  // A scripted init failure comes after the init line, so the attempt is still logged. Clearing
  // log_ keeps the destructor from writing a free line and from closing the file twice.
  if (engine->script_.init_null) {
    if (engine->log_) std::fclose(engine->log_);
    engine->log_ = nullptr;
    delete engine;
    return nullptr;
  }
  return engine;
}

Engine::~Engine() {
  log_line("free model_id=" + quote(model_id_));
  if (log_) std::fclose(log_);
}

// Takes no lock itself: the entry points already hold mu_, which is not recursive. The flush makes
// each line visible to a reader of the file while the engine is still running.
void Engine::log_line(const std::string& line) {
  if (log_ == nullptr) return;
  std::fputs(line.c_str(), log_);
  std::fputc('\n', log_);
  std::fflush(log_);
}

int32_t Engine::eval(const int32_t* tokens, uint32_t n) {
  std::lock_guard lock(mu_);
  const std::string call = "eval tokens=" + join(tokens, tokens ? n : 0);
  // The counter rises before the lookup, so the first call is number 1 and faulted calls count
  // too. A fault returns before the context or the flag is touched, leaving a pending clear for
  // the next eval.
  if (const Fault* f = script_.fault_for(Call::kEval, ++eval_calls_)) {
    log_line(call + " -> " + std::to_string(f->result));
    return f->result;
  }
  if (fresh_context_on_eval_) {
    context_.clear();
    fresh_context_on_eval_ = false;
  }
  if (tokens) context_.insert(context_.end(), tokens, tokens + n);
  log_line(call + " -> " + std::to_string(script_.eval_result));
  return script_.eval_result;
}

int32_t Engine::get_logits(float* logits, uint32_t capacity) {
  std::lock_guard lock(mu_);
  const std::string call = "get_logits capacity=" + std::to_string(capacity);
  if (const Fault* f = script_.fault_for(Call::kLogits, ++logits_calls_)) {
    log_line(call + " -> " + std::to_string(f->result));
    return f->result;
  }
  std::vector<float> all;
  script_.logits_for(context_, all);
  // With 8 logits and a capacity of 4, four are written and 8 is returned. A scripted
  // logits_result changes only the returned number, not the values copied.
  if (logits) std::copy_n(all.begin(), std::min<size_t>(capacity, all.size()), logits);
  const int32_t result = script_.logits_result.value_or(static_cast<int32_t>(all.size()));
  log_line(call + " -> " + std::to_string(result));
  return result;
}

int32_t Engine::rollback(uint32_t n) {
  std::lock_guard lock(mu_);
  // The count is capped at the context size, because the unsigned subtraction would wrap: removing
  // 5 from 3 tokens leaves 0.
  context_.resize(context_.size() - std::min<size_t>(n, context_.size()));
  const auto left = static_cast<int32_t>(context_.size());
  log_line("rollback count=" + std::to_string(n) + " -> " + std::to_string(left));
  return left;
}

int32_t Engine::tokenize(const char* text, int32_t* tokens, uint32_t capacity) {
  std::lock_guard lock(mu_);
  const std::string_view view = text ? std::string_view(text) : std::string_view();
  const std::string call = "tokenize text=" + quote(view) + " capacity=" + std::to_string(capacity);
  // Set ahead of the fault check, so a tokenize call that fails still makes the next eval start
  // afresh.
  fresh_context_on_eval_ = true;
  if (const Fault* f = script_.fault_for(Call::kTokenize, ++tokenize_calls_)) {
    log_line(call + " -> " + std::to_string(f->result));
    return f->result;
  }
  auto ids = script_.tokenize(view);
  if (!ids) {
    log_line(call + " -> -1");
    return -1;
  }
  if (tokens) std::copy_n(ids->begin(), std::min<size_t>(capacity, ids->size()), tokens);
  const auto count = static_cast<int32_t>(ids->size());
  log_line(call + " -> " + std::to_string(count));
  return count;
}

int32_t Engine::token_to_piece(int32_t token, char* piece, uint32_t capacity) {
  std::lock_guard lock(mu_);
  const std::string call = "token_to_piece token=" + std::to_string(token) + " capacity=" + std::to_string(capacity);
  if (const Fault* f = script_.fault_for(Call::kPiece, ++piece_calls_)) {
    log_line(call + " -> " + std::to_string(f->result));
    return f->result;
  }
  auto it = script_.pieces.find(token);
  int32_t result = -1;
  if (it != script_.pieces.end()) {
    // Copies at most capacity bytes but reports the full length: a 5-byte piece with capacity 2
    // writes 2 and returns 5. An unknown token writes nothing and keeps -1.
    if (piece) std::memcpy(piece, it->second.data(), std::min<size_t>(capacity, it->second.size()));
    result = static_cast<int32_t>(it->second.size());
  }
  // Applied last, so a scripted result replaces either outcome, while bytes already copied stay in
  // the buffer.
  if (auto r = script_.piece_results.find(token); r != script_.piece_results.end()) result = r->second;
  log_line(call + " -> " + std::to_string(result));
  return result;
}

}  // namespace kovra_standin
