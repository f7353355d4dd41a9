/*
 * Turns requests and replies into framed bytes and back, and durations into seconds and back. The
 * encoders work out the payload size first, because start_frame writes it into the header, then
 * append the fields in the order the decoders read them. On the receiving side next_frame cuts a
 * payload out of a buffer, and a decoder walks it with a Reader, giving up at the first field that
 * does not fit. A new field therefore needs its size, its put and its get changed together.
 */
#include "agent/protocol.hpp"

#include <charconv>

namespace moltenbox {
namespace {

// One byte for present, two 8-byte ids and five 8-byte numbers: 57 in all. It has to match what
// put_stamp writes, or the length in the header is wrong.
constexpr std::size_t kStampSize = 1 + 2 * 8 + 5 * 8;
constexpr std::size_t kResSize = 2 * 8;

void put_u8(Secret& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

void put_u32(Secret& out, std::uint32_t v) {
  // Lowest byte first whatever the machine's own order: 258 goes out as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u64(Secret& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_i64(Secret& out, std::int64_t v) { put_u64(out, static_cast<std::uint64_t>(v)); }

void put_stamp(Secret& out, const FileStamp& s) {
  put_u8(out, s.present ? 1 : 0);
  put_u64(out, s.dev);
  put_u64(out, s.ino);
  for (const std::int64_t v : {s.size, s.mtime_sec, s.mtime_nsec, s.ctime_sec, s.ctime_nsec}) {
    put_i64(out, v);
  }
}

void put_password(Secret& out, std::string_view p) {
  put_u32(out, static_cast<std::uint32_t>(p.size()));
  out.append(p);
}

// A frame of payload_size bytes to come: the header with its length, room
// for the rest, the version and the kind.
Secret start_frame(std::size_t payload_size, std::uint8_t kind) {
  Secret out;
  // Room for the whole frame is taken before the first byte, so that the later appends, the
  // password's among them, fit without growing the buffer.
  reserve_wiped(out, kFrameHeader + payload_size);
  // The length counts the payload only, not its own 4 bytes.
  put_u32(out, static_cast<std::uint32_t>(payload_size));
  put_u8(out, kAgentVersion);
  put_u8(out, kind);
  return out;
}

// The cursor over a payload: each get checks the bytes that remain first.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool u8(std::uint8_t& v) {
    if (in_.empty()) return false;
    v = static_cast<std::uint8_t>(in_.front());
    in_.remove_prefix(1);
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint64_t wide = 0;
    if (!bytes(4, wide)) return false;
    v = static_cast<std::uint32_t>(wide);
    return true;
  }
  bool u64(std::uint64_t& v) { return bytes(8, v); }
  bool i64(std::int64_t& v) {
    std::uint64_t u = 0;
    if (!u64(u)) return false;
    v = static_cast<std::int64_t>(u);
    return true;
  }
  bool stamp(FileStamp& s) {
    std::uint8_t present = 0;
    // A byte other than 0 or 1 is refused, so each value of present has a single encoding.
    if (!u8(present) || present > 1) return false;
    s.present = present == 1;
    return u64(s.dev) && u64(s.ino) && i64(s.size) && i64(s.mtime_sec) && i64(s.mtime_nsec) &&
           i64(s.ctime_sec) && i64(s.ctime_nsec);
  }
  bool res(ResIdentity& r) { return u64(r.dev) && u64(r.ino); }
  bool password(Secret& p) {
    std::uint32_t n = 0;
    // The length is held against the bytes that remain before anything is taken. On failure its
    // own 4 bytes are already consumed, so the Reader is of no further use.
    if (!u32(n) || n == 0 || n > kMaxPassword || n > in_.size()) return false;
    p = Secret(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  [[nodiscard]] bool done() const noexcept { return in_.empty(); }

 private:
  // Reads n bytes, at most 8, lowest first; v is left alone when too few remain.
  bool bytes(std::size_t n, std::uint64_t& v) {
    if (in_.size() < n) return false;
    v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Through unsigned char first: where char is signed, a byte of 0x80 or more would otherwise
      // widen with its upper bits set and spoil the rest of v.
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
    }
    in_.remove_prefix(n);
    return true;
  }
  // A view of what is still unread; the payload's bytes must outlive the Reader.
  std::string_view in_;
};

// The version and the kind, which every payload begins with.
bool head(Reader& in, std::uint8_t& kind) {
  std::uint8_t version = 0;
  return in.u8(version) && version == kAgentVersion && in.u8(kind);
}

}  // namespace

Secret encode_request(const AgentRequest& r) {
  using Kind = AgentRequest::Kind;
  // The version and the kind. A get comes to 2 + 16 + 114 = 132 bytes; an unlock with an 8-byte
  // password adds 12 for its two times and the password's length, then 8, making 152.
  std::size_t size = 2;
  if (r.kind == Kind::unlock || r.kind == Kind::get || r.kind == Kind::lock) size += kResSize;
  if (r.kind == Kind::unlock || r.kind == Kind::get) size += 2 * kStampSize;
  if (r.kind == Kind::unlock) size += 4 + 4 + 4 + r.password.size();
  Secret out = start_frame(size, static_cast<std::uint8_t>(r.kind));
  if (r.kind == Kind::unlock || r.kind == Kind::get || r.kind == Kind::lock) {
    put_u64(out, r.res.dev);
    put_u64(out, r.res.ino);
  }
  if (r.kind == Kind::unlock || r.kind == Kind::get) {
    put_stamp(out, r.res.account);
    put_stamp(out, r.res.verifier);
  }
  if (r.kind == Kind::unlock) {
    put_u32(out, r.longest_s);
    put_u32(out, r.idle_s);
    put_password(out, r.password);
  }
  return out;
}

Secret encode_reply(const AgentReply& r) {
  using Kind = AgentReply::Kind;
  std::size_t size = 2;
  if (r.kind == Kind::ok) size += 4;
  if (r.kind == Kind::password) size += 4 + r.password.size();
  if (r.kind == Kind::status) size += 8;
  Secret out = start_frame(size, static_cast<std::uint8_t>(r.kind));
  if (r.kind == Kind::ok) put_u32(out, r.count);
  if (r.kind == Kind::password) put_password(out, r.password);
  if (r.kind == Kind::status) {
    put_u32(out, r.pid);
    put_u32(out, r.entries);
  }
  return out;
}

std::optional<AgentRequest> decode_request(std::string_view payload) {
  using Kind = AgentRequest::Kind;
  Reader in(payload);
  std::uint8_t kind = 0;
  // The range is checked before the cast below, so that r.kind is one of the named kinds.
  if (!head(in, kind) || kind < 1 || kind > 5) return std::nullopt;
  AgentRequest r;
  r.kind = static_cast<Kind>(kind);
  if (r.kind == Kind::unlock || r.kind == Kind::get || r.kind == Kind::lock) {
    // A lock stops here: its stamps keep their defaults, so it can be matched with same_res but
    // not with the full comparison.
    if (!in.res(r.res)) return std::nullopt;
  }
  if (r.kind == Kind::unlock || r.kind == Kind::get) {
    if (!in.stamp(r.res.account) || !in.stamp(r.res.verifier)) return std::nullopt;
  }
  if (r.kind == Kind::unlock) {
    if (!in.u32(r.longest_s) || !in.u32(r.idle_s) || !in.password(r.password)) {
      return std::nullopt;
    }
  }
  if (!in.done()) return std::nullopt;
  return r;
}

std::optional<AgentReply> decode_reply(std::string_view payload) {
  using Kind = AgentReply::Kind;
  Reader in(payload);
  std::uint8_t kind = 0;
  if (!head(in, kind) || kind < 1 || kind > 5) return std::nullopt;
  AgentReply r;
  r.kind = static_cast<Kind>(kind);
  // Kinds without a body, none and refused, pass these three tests and need only be at the end of
  // the payload.
  if (r.kind == Kind::ok && !in.u32(r.count)) return std::nullopt;
  if (r.kind == Kind::password && !in.password(r.password)) return std::nullopt;
  if (r.kind == Kind::status && !(in.u32(r.pid) && in.u32(r.entries))) return std::nullopt;
  if (!in.done()) return std::nullopt;
  return r;
}

Frame next_frame(std::string_view buffer) noexcept {
  if (buffer.size() < kFrameHeader) return {};
  std::size_t n = 0;
  for (std::size_t i = 0; i < kFrameHeader; ++i) {
    n |= static_cast<std::size_t>(static_cast<unsigned char>(buffer[i])) << (8 * i);
  }
  // Told from the header alone, so a reader need not buffer an oversized payload to turn it down.
  if (n > kMaxPayload) return {Frame::Status::too_long, {}, 0};
  // Cannot wrap below zero, since the header's size was checked first.
  if (buffer.size() - kFrameHeader < n) return {};
  // The payload points into buffer: it must be used before the caller erases size bytes from the
  // front.
  return {Frame::Status::whole, buffer.substr(kFrameHeader, n), kFrameHeader + n};
}

std::optional<std::uint32_t> parse_duration(std::string_view text) noexcept {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's':
        text.remove_suffix(1);
        break;
      case 'm':
        unit = 60;
        text.remove_suffix(1);
        break;
      case 'h':
        unit = 60 * 60;
        text.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so the end test refuses "1h30m",
  // which is "1h30" by now. A lone "m" has become empty text.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Dividing the limit keeps a huge n from overflowing the product. For "10m" the bound is 86400 /
  // 60 = 1440 and the result 600; for "25h" it is 24, so nothing is returned.
  if (n == 0 || n > kMaxLongest / unit) return std::nullopt;
  return static_cast<std::uint32_t>(n * unit);
}

std::string duration_text(std::uint32_t seconds) {
  std::string out;
  const std::uint32_t h = seconds / 3600;
  // Whole minutes past the last full hour: 5430 seconds give 90 % 60 = 30, and the text
  // "1h30m30s".
  const std::uint32_t m = seconds / 60 % 60;
  const std::uint32_t s = seconds % 60;
  if (h != 0) out += std::to_string(h) + "h";
  if (m != 0) out += std::to_string(m) + "m";
  // Zero seconds still gives "0s", never an empty text.
  if (s != 0 || out.empty()) out += std::to_string(s) + "s";
  return out;
}

}  // namespace moltenbox
