#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "network/node_reputation.h"
#include "network/reputation_store.h"
#include "codec/json/record.h"
#include "codec/json/writer.h"

namespace kovra::network {

constexpr auto json_schema(json::Tag<NodeReputation>) {
  using json::field;
  using R = NodeReputation;
  return json::record<R>("NodeReputation", field("success_count", &R::success_count),
                         field("failure_count", &R::failure_count), field("avg_latency_ms", &R::avg_latency_ms),
                         field("identity_score", &R::identity_score),
                         field("hardware_capability_score", &R::hardware_capability_score),
                         field("last_updated_ms", &R::last_updated_ms));
}

// The text of node_reputation.json: "{}" for an empty map, otherwise one
// indented object (two spaces a level, no final line feed) keyed by node
// key, entries in map order. A NaN or infinite score would make the whole
// file unreadable, so it is written as 0.0; `replaced`, when given, counts
// such values.
std::string render_node_reputations(const NodeReputationMap& map, size_t* replaced = nullptr);

// The same text, rendered into `out` in place of what it held; its
// capacity is kept, so a buffer reused from one save to the next is
// allocated once. When `size_hint` (the expected size) exceeds the
// capacity, a little more than it is reserved first: the text is then
// written without the buffer doubling (and holding two copies of itself)
// on the way.
void render_node_reputations_into(std::string& out, const NodeReputationMap& map, size_t* replaced = nullptr,
                                  size_t size_hint = 0);

// Parses the file's text: an object of records (object or six-element
// array form); a key given twice keeps the later record. Any flaw fails
// the whole text.
Result<NodeReputationMap> parse_node_reputations(std::string_view text);

// Loads the map at start-up, before any save. Never fails: a missing file
// gives an empty map silently; a file that cannot be read or parsed gives
// an empty map, is moved aside to "<path>.bad-<ms>" so that the next save
// does not destroy it, and is logged as a warning. Leftover temporary files
// of interrupted saves are removed.
NodeReputationMap load_node_reputations(const std::filesystem::path& path);

// Writes the map atomically (temporary file, fsync, rename), so a crash
// leaves the old file or the new one. Blocking: run it on a blocking pool.
// Failures are logged and returned; the map in memory is not affected.
Status save_node_reputations(const std::filesystem::path& path, const NodeReputationMap& map);

// The text of one save, in pages mapped for it alone and unmapped when it
// goes, so that they are handed back to the system at once. At the cap the
// text is some 21 MiB: a block that large freed into the C library's heap
// stays resident there (after the first such block freed, the library
// takes later ones of the size from its heap instead of mapping them), and
// only a heap trim, which stalls every thread that allocates, would hand
// it back. Grows in place or by moving its pages, never by copying.
class SaveText {
 public:
  SaveText() = default;
  // Maps room for `capacity` bytes (rounded up to whole pages).
  explicit SaveText(size_t capacity);
  SaveText(SaveText&& other) noexcept;
  SaveText& operator=(SaveText&& other) noexcept;
  SaveText(const SaveText&) = delete;
  SaveText& operator=(const SaveText&) = delete;
  ~SaveText();

  void append(std::string_view bytes);
  void clear() { size_ = 0; }
  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  // Bytes mapped by all the texts of the process now.
  static size_t mapped_bytes();

 private:
  void release();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The file's text as one save rendered it, and the store's generation it
// shows.
struct RenderedReputations {
  uint64_t generation = 0;
  SaveText text;
  size_t non_finite = 0;  // scores written as 0.0
};

// A render of the store in slices, so that the reputation lock need not
// be held for the whole map at once (60 to 75 ms at the cap, in which every
// request that reads a record waits): the caller takes the lock for each
// step() and releases it between them. The map is walked bucket by bucket
// of its hash table; a key lives in one bucket, so none is written twice.
// The text shows each record as it stood when its bucket was rendered: a
// record added to a bucket already rendered, or changed there, is in the
// next save, which its change schedules (the generation is the store's at
// the start, so that save is never skipped as stale). A table that grew
// (rehashed) between steps is rendered again from the start. Made by
// ReputationFile::render_in_slices; the text is taken by its finish().
class ReputationRender {
 public:
  ReputationRender(const ReputationRender&) = delete;
  ReputationRender& operator=(const ReputationRender&) = delete;
  ~ReputationRender();

