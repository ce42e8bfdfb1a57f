/*
 * Loads node reputations from a JSON file and saves them back by two main routes.
 * ReputationFile::save renders a snapshot and writes it in one call. The other route renders the
 * store in slices: render_in_slices starts, repeated step calls do the work, finish hands over the
 * text and write puts it on disk. Both hold mu_ through the disk write and compare generations, so
 * an older state does not replace a newer one. save_node_reputations makes no such check.
 */
#include "network/reputation_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/log.h"
#include "codec/json/reader.h"
#include "codec/json/writer.h"

namespace kovra::network {
namespace {

constexpr std::string_view kTarget = "kovra_network::reputation";

// JSON has no form for NaN or infinity. The count is of fields, not records: one record can add up
// to three.
double finite_or_zero(double v, size_t& replaced) {
  if (std::isfinite(v)) return v;
  ++replaced;
  return 0.0;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("failed to open " + path.string());
  std::ostringstream text;
  // Copying nothing sets the fail bit on text, not on in, so an empty file yields an empty string
  // and is left to the parser to reject.
  text << in.rdbuf();
  if (in.bad()) return Error("failed to read " + path.string());
  return text.str();
}

// Saves write ".<name>.tmp-<pid>-<n>" beside the file; one killed half way
// leaves its temporary behind.
void remove_stale_temporaries(const std::filesystem::path& path) {
  std::error_code ec;
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  // A bare file name has an empty parent path, which cannot be opened as a directory.
  std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(prefix)) std::filesystem::remove(entry.path(), ec);
  }
}

// Takes the unreadable file out of the way, since the next save to this path would replace it. A
// failed rename is only logged, and loading still goes on with an empty map.
void move_aside(const std::filesystem::path& path, const std::string& reason) {
  std::filesystem::path aside = path;
  aside += ".bad-" + u128_to_string(now_ms());
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  log::warn(kTarget, "node reputation file could not be loaded; starting empty",
            {{"path", path.string()},
             {"error", reason},
             {"moved_to", ec ? std::string("(not moved: ") + ec.message() + ")" : aside.string()}});
}

// Total over all live SaveText mappings, in whole pages and not in bytes of text.
std::atomic<size_t> g_mapped_bytes{0};

// Rounds up to whole pages, and to at least one because mmap refuses a length of 0. With 4096-byte
// pages, 1 gives 4096 and 4097 gives 8192.
size_t whole_pages(size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (std::max<size_t>(bytes, 1) + page - 1) / page * page;
}

// Makes room for a text of about `size_hint` bytes in `out` (emptied).
void reserve_for(std::string& out, size_t size_hint) {
  out.clear();
  if (size_hint > out.capacity()) {
    // The old buffer goes first, and an empty string's reserve is exact
    // (a grown one's would double). Assigning an empty string would keep
    // the old buffer; a swap frees it.
    std::string().swap(out);
    // A hint of 16000 reserves 16000 + 1000 + 4096 = 21096 bytes, so a text a little over the hint
    // still fits.
    out.reserve(size_hint + size_hint / 16 + 4096);
  }
}

// One "key": {record} entry of the file's object.
void write_entry(json::JsonWriter& w, const std::string& key, const NodeReputation& record, size_t& replaced) {
  // Works on a copy, so the caller's record keeps its non-finite values.
  NodeReputation r = record;
  r.avg_latency_ms = finite_or_zero(r.avg_latency_ms, replaced);
  r.identity_score = finite_or_zero(r.identity_score, replaced);
  r.hardware_capability_score = finite_or_zero(r.hardware_capability_score, replaced);
  w.key(key);
  json::write_record(w, r);
}

}  // namespace

std::string render_node_reputations(const NodeReputationMap& map, size_t* replaced) {
  std::string out;
  render_node_reputations_into(out, map, replaced);
  return out;
}

void render_node_reputations_into(std::string& out, const NodeReputationMap& map, size_t* replaced,
                                  size_t size_hint) {
  out.clear();
  reserve_for(out, size_hint);
  size_t count = 0;
  json::JsonWriter w(out, true);
  w.begin_object();
  for (const auto& [key, record] : map) write_entry(w, key, record, count);
  w.end_object();
  if (replaced != nullptr) *replaced = count;
}

