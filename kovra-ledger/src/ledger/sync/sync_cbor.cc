// CBOR wire form of the ledger sync messages.
//
// Reading follows the rules of an internally tagged union: a map (tag under
// "type", anywhere in the map) or an array (tag first, then the members in
// order). Members are named by text, by a byte string holding the name, or
// by their 0-based position. No CBOR tag is accepted except tag 2 around
// created_at_ms.

#include <array>
#include <functional>
#include <optional>

#include "ledger/sync/sync_messages.h"
#include "core/utf8.h"
#include "codec/cbor/reader.h"
#include "codec/cbor/writer.h"

namespace kovra::ledger {
namespace {

using cbor::Head;
using cbor::MajorType;
using cbor::Reader;
using cbor::Writer;

// ------------------------------------------------------------ writing

void write_tx(Writer& w, const ComputeCreditTx& tx) {
  // The map's size is declared before its pairs, so it must equal the number written below. A new
  // field needs a new count here, an entry in kTxNames and a case in read_tx.
  w.begin_map(10);
  w.text("tx_id");
  w.text(tx.tx_id);
  w.text("from_wallet");
  w.text(tx.from_wallet);
  w.text("to_wallet");
  w.text(tx.to_wallet);
  w.text("amount");
  w.signed_int(tx.amount);
  w.text("request_id");
  w.text(tx.request_id);
  w.text("step_id");
  w.text(tx.step_id);
  w.text("nonce");
  w.unsigned_int(tx.nonce);
  w.text("created_at_ms");
  // created_at_ms is a u128 and may exceed CBOR's 64-bit integers; read_u128_value is the reading
  // side.
  w.unsigned_big(tx.created_at_ms);
  w.text("signer_pubkey_hex");
  w.text(tx.signer_pubkey_hex);
  w.text("signature_hex");
  w.text(tx.signature_hex);
}

void write_head(Writer& w, const LedgerHead& head) {
  w.begin_map(3);
  w.text("height");
  w.unsigned_int(head.height);
  w.text("tx_chain_hash");
  w.text(head.tx_chain_hash);
  w.text("state_hash");
  w.text(head.state_hash);
}

// Writes a request as a map with its tag first. std::visit needs an overload for each alternative,
// so a new message type does not compile until it has one here. Tags and member names must match
// those in request_variants.
struct RequestWriter {
  Writer& w;
  void operator()(const HeadRequest&) const {
    w.begin_map(1);
    w.text("type");
    w.text("head_request");
  }
  void operator()(const RangeRequest& m) const {
    w.begin_map(3);
    w.text("type");
    w.text("range_request");
    w.text("from_height");
    w.unsigned_int(m.from_height);
    w.text("max_items");
    w.unsigned_int(m.max_items);
  }
  void operator()(const HashProbe& m) const {
    w.begin_map(3);
    w.text("type");
    w.text("hash_probe");
    w.text("from_height");
    w.unsigned_int(m.from_height);
    w.text("to_height");
    w.unsigned_int(m.to_height);
  }
};

// Writes a response in the same way. Each map size counts the "type" pair along with the members,
// so range_response with its 4 members declares 5.
struct ResponseWriter {
  Writer& w;
  void operator()(const HeadResponse& m) const {
    w.begin_map(2);
    w.text("type");
    w.text("head_response");
    w.text("head");
    write_head(w, m.head);
  }
  void operator()(const RangeResponse& m) const {
    w.begin_map(5);
    w.text("type");
    w.text("range_response");
    w.text("from_height");
    w.unsigned_int(m.from_height);
    w.text("end_height");
    w.unsigned_int(m.end_height);
    w.text("has_more");
    w.boolean(m.has_more);
    w.text("txs");
    // The length of this head grows with the count, which is why fit_range_page sets aside the
    // largest one.
    w.begin_array(m.txs.size());
    for (const ComputeCreditTx& tx : m.txs) write_tx(w, tx);
  }
  void operator()(const HashProbeResponse& m) const {
    w.begin_map(4);
    w.text("type");
    w.text("hash_probe_response");
    w.text("from_height");
    w.unsigned_int(m.from_height);
    w.text("to_height");
    w.unsigned_int(m.to_height);
    w.text("segment_hashes");
    w.begin_array(m.segment_hashes.size());
    for (const std::string& h : m.segment_hashes) w.text(h);
  }
  void operator()(const SyncError& m) const {
    w.begin_map(2);
    w.text("type");
    w.text("error");
    w.text("detail");
    w.text(m.detail);
  }
};

// ------------------------------------------------------------ reading

Error plain(std::string text) { return Error(std::move(text)); }

std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

// Skips one item, refusing any tag inside it.
Status skip_item(Reader& r) {
  // Peeking leaves the item unread for the branch that takes it. Containers are walked item by
  // item, since a tag can sit at any depth, in a map key as well as in a value.
  auto head = r.peek_head();
  if (!head.ok()) return head.error();
  switch (head->major) {
    case MajorType::kTag:
      return r.fail("unexpected CBOR tag " + std::to_string(head->argument));
    case MajorType::kArray:
    case MajorType::kMap: {
      bool is_map = head->major == MajorType::kMap;
      auto c = is_map ? r.enter_map() : r.enter_array();
      if (!c.ok()) return c.error();
      for (;;) {
        auto more = r.next(*c);
        if (!more.ok()) return more.error();
        if (!*more) return ok_status();
        Status s = skip_item(r);
        // next advances by one pair in a map, so the value has to be skipped along with its key.
        if (s.ok() && is_map) s = skip_item(r);
        if (!s.ok()) return s;
      }
    }
    default:
      return r.skip_value();
  }
}

// Reads a string given either as text or as a byte string with the same characters. The bytes get
// their UTF-8 check here, so callers receive valid text from both forms. Other types go to
// read_text, whose error is passed on.
Result<std::string> read_text_value(Reader& r) {
  auto head = r.peek_head();
  if (!head.ok()) return head.error();
  if (head->major == MajorType::kBytes) {
    auto bytes = r.read_bytes();
    if (!bytes.ok()) return bytes.error();
    std::string text(bytes->begin(), bytes->end());
    if (!kovra::is_valid_utf8(text)) return r.fail("byte string is not valid UTF-8");
    return text;
  }
  return r.read_text();
}

Result<u128> read_u128_value(Reader& r) {
  // Kept so that errors found after the tag has been consumed still point to where the value
  // starts.
  size_t at = r.position();
  auto head = r.peek_head();
  if (!head.ok()) return head.error();
  if (head->major != MajorType::kTag) {
    auto v = r.read_uint();
    if (!v.ok()) return v.error();
    return static_cast<u128>(*v);
  }
  auto tag = r.read_tag();
  if (!tag.ok()) return tag.error();
  if (*tag != 2) return r.fail_at(at, "unexpected CBOR tag " + std::to_string(*tag));
  auto bytes = r.read_bytes();
  if (!bytes.ok()) return bytes.error();
  // The limit keeps the shift below from pushing high bytes out of the 128 bits. It counts bytes,
  // not value, so 17 bytes are refused even if the first is zero.
  if (bytes->size() > 16) return r.fail_at(at, "integer out of range for u128");
  u128 v = 0;
  // The bytes are big-endian: 01 00 gives 1, then 1 * 256 + 0 = 256. An empty byte string gives 0.
  for (uint8_t b : *bytes) v = (v << 8) | b;
  return v;
}

// How a record is read: its member names in order and the text that names
// it in a length error of the array form.
struct Shape {
  // A member's index in this list is its place in the array form, its integer key in the map form
  // and its case number in the member reader. Reordering the names therefore changes the wire
  // format.
  std::span<const std::string_view> names;
  std::string_view length_expected;  // "struct LedgerHead with 3 elements"
};

using MemberReader = std::function<Status(size_t index, Reader& r)>;

// A member key: its index, none for a key that names no member.
Result<std::optional<size_t>> read_member_key(Reader& r, const Shape& shape) {
  // Text and byte-string keys are compared with the names exactly, and integer keys are taken as
  // positions, so key 1 in a head means tx_chain_hash. An unknown name or a position past the end
  // gives an empty optional, which callers skip. A key of another type is an error.
  auto head = r.peek_head();
  if (!head.ok()) return head.error();
  auto by_name = [&](std::string_view name) -> std::optional<size_t> {
    for (size_t i = 0; i < shape.names.size(); ++i) {
      if (shape.names[i] == name) return i;
    }
    return std::nullopt;
  };
  switch (head->major) {
    case MajorType::kText: {
      auto text = r.read_text();
      if (!text.ok()) return text.error();
      return std::optional<size_t>(by_name(*text));
    }
    case MajorType::kBytes: {
      auto bytes = r.read_bytes();
      if (!bytes.ok()) return bytes.error();
      return std::optional<size_t>(by_name(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
    }
    case MajorType::kUnsigned: {
      auto v = r.read_uint();
      if (!v.ok()) return v.error();
      // Compared at full width before the cast, so a huge position cannot shrink into a valid
      // index.
      if (*v < shape.names.size()) return std::optional<size_t>(static_cast<size_t>(*v));
      return std::optional<size_t>();
    }
    default:
      return plain("invalid type: " + cbor::describe(*head) + ", expected field identifier");
  }
}

// Tracks which members were given, for the duplicate and missing texts.
class Presence {
 public:
  // Sized from the shape, so indexes from read_member_key for the same shape are in range.
  explicit Presence(const Shape& shape) : shape_(shape), seen_(shape.names.size(), false) {}
  // Called before the member's value is read, so a repeated key fails instead of overwriting the
  // first value. Marking goes by index, so "height" followed by key 0 in a head is also a
  // duplicate.
  Status mark(size_t i) {
    if (seen_[i]) return plain("duplicate field " + quoted(shape_.names[i]));
    seen_[i] = true;
    return ok_status();
  }
  Status all_present() const {
    // Reports the first gap in the order of the shape, whatever order the entries arrived in.
    for (size_t i = 0; i < seen_.size(); ++i) {
      if (!seen_[i]) return plain("missing field " + quoted(shape_.names[i]));
    }
    return ok_status();
  }

 private:
  // A reference, so the shape must outlive this object.
  const Shape& shape_;
  std::vector<bool> seen_;
};

// The members of the array form, after anything already taken from it
// (the tag of a message).
Status read_array_members(Reader& r, cbor::Container& c, const Shape& shape,
                          const MemberReader& member) {
  // Position alone decides which member an item is, so all n are required and no Presence is
  // needed.
  const size_t n = shape.names.size();
  for (size_t i = 0; i < n; ++i) {
    auto more = r.next(c);
    if (!more.ok()) return more.error();
    if (!*more) {
      // i is the number of members found. A head given as two items yields "invalid length 2,
      // expected struct LedgerHead with 3 elements".
      return plain("invalid length " + std::to_string(i) + ", expected " +
                   std::string(shape.length_expected));
    }
    Status s = member(i, r);
    if (!s.ok()) return s;
  }
  // Surplus items already make the message an error, but they are read to the end so that the text
  // can give the full count. A tag or a malformed item among them is reported instead.
  size_t extra = 0;
  for (;;) {
    auto more = r.next(c);
    if (!more.ok()) return more.error();
    if (!*more) break;
    Status s = skip_item(r);
    if (!s.ok()) return s;
    ++extra;
  }
  if (extra > 0) {
    // For a head request, which has no members, one surplus item gives "invalid length 1, expected
    // 0 elements in sequence".
    return plain("invalid length " + std::to_string(n + extra) + ", expected " +
                 std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence"));
  }
  return ok_status();
}

// A record nested in a message (a transaction, a head), map or array form.
Status read_record(Reader& r, const Shape& shape, std::string_view struct_name,
                   const MemberReader& member) {
  // A record's shape is known from the start, so its map form is read in one pass with entries in
  // whatever order they come. read_tagged needs two passes because it must find the tag first.
  size_t at = r.position();
  auto head = r.peek_head();
  if (!head.ok()) return head.error();
  if (head->major == MajorType::kArray) {
    auto c = r.enter_array();
    if (!c.ok()) return c.error();
    return read_array_members(r, *c, shape, member);
  }
  if (head->major != MajorType::kMap) return r.type_error(*head, at, struct_name);
  auto c = r.enter_map();
  if (!c.ok()) return c.error();
  Presence presence(shape);
  for (;;) {
    auto more = r.next(*c);
    if (!more.ok()) return more.error();
    if (!*more) break;
    auto key = read_member_key(r, shape);
    if (!key.ok()) return key.error();
    if (!key->has_value()) {
      // The value of an unknown key still has to be consumed, or the loop would take it for the
      // next key.
      Status s = skip_item(r);
      if (!s.ok()) return s;
      continue;
    }
    Status s = presence.mark(**key);
    // member must consume exactly one item, since the loop expects the next key right behind it.
    if (s.ok()) s = member(**key, r);
    if (!s.ok()) return s;
  }
  return presence.all_present();
}

// Appends to out, so callers clear it first. Nothing is reserved from the declared length: the
// vector grows as items are read. After an error, the items before it remain in out.
template <class T, class ReadOne>
Status read_list(Reader& r, std::vector<T>& out, ReadOne read_one) {
  auto c = r.enter_array();
  if (!c.ok()) return c.error();
  for (;;) {
    auto more = r.next(*c);
    if (!more.ok()) return more.error();
    if (!*more) return ok_status();
    T item{};
    Status s = read_one(r, item);
    if (!s.ok()) return s;
    out.push_back(std::move(item));
  }
}

// Joins a read and its store in one expression. On an error, out keeps its old value.
template <class T>
Status assign(Result<T> v, T& out) {
  if (!v.ok()) return v.error();
  out = std::move(v).value();
  return ok_status();
}

// The order must match the case numbers in read_tx. It also fixes the places in the array form.
constexpr std::array<std::string_view, 10> kTxNames = {
    "tx_id",      "from_wallet", "to_wallet",     "amount",            "request_id",
    "step_id",    "nonce",       "created_at_ms", "signer_pubkey_hex", "signature_hex"};
constexpr std::array<std::string_view, 3> kHeadNames = {"height", "tx_chain_hash", "state_hash"};

// Fills tx as the members arrive, so after an error it may be partly set and should not be used.
Status read_tx(Reader& r, ComputeCreditTx& tx) {
  static const Shape shape{kTxNames, "struct ComputeCreditTx with 10 elements"};
  return read_record(r, shape, "struct ComputeCreditTx", [&tx](size_t i, Reader& in) -> Status {
    switch (i) {
      case 0: return assign(read_text_value(in), tx.tx_id);
      case 1: return assign(read_text_value(in), tx.from_wallet);
      case 2: return assign(read_text_value(in), tx.to_wallet);
      case 3: return assign(in.read_int(), tx.amount);
      case 4: return assign(read_text_value(in), tx.request_id);
      case 5: return assign(read_text_value(in), tx.step_id);
      case 6: return assign(in.read_uint(), tx.nonce);
      case 7: return assign(read_u128_value(in), tx.created_at_ms);
      case 8: return assign(read_text_value(in), tx.signer_pubkey_hex);
      // This is index 9. read_record passes on indexes below the number of names, so the default
      // stands for the last member.
      default: return assign(read_text_value(in), tx.signature_hex);
    }
  });
}

// Works like read_tx, with the order of kHeadNames behind the case numbers.
Status read_head_record(Reader& r, LedgerHead& head) {
  static const Shape shape{kHeadNames, "struct LedgerHead with 3 elements"};
  return read_record(r, shape, "struct LedgerHead", [&head](size_t i, Reader& in) -> Status {
    switch (i) {
      case 0: return assign(in.read_uint(), head.height);
      case 1: return assign(read_text_value(in), head.tx_chain_hash);
      default: return assign(read_text_value(in), head.state_hash);
    }
  });
}

// One variant of a tagged union: its tag, its shape and how to read its
// members into the message being built.
template <class Message>
struct Variant {
  // Compared exactly with the value of "type", and listed in the error for an unknown one.
  std::string_view tag;
  Shape shape;
  // Makes the variant's value in `out` and returns its member reader.
  std::function<MemberReader(Message& out)> start;
};

// An entry of a message map other than "type", kept until the tag is known.
struct Deferred {
  // Offsets into the message's bytes rather than copies; the second pass opens a new Reader at
  // each.
  size_t key_offset;
  size_t value_offset;
};

// Reads a message in array or map form. An array has its tag first, so its members can be read
// straight away. In a map the tag may follow the members, so a first pass finds it and notes where
// the other entries lie. Once the tag has chosen the shape, a second pass goes back to those
// offsets and reads or skips each entry.
template <class Message>
Result<Message> read_tagged(std::span<const uint8_t> bytes, std::string_view union_name,
                            std::span<const Variant<Message>> variants) {
  Reader r(bytes);
  auto find_variant = [&](const std::string& tag) -> Result<const Variant<Message>*> {
    for (const Variant<Message>& v : variants) {
      if (v.tag == tag) return &v;
    }
    // Lists the known tags in table order, for example "unknown variant `x`, expected one of
    // `head_request`, `range_request`, `hash_probe`".
    std::string expected;
    for (const Variant<Message>& v : variants) {
      expected += (expected.empty() ? "`" : ", `") + std::string(v.tag) + "`";
    }
    return plain("unknown variant " + quoted(tag) + ", expected one of " + expected);
  };
  auto head = r.peek_head();
  if (!head.ok()) return head.error();

  if (head->major == MajorType::kArray) {
    auto c = r.enter_array();
    if (!c.ok()) return c.error();
    auto more = r.next(*c);
    if (!more.ok()) return more.error();
    if (!*more) return plain("missing field `type`");
    // The tag goes through read_text, without the byte-string form that read_text_value offers for
    // member strings.
    auto tag = r.read_text();
    if (!tag.ok()) return tag.error();
    auto variant = find_variant(*tag);
    if (!variant.ok()) return variant.error();
    Message out;
    // start places the chosen alternative inside out, and the returned reader may hold a reference
    // to it. out must therefore stay in place, with its alternative unchanged, until the members
    // are read.
    MemberReader member = (*variant)->start(out);
    // The tag has already been taken from c, so member 0 is the array's second item and length
    // errors do not count the tag.
    Status s = read_array_members(r, *c, (*variant)->shape, member);
    if (!s.ok()) return s.error();
    return out;
  }
  if (head->major != MajorType::kMap) {
    return plain("invalid type: " + cbor::describe(*head) + ", expected internally tagged enum " +
                 std::string(union_name));
  }

  auto c = r.enter_map();
  if (!c.ok()) return c.error();
  std::optional<std::string> tag;
  std::vector<Deferred> entries;
  for (;;) {
    auto more = r.next(*c);
    if (!more.ok()) return more.error();
    if (!*more) break;
    // Taken before the key is read, because the second pass reads the key again from here.
    size_t key_offset = r.position();
    auto key_head = r.peek_head();
    if (!key_head.ok()) return key_head.error();
    bool is_tag = false;
    if (key_head->major == MajorType::kText) {
      auto key = r.read_text();
      if (!key.ok()) return key.error();
      is_tag = *key == "type";
    } else if (key_head->major == MajorType::kBytes) {
      auto key = r.read_bytes();
      if (!key.ok()) return key.error();
      is_tag = std::string_view(reinterpret_cast<const char*>(key->data()), key->size()) == "type";
    } else {
      // A key of another type cannot name the tag, so "type" has no integer position. Whether such
      // a key names a member is settled in the second pass.
      Status s = skip_item(r);
      if (!s.ok()) return s.error();
    }
    if (is_tag) {
      if (tag) return plain("duplicate field `type`");
      auto value = r.read_text();
      if (!value.ok()) return value.error();
      tag = std::move(value).value();
      continue;
    }
    entries.push_back({key_offset, r.position()});
    // Members may hold the one permitted tag; skipped values are checked
    // for tags once the variant is known.
    Status s = r.skip_value();
    if (!s.ok()) return s.error();
  }
  // Reported after the whole map has been read, so a malformed entry anywhere in it takes
  // precedence.
  if (!tag) return plain("missing field `type`");
  auto variant = find_variant(*tag);
  if (!variant.ok()) return variant.error();
  const Shape& shape = (*variant)->shape;
  Message out;
  MemberReader member = (*variant)->start(out);
  Presence presence(shape);
  for (const Deferred& e : entries) {
    // Stays empty when the shape has no names. The key is then not examined, so its type does not
    // matter, but its value still goes through skip_item.
    std::optional<size_t> index;
    if (!shape.names.empty()) {  // a head request skips every other entry
      // The span runs on to the end of the message, but this Reader takes just the one key at its
      // start.
      Reader key_reader(bytes.subspan(e.key_offset));
      auto key = read_member_key(key_reader, shape);
      if (!key.ok()) return key.error();
      index = *key;
    }
    if (!index) {
      Reader skipped(bytes.subspan(e.value_offset));
      Status s = skip_item(skipped);
      if (!s.ok()) return s.error();
      continue;
    }
    auto key = Result<std::optional<size_t>>(index);
    // Duplicates can be found only now, since it takes the shape to tell that key 0 and
    // "from_height" mean the same member of a range request.
    Status s = presence.mark(**key);
    if (!s.ok()) return s.error();
    Reader value_reader(bytes.subspan(e.value_offset));
    s = member(**key, value_reader);
    if (!s.ok()) return s.error();
  }
  Status all = presence.all_present();
  if (!all.ok()) return all.error();
  return out;
}

// These lists leave out "type", which read_tagged handles itself. Their order must match the index
// tests in the variant tables below.
constexpr std::array<std::string_view, 2> kRangeRequestNames = {"from_height", "max_items"};
constexpr std::array<std::string_view, 2> kHashProbeNames = {"from_height", "to_height"};
constexpr std::array<std::string_view, 1> kHeadResponseNames = {"head"};
constexpr std::array<std::string_view, 4> kRangeResponseNames = {"from_height", "end_height",
                                                                 "has_more", "txs"};
constexpr std::array<std::string_view, 3> kHashProbeResponseNames = {"from_height", "to_height",
                                                                     "segment_hashes"};
constexpr std::array<std::string_view, 1> kErrorNames = {"detail"};

// The table that read_tagged searches for requests, with the tags RequestWriter writes. It is
// built on the first call and kept until the program ends, so the shapes and pointers taken from
// it stay valid.
const std::array<Variant<LedgerSyncRequest>, 3>& request_variants() {
  using Req = LedgerSyncRequest;
  static const std::array<Variant<Req>, 3> variants = {{
      {"head_request", Shape{{}, "struct variant LedgerSyncRequest::HeadRequest with 0 elements"},
       [](Req& out) -> MemberReader {
         out.message = HeadRequest{};
         // Present because start must return a reader; with no names in the shape, it is not
         // called.
         return [](size_t, Reader&) { return ok_status(); };
       }},
      {"range_request",
       Shape{kRangeRequestNames, "struct variant LedgerSyncRequest::RangeRequest with 2 elements"},
       [](Req& out) -> MemberReader {
         // emplace returns a reference into out.message, and the lambda writes through it.
         auto& m = out.message.emplace<RangeRequest>();
         return [&m](size_t i, Reader& r) {
           // The conditional yields the chosen field itself, not a copy, so assign can store into
           // it. This needs both fields to have the same type.
           return assign(r.read_uint(), i == 0 ? m.from_height : m.max_items);
         };
       }},
      {"hash_probe",
       Shape{kHashProbeNames, "struct variant LedgerSyncRequest::HashProbe with 2 elements"},
       [](Req& out) -> MemberReader {
         auto& m = out.message.emplace<HashProbe>();
         return [&m](size_t i, Reader& r) {
           return assign(r.read_uint(), i == 0 ? m.from_height : m.to_height);
         };
       }},
  }};
  return variants;
}

// The same kind of table for responses, with the tags ResponseWriter writes. The tag of SyncError
// is plain "error".
const std::array<Variant<LedgerSyncResponse>, 4>& response_variants() {
  using Resp = LedgerSyncResponse;
  static const std::array<Variant<Resp>, 4> variants = {{
      {"head_response",
       Shape{kHeadResponseNames, "struct variant LedgerSyncResponse::HeadResponse with 1 element"},
       [](Resp& out) -> MemberReader {
         auto& m = out.message.emplace<HeadResponse>();
         // The head is a record of its own, so it may be a map or an array whichever form the
         // message around it has.
         return [&m](size_t, Reader& r) { return read_head_record(r, m.head); };
       }},
      {"range_response",
       Shape{kRangeResponseNames,
             "struct variant LedgerSyncResponse::RangeResponse with 4 elements"},
       [](Resp& out) -> MemberReader {
         auto& m = out.message.emplace<RangeResponse>();
         return [&m](size_t i, Reader& r) -> Status {
           switch (i) {
             case 0: return assign(r.read_uint(), m.from_height);
             case 1: return assign(r.read_uint(), m.end_height);
             case 2: return assign(r.read_bool(), m.has_more);
             // One transaction that cannot be read fails the whole response, so a page is not
             // delivered in part.
             default: m.txs.clear(); return read_list(r, m.txs, read_tx);
           }
         };
       }},
      {"hash_probe_response",
       Shape{kHashProbeResponseNames,
             "struct variant LedgerSyncResponse::HashProbeResponse with 3 elements"},
       [](Resp& out) -> MemberReader {
         auto& m = out.message.emplace<HashProbeResponse>();
         return [&m](size_t i, Reader& r) -> Status {
           switch (i) {
             case 0: return assign(r.read_uint(), m.from_height);
             case 1: return assign(r.read_uint(), m.to_height);
             default:
               m.segment_hashes.clear();
               return read_list(r, m.segment_hashes, [](Reader& in, std::string& s) {
                 // Digests may come as text or as byte strings, like the other string members.
                 return assign(read_text_value(in), s);
               });
           }
         };
       }},
      {"error", Shape{kErrorNames, "struct variant LedgerSyncResponse::Error with 1 element"},
       [](Resp& out) -> MemberReader {
         auto& m = out.message.emplace<SyncError>();
         return [&m](size_t, Reader& r) { return assign(read_text_value(r), m.detail); };
       }},
  }};
  return variants;
}

}  // namespace

std::vector<uint8_t> LedgerSyncRequest::write_cbor(const LedgerSyncRequest& request) {
  std::vector<uint8_t> out;
  // The Writer fills out, so out is declared first and outlives it.
  Writer w(out);
  std::visit(RequestWriter{w}, request.message);
  return out;
}

// fit_range_page and max_probe_segments measure their empty frames with this function, so their
// limits follow a change in the encoding of the frame.
std::vector<uint8_t> LedgerSyncResponse::write_cbor(const LedgerSyncResponse& response) {
  std::vector<uint8_t> out;
  Writer w(out);
  std::visit(ResponseWriter{w}, response.message);
  return out;
}

Result<LedgerSyncRequest> LedgerSyncRequest::read_cbor(std::span<const uint8_t> bytes) {
  // A reference to the static table, so nothing is copied per message.
  const auto& v = request_variants();
  return read_tagged<LedgerSyncRequest>(bytes, "LedgerSyncRequest",
                                        std::span<const Variant<LedgerSyncRequest>>(v));
}

Result<LedgerSyncResponse> LedgerSyncResponse::read_cbor(std::span<const uint8_t> bytes) {
  const auto& v = response_variants();
  // The union's name appears in the error for an item that is neither a map nor an array.
  return read_tagged<LedgerSyncResponse>(bytes, "LedgerSyncResponse",
                                         std::span<const Variant<LedgerSyncResponse>>(v));
}

// Encodes the transaction with write_tx and counts the bytes, so the size matches what a range
// response will contain. The head of the surrounding array is not included; fit_range_page allows
// for it separately.
std::size_t cbor_size(const ComputeCreditTx& tx) {
  std::vector<uint8_t> out;
  Writer w(out);
  write_tx(w, tx);
  return out.size();
}

}  // namespace kovra::ledger
