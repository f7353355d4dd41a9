// What the agent holds: a master password per res, with the account files
// it was unlocked against and the times it goes at. Pure: the caller gives
// the time (milliseconds on a clock that runs through a suspend) and does
// the I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "agent/protocol.hpp"
#include "base/secret.hpp"

namespace moltenbox {

class AgentEntries {
 public:
  // More vaults than this are refused an entry.
  static constexpr std::size_t kMaxEntries = 64;

  // The reply to a request at time now, after the entries that are due
  // have gone. unlock: the res's entry (made or replaced; ok, or refused
  // when kMaxEntries others are held or its times are 0). get: the
  // password when the res's entry was unlocked against the same account
  // files (its idle time starts again); when they differ the entry goes
  // and the reply is none. lock: ok with the count forgotten (0 or 1).
  // lock-all: ok with the count forgotten. status: pid and the count held.
  [[nodiscard]] AgentReply handle(AgentRequest request, std::int64_t now, std::uint32_t pid);

  // Forgets the entries whose idle time or longest time has passed at now.
  void expire(std::int64_t now);

  // When the next entry is due, or nothing when none is held.
  [[nodiscard]] std::optional<std::int64_t> next_due() const noexcept;

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    ResIdentity res;
    Secret password;
    std::int64_t last_used = 0;
    std::int64_t ends = 0;  // the unlock's time and its longest time
    std::uint32_t idle_s = 0;
    [[nodiscard]] std::int64_t due() const noexcept;
  };
  std::vector<Entry> entries_;
};

}  // namespace moltenbox