Result<NodeReputationMap> parse_node_reputations(std::string_view text) {
  json::JsonReader r(text, false);
  NodeReputationMap map;
  auto fail = [&]() -> Result<NodeReputationMap> { return Error(r.error().positioned_message()); };
  int c = r.peek();
  // Empty text is an error, not an empty map; an empty map is written as an object without
  // entries.
  if (c == -1) {
    r.fail_eof_value();
    return fail();
  }
  if (c != '{') {
    r.fail_invalid_type("a map");
    return fail();
  }
  if (!r.enter()) return fail();
  r.advance();
  bool first = true;
  for (;;) {
    std::string_view key;
    int k = r.next_key(first, key);
    if (k < 0) return fail();
    if (k == 0) break;
    // The key is only a view, so it is copied before the reader moves on to the value.
    std::string node(key);
    if (!r.object_colon()) return fail();
    NodeReputation record;
    if (!json::Codec<NodeReputation>::read(r, record)) return fail();
    // When a key occurs twice, the later record wins.
    map.insert_or_assign(std::move(node), record);
  }
  r.advance();  // "}"
  r.leave();
  if (!r.finish()) return fail();
  return map;
}

// Must not run while a save to the same path is under way, because it deletes that save's
// temporary. A missing file gives an empty map without a warning, a file that cannot be read stays
// where it is, and one that does not parse is moved aside.
NodeReputationMap load_node_reputations(const std::filesystem::path& path) {
  remove_stale_temporaries(path);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  auto text = read_whole_file(path);
  if (!text.ok()) {
    log::warn(kTarget, "node reputation file could not be read; starting empty",
              {{"path", path.string()}, {"error", text.error().message()}});
    return {};
  }
  auto map = parse_node_reputations(text.value());
  if (!map.ok()) {
    move_aside(path, map.error().message());
    return {};
  }
  return std::move(map).value();
}

namespace {

void warn_non_finite(const std::filesystem::path& path, size_t replaced) {
  if (replaced == 0) return;
  log::warn(kTarget, "non-finite reputation scores saved as 0.0",
            {{"path", path.string()}, {"count", static_cast<uint64_t>(replaced)}});
}

Status write_text(const std::filesystem::path& path, std::string_view text) {
  Status st = write_file_atomically(path, text, 0644);
  if (!st.ok()) {
    log::warn(kTarget, "failed to save node reputations",
              {{"path", path.string()}, {"error", st.error().message()}});
  }
  return st;
}

}  // namespace

SaveText::SaveText(size_t capacity) {
  const size_t bytes = whole_pages(capacity);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = bytes;
  g_mapped_bytes += bytes;
}

