// What moltenbox-cli and its agent say to each other over the agent's UNIX
// socket: requests and replies as values, their bytes, and the frames they
// travel in. Pure: no I/O.
//
// A frame is a payload length (u32 LE) and the payload, at most
// kMaxPayload bytes. A payload starts with the version (u8, kVersion) and
// the kind (u8); then, every integer little-endian:
//
//   request  unlock    res, stamps, longest (u32 s), idle (u32 s), password
//            get       res, stamps
//            lock      res
//            lock-all, status   nothing
//   reply    ok        count (u32: entries forgotten or held)
//            password  password
//            none, refused      nothing
//            status    pid (u32), entries (u32)
//
// res is its device and inode (u64 each); stamps are those of res/auth.dat
// and res/auth.hash, each present (u8 0 or 1), device, inode (u64), size,
// mtime seconds and nanoseconds, ctime seconds and nanoseconds (i64); a
// password is its length (u32, 1 to kMaxPassword) and its bytes. A payload
// with bytes left over, too few, another version or an unknown kind is no
// message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace moltenbox {

inline constexpr std::uint8_t kAgentVersion = 1;
inline constexpr std::size_t kFrameHeader = 4;
// The longest line a password is read from.
inline constexpr std::size_t kMaxPassword = std::size_t{1} << 20;
inline constexpr std::size_t kMaxPayload = kMaxPassword + 256;

// One account file as it was seen: a later change of its bytes by any
// route (a rename over it, a rewrite in place, a restore) changes one of
// these.
struct FileStamp {
  bool present = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A res (its directory's device and inode: two vaults never share one) and
// its account files as they are now.
struct ResIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  FileStamp account;   // res/auth.dat
  FileStamp verifier;  // res/auth.hash
  [[nodiscard]] bool same_res(const ResIdentity& o) const noexcept {
    return dev == o.dev && ino == o.ino;
  }
  friend bool operator==(const ResIdentity&, const ResIdentity&) = default;
};

struct AgentRequest {
  enum class Kind : std::uint8_t { unlock = 1, get = 2, lock = 3, lock_all = 4, status = 5 };
  Kind kind = Kind::status;
  ResIdentity res;              // unlock, get (whole), lock (dev and ino)
  std::uint32_t longest_s = 0;  // unlock
  std::uint32_t idle_s = 0;     // unlock
  Secret password;              // unlock
};

struct AgentReply {
  enum class Kind : std::uint8_t { ok = 1, password = 2, none = 3, refused = 4, status = 5 };
  Kind kind = Kind::none;
  std::uint32_t count = 0;    // ok
  Secret password;            // password
  std::uint32_t pid = 0;      // status
  std::uint32_t entries = 0;  // status
};

// The whole frame (header and payload) of a message.
[[nodiscard]] Secret encode_request(const AgentRequest& r);
[[nodiscard]] Secret encode_reply(const AgentReply& r);

// The message of a payload (without its header), or nothing.
[[nodiscard]] std::optional<AgentRequest> decode_request(std::string_view payload);
[[nodiscard]] std::optional<AgentReply> decode_reply(std::string_view payload);

// The first frame of buffer: more bytes are needed, it is there (payload
// and the bytes it takes with its header), or its header announces more
// than kMaxPayload.
struct Frame {
  enum class Status { partial, whole, too_long };
  Status status = Status::partial;
  std::string_view payload;
  std::size_t size = 0;
};
[[nodiscard]] Frame next_frame(std::string_view buffer) noexcept;

// How long the agent keeps a password unless told otherwise: forgotten
// after kDefaultIdle unused, and kDefaultLongest after the unlock at most.
inline constexpr std::uint32_t kDefaultIdle = 10 * 60;
inline constexpr std::uint32_t kDefaultLongest = 2 * 60 * 60;
inline constexpr std::uint32_t kMaxLongest = 24 * 60 * 60;

// A time such as 90s, 10m, 2h or 90 (seconds), in seconds: from 1 second
// to kMaxLongest; nothing for any other text.
[[nodiscard]] std::optional<std::uint32_t> parse_duration(std::string_view text) noexcept;

// seconds in hours, minutes and seconds, the units that are not 0: "2h",
// "10m", "1m30s".
[[nodiscard]] std::string duration_text(std::uint32_t seconds);

}  // namespace moltenbox