  // Renders the next buckets, holding at least `records` records when
  // that many are left; true once the whole map is in the text. The
  // caller holds the reputation lock for the call.
  bool step(const ReputationStore& store, size_t records);
  // How many times the table grew under the render and it began again.
  size_t restarts() const { return restarts_; }

 private:
  friend class ReputationFile;
  explicit ReputationRender(RenderedReputations out);
  void begin(const ReputationStore& store);

  RenderedReputations out_;
  // Each step's entries, moved into out_.text at its end: the writer
  // needs a string, the text lives in pages of its own.
  std::string slice_;
  std::unique_ptr<json::JsonWriter> writer_;  // into slice_
  size_t bucket_count_ = 0;
  size_t next_bucket_ = 0;
  size_t entries_ = 0;  // written so far
  size_t restarts_ = 0;
  bool done_ = false;
};

// Serialises the saves of one file. Snapshots are taken under the
// reputation lock, saved after releasing it, so two saves may race: this
// runs them one at a time and skips a snapshot older than one that already
// landed, so the file never goes back to an older state.
class ReputationFile {
 public:
  explicit ReputationFile(std::filesystem::path path) : path_(std::move(path)) {}
  ReputationFile(const ReputationFile&) = delete;
  ReputationFile& operator=(const ReputationFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Blocking (file I/O and fsync): call it from a blocking pool, never
  // while holding the reputation lock. Thread-safe. Returns ok when the
  // snapshot was written or skipped as stale; a failed write is logged and
  // returned, and a later snapshot tries again.
  Status save(const ReputationSnapshot& snapshot);

  // A save in two steps that never copies the map: render() turns the
  // store into text while the caller holds the reputation lock, and
  // write() writes that text after the lock is released. The text goes
  // into one SaveText sized once from the last text (no doubling on the
  // way), which write() unmaps: a save costs one text of the file's size
  // while it runs and no copy of the records, and between saves the file
  // holds nothing (at the cap the text is some 21 MiB, and saves come
  // seconds apart). Both block (run them on a blocking pool).
  RenderedReputations render(const ReputationStore& store);
  // The same text in slices (ReputationRender), into such a text; the
  // caller holds the reputation lock for this call and for each step(),
  // then hands the finished render to finish() for its text, which write()
  // takes as it takes render()'s.
  std::unique_ptr<ReputationRender> render_in_slices(const ReputationStore& store);
  RenderedReputations finish(std::unique_ptr<ReputationRender> render);
  // Writes the text unless the file already holds its generation or a
  // newer one, then unmaps it. Returns the bytes written (0 when skipped);
  // a failed write is logged and returned.
  Result<uint64_t> write(RenderedReputations rendered);

  // Bytes of all the texts written (whole files; a failed write counts
  // what it tried).
  uint64_t bytes_written() const;

  // Generation of the newest snapshot on disk (0 before the first save).
  uint64_t landed_generation() const;
  // How many times the file has been written (successfully or not).
  uint64_t writes() const;

 private:
  std::filesystem::path path_;
  mutable std::mutex mu_;
  // Read without waiting for a write in progress.
  std::atomic<uint64_t> writes_{0};
  std::atomic<uint64_t> bytes_{0};
  uint64_t landed_ = 0;
  bool any_landed_ = false;
  // A new save text, sized from the last text's size scaled to the
  // store's records now, or from a guess for the first.
  SaveText new_buffer(const ReputationStore& store);
  void note_rendered(size_t records, size_t bytes);

  // The size of the last text, the next one's guess.
  mutable std::mutex size_mu_;
  size_t last_records_ = 0;
  size_t last_size_ = 0;
};

}  // namespace kovra::network