// The mapping changes hands, so the global total stays the same. The source is left with no buffer
// and zero capacity, and a later append gives it a new one.
SaveText::SaveText(SaveText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SaveText& SaveText::operator=(SaveText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SaveText::~SaveText() { release(); }

// Does nothing without a mapping, so a moved-from object can be destroyed. The total is lowered
// before capacity_ is cleared, as it needs the old value.
void SaveText::release() {
  if (data_ == nullptr) return;
  ::munmap(data_, capacity_);
  g_mapped_bytes -= capacity_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SaveText::append(std::string_view bytes) {
  if (bytes.size() > capacity_ - size_) {
    // A store that grew since its size was guessed: an eighth more than
    // it needs, so that a few more records do not move it again.
    const size_t needed = size_ + bytes.size();
    // With 4096-byte pages, a need of 8000 bytes becomes 9000 and is rounded up to 12288.
    const size_t grown = whole_pages(needed + needed / 8);
    if (data_ == nullptr) {
      *this = SaveText(grown);
    } else {
      // The mapping may move, so views taken of the text before an append can dangle. On failure
      // the old mapping and the fields stay as they were.
      void* p = ::mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw std::bad_alloc();
      g_mapped_bytes += grown - capacity_;
      data_ = static_cast<char*>(p);
      capacity_ = grown;
    }
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

size_t SaveText::mapped_bytes() { return g_mapped_bytes.load(); }

Status save_node_reputations(const std::filesystem::path& path, const NodeReputationMap& map) {
  size_t replaced = 0;
  std::string text = render_node_reputations(map, &replaced);
  warn_non_finite(path, replaced);
  return write_text(path, text);
}

Status ReputationFile::save(const ReputationSnapshot& snapshot) {
  std::lock_guard<std::mutex> lock(mu_);
  // any_landed_ lets the first save through whatever its generation. A snapshot no newer than the
  // landed one is skipped and still reported as success.
  if (any_landed_ && snapshot.generation <= landed_) return ok_status();
  ++writes_;
  size_t replaced = 0;
  std::string text = render_node_reputations(snapshot.records, &replaced);
  warn_non_finite(path_, replaced);
  bytes_ += text.size();
  Status st = write_text(path_, text);
  // A failed write leaves landed_ alone, so the same generation can be tried again.
  if (st.ok()) {
    landed_ = snapshot.generation;
    any_landed_ = true;
  }
  return st;
}

// If the last text took 200000 bytes for 1000 records and the store now has 1100, the hint is
// 220000 and the buffer 237846 bytes before page rounding. A low guess costs only a growth in
// append.
SaveText ReputationFile::new_buffer(const ReputationStore& store) {
  size_t hint = 0;
  {
    std::lock_guard<std::mutex> lock(size_mu_);
    // The last text's size, scaled to today's count of records.
    if (last_records_ > 0) hint = last_size_ * store.size() / last_records_;
  }
  if (hint == 0) {
    // The first text: its keys plus what the layout and six values take,
    // some 180 to 240 bytes a record.
    for (const auto& [key, record] : store.records()) hint += key.size() + 240;
  }
  return SaveText(hint + hint / 16 + 4096);
}

// Uses size_mu_ and not mu_, which is held through disk writes, so sizing a buffer does not wait
// for the disk.
void ReputationFile::note_rendered(size_t records, size_t bytes) {
  std::lock_guard<std::mutex> lock(size_mu_);
  last_records_ = records;
  last_size_ = bytes;
}

RenderedReputations ReputationFile::render(const ReputationStore& store) {
  std::unique_ptr<ReputationRender> render = render_in_slices(store);
  while (!render->step(store, 1024)) {
  }
  return finish(std::move(render));
}

ReputationRender::ReputationRender(RenderedReputations out) : out_(std::move(out)) {}

ReputationRender::~ReputationRender() = default;

// Also used to restart, so it drops the text and the non-finite count of the abandoned pass;
// otherwise records would appear and be counted twice.
void ReputationRender::begin(const ReputationStore& store) {
  out_.text.clear();
  out_.non_finite = 0;
  slice_.clear();
  writer_ = std::make_unique<json::JsonWriter>(slice_, true);
  writer_->begin_object();
  bucket_count_ = store.records().bucket_count();
  next_bucket_ = 0;
  entries_ = 0;
}

// Returns true once the text is complete, and false when more steps are needed. Pass the same
// store each time and a limit of at least 1, since 0 renders nothing and makes no progress.
bool ReputationRender::step(const ReputationStore& store, size_t records) {
  if (done_) return true;
  const NodeReputationMap& map = store.records();
  // A table that grew between steps has moved its keys between buckets.
  if (map.bucket_count() != bucket_count_) {
    ++restarts_;
    begin(store);
  }
  size_t rendered = 0;
  // The limit is checked between buckets, because only a bucket index is kept for resuming. With a
  // limit of 2 and buckets of 1 and 3 records, the step renders all 4.
  for (; next_bucket_ < bucket_count_ && rendered < records; ++next_bucket_) {
    for (auto it = map.begin(next_bucket_); it != map.end(next_bucket_); ++it) {
      write_entry(*writer_, it->first, it->second, out_.non_finite);
      ++rendered;
      ++entries_;
    }
  }
  if (next_bucket_ < bucket_count_) {
    // Only the finished piece is handed over; the writer stays open, so the next step continues
    // the same JSON object.
    out_.text.append(slice_);
    slice_.clear();
    return false;
  }
  writer_->end_object();
  writer_.reset();
  out_.text.append(slice_);
  std::string().swap(slice_);
  done_ = true;
  return true;
}

std::unique_ptr<ReputationRender> ReputationFile::render_in_slices(const ReputationStore& store) {
  RenderedReputations out;
  // Read before any record is rendered, so the generation does not claim changes made during later
  // steps.
  out.generation = store.generation();
  out.text = new_buffer(store);
  std::unique_ptr<ReputationRender> render(new ReputationRender(std::move(out)));
  render->begin(store);
  return render;
}

// Call only after step has returned true, as the closing brace is written by the last step. The
// sizes noted here feed the guess for the next buffer.
RenderedReputations ReputationFile::finish(std::unique_ptr<ReputationRender> render) {
  RenderedReputations out = std::move(render->out_);
  note_rendered(render->entries_, out.text.size());
  return out;
}

// Returns the bytes written, or 0 when a state at least as new has already landed. The buffer is
// released in either case, and also when the write fails.
Result<uint64_t> ReputationFile::write(RenderedReputations rendered) {
  uint64_t written = 0;
  Status st = ok_status();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!any_landed_ || rendered.generation > landed_) {
      ++writes_;
      warn_non_finite(path_, rendered.non_finite);
      bytes_ += rendered.text.size();
      st = write_text(path_, rendered.text.view());
      if (st.ok()) {
        landed_ = rendered.generation;
        any_landed_ = true;
        written = rendered.text.size();
      }
    }
  }
  // Unmapped here, not kept for the next save: saves are seconds apart,
  // and a buffer kept between them is memory the node holds for nothing.
  rendered.text = SaveText();
  if (!st.ok()) return st.error();
  return written;
}

// Counts attempts, failed ones included; saves skipped as outdated are not counted.
uint64_t ReputationFile::writes() const { return writes_.load(); }

uint64_t ReputationFile::bytes_written() const { return bytes_.load(); }

// Takes mu_, so it can wait for a disk write in progress, unlike the two counters above.
uint64_t ReputationFile::landed_generation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return landed_;
}

}  // namespace kovra::network
