/*
 * Turns a DnsMessage into packet bytes and back. Encoding appends the header, the questions and
 * then the three record sections to one buffer, with put_name() and put_record() writing the
 * parts. Decoding moves a single Reader cursor through the packet in the same order, guided only
 * by the four header counts, since nothing on the wire marks where a section ends. Both directions
 * stop at the first error and drop what they had built.
 */
#include "p2p/mdns/dns_message.h"

#include "p2p/core/big_endian.h"

namespace kovra::p2p::mdns {

namespace {


// Writes each dotted part as a length byte and its characters, then a zero byte: "a.local" becomes
// 1 a 5 l o c a l 0, nine bytes. An empty name is just the zero; a final dot adds nothing, while
// "a..b" fails. On failure out may already hold some labels, so callers must discard it.
Status put_name(Bytes& out, const std::string& name) {
  if (name.size() + 1 > kMaxName) return Error("DNS name longer than 255 bytes");
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const std::size_t len = dot - start;
    if (len == 0) return Error("DNS name has an empty label");
    if (len > kMaxLabel) return Error("DNS label longer than 63 bytes");
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return ok_status();
}

// The variant's alternative, not r.type, decides how the data is written, so the caller must keep
// the two in step. The data goes into its own buffer first because its length precedes it on the
// wire.
Status put_record(Bytes& out, const ResourceRecord& r) {
  if (auto st = put_name(out, r.name); !st.ok()) return st;
  append_be16(out, r.type);
  append_be16(out, r.klass);
  append_be32(out, r.ttl);
  Bytes data;
  if (const auto* target = std::get_if<std::string>(&r.data)) {
    if (auto st = put_name(data, *target); !st.ok()) return st;
  } else if (const auto* strings = std::get_if<std::vector<std::string>>(&r.data)) {
    for (const auto& s : *strings) {
      if (s.size() > 255) return Error("TXT string longer than 255 bytes");
      data.push_back(static_cast<std::uint8_t>(s.size()));
      data.insert(data.end(), s.begin(), s.end());
    }
    // TXT data holds at least one string, so an empty list is sent as one zero-length string.
    // read_record() drops empty strings, and the list comes back empty.
    if (strings->empty()) data.push_back(0);
  } else {
    data = std::get<Bytes>(r.data);
  }
  if (data.size() > 0xffff) return Error("DNS record data longer than 65,535 bytes");
  append_be16(out, static_cast<std::uint16_t>(data.size()));
  append(out, data);
  return ok_status();
}

// A bounds-checked cursor over a packet it does not own; the packet must outlive it and the views
// take() returns. A failed u32() may already have consumed two bytes, so a failure means giving up
// the packet.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  bool u16(std::uint16_t& v) {
    if (pos_ + 2 > in_.size()) return false;
    v = static_cast<std::uint16_t>(in_[pos_] << 8 | in_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = static_cast<std::uint32_t>(hi) << 16 | lo;
    return true;
  }
  // Reads a possibly compressed name at the cursor.
  Result<std::string> name() { return name_at(pos_, true); }
  // Collects labels from cursor, following pointers, and leaves cursor just after the name's own
  // bytes. name() passes pos_ itself, so there the reader moves on; read_record() passes a copy.
  // Offsets count from the start of the packet, as pointers do.
  Result<std::string> name_at(std::size_t& cursor, bool advance) {
    std::string out;
    std::size_t at = cursor;
    std::size_t limit = at;  // a pointer must go before every earlier one
    bool jumped = false;
    std::size_t wire = 0;
    for (;;) {
      if (at >= in_.size()) return Error("DNS name runs past the packet");
      const std::uint8_t len = in_[at];
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= in_.size()) return Error("DNS name pointer runs past the packet");
        const std::size_t target = static_cast<std::size_t>(len & 0x3f) << 8 | in_[at + 1];
        // Equality is refused too: a pointer at offset 12 to offset 12 would loop. Since each
        // target must be lower than the last, the number of jumps is finite.
        if (target >= limit) return Error("DNS name pointer does not point backwards");
        // Only the first jump sets the cursor, because the field after the name follows that
        // pointer, not the labels it leads to. For a label at 31 and a pointer at 33, the cursor
        // becomes 35.
        if (!jumped && advance) cursor = at + 2;
        jumped = true;
        limit = target;
        at = target;
        continue;
      }
      if ((len & 0xc0) != 0) return Error("DNS label of an unknown kind");
      if (len == 0) {
        if (!jumped && advance) cursor = at + 1;
        return out;
      }
      if (at + 1 + len > in_.size()) return Error("DNS label runs past the packet");
      wire += len + 1;
      // The extra 1 is for the closing zero byte. Labels reached through pointers count as well,
      // so compression cannot stretch a name.
      if (wire + 1 > kMaxName) return Error("DNS name longer than 255 bytes");
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(in_.data() + at + 1), len);
      at += 1 + len;
    }
  }
  bool take(std::size_t n, ByteView& out) {
    if (pos_ + n > in_.size()) return false;
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  std::size_t pos() const { return pos_; }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

Result<ResourceRecord> read_record(Reader& r) {
  ResourceRecord rec;
  auto name = r.name();
  if (!name.ok()) return name.error();
  rec.name = std::move(name).value();
  std::uint16_t length = 0;
  if (!r.u16(rec.type) || !r.u16(rec.klass) || !r.u32(rec.ttl) || !r.u16(length)) {
    return Error("DNS record cut short");
  }
  // Kept from before take(), since a PTR name has to be read by its place in the whole packet for
  // its pointers to resolve.
  const std::size_t data_start = r.pos();
  ByteView data;
  if (!r.take(length, data)) return Error("DNS record data runs past the packet");
  if (rec.type == static_cast<std::uint16_t>(RecordType::kPtr)) {
    std::size_t cursor = data_start;
    auto target = r.name_at(cursor, true);
    if (!target.ok()) return target.error();
    // The name must end exactly where the record's length says, or the next record would begin at
    // a place the two disagree on.
    if (cursor != data_start + length) return Error("DNS PTR data is not one name");
    rec.data = std::move(target).value();
  } else if (rec.type == static_cast<std::uint16_t>(RecordType::kTxt)) {
    std::vector<std::string> strings;
    for (std::size_t i = 0; i < data.size();) {
      const std::size_t n = data[i];
      if (i + 1 + n > data.size()) return Error("DNS TXT string runs past its record");
      if (n > 0) strings.emplace_back(reinterpret_cast<const char*>(data.data() + i + 1), n);
      i += 1 + n;
    }
    rec.data = std::move(strings);
  } else {
    rec.data = Bytes(data.begin(), data.end());
  }
  return rec;
}

}  // namespace

Result<Bytes> encode_dns(const DnsMessage& m) {
  // Checked before the casts below, which would turn 65,536 entries into a count of 0.
  for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xffff) return Error("DNS section with more than 65,535 entries");
  }
  Bytes out;
  append_be16(out, m.id);
  append_be16(out, m.flags);
  append_be16(out, static_cast<std::uint16_t>(m.questions.size()));
  append_be16(out, static_cast<std::uint16_t>(m.answers.size()));
  append_be16(out, static_cast<std::uint16_t>(m.authorities.size()));
  append_be16(out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto st = put_name(out, q.name); !st.ok()) return st.error();
    append_be16(out, q.type);
    append_be16(out, q.klass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      if (auto st = put_record(out, r); !st.ok()) return st.error();
    }
  }
  return out;
}

// Nothing is reserved from the counts, so a short packet claiming 65,535 records fails at the
// first one absent. Bytes after the last counted record are ignored.
Result<DnsMessage> decode_dns(ByteView packet) {
  Reader r(packet);
  DnsMessage m;
  std::uint16_t counts[4] = {};
  if (!r.u16(m.id) || !r.u16(m.flags)) return Error("DNS header cut short");
  for (auto& c : counts) {
    if (!r.u16(c)) return Error("DNS header cut short");
  }
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    auto name = r.name();
    if (!name.ok()) return name.error();
    q.name = std::move(name).value();
    if (!r.u16(q.type) || !r.u16(q.klass)) return Error("DNS question cut short");
    m.questions.push_back(std::move(q));
  }
  // In wire order; counts[0] belongs to the questions, hence the s + 1 below.
  std::vector<ResourceRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = read_record(r);
      if (!rec.ok()) return rec.error();
      sections[s]->push_back(std::move(rec).value());
    }
  }
  return m;
}

}  // namespace kovra::p2p::mdns
