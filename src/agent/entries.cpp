/*
 * Holds the passwords given to the agent and answers requests from them. Each request first drops
 * the entries whose time is up, then looks for its own by same_res and stores, gives out or
 * removes it. Times are in milliseconds, so handle and expire must be given the same clock.
 */
#include "agent/entries.hpp"

#include <algorithm>
#include <utility>

namespace moltenbox {

std::int64_t AgentEntries::Entry::due() const noexcept {
  // The idle limit moves with each get, while ends stays fixed: last_used 5000 and idle_s 60 give
  // 65000, unless ends is sooner.
  return std::min(ends, last_used + std::int64_t{1000} * idle_s);
}

AgentReply AgentEntries::handle(AgentRequest request, std::int64_t now, std::uint32_t pid) {
  using Kind = AgentRequest::Kind;
  // Must come before the search: erasing would invalidate found, and an overdue entry could still
  // be given out or count towards kMaxEntries.
  expire(now);
  const auto same = [&](const Entry& e) { return e.res.same_res(request.res); };
  const auto found = std::find_if(entries_.begin(), entries_.end(), same);
  AgentReply reply;
  switch (request.kind) {
    case Kind::unlock: {
      // A full table still takes a new password for a res it holds, since that replaces an entry.
      if (request.longest_s == 0 || request.idle_s == 0 ||
          (found == entries_.end() && entries_.size() >= kMaxEntries)) {
        reply.kind = AgentReply::Kind::refused;
        break;
      }
      Entry entry{request.res, std::move(request.password), now,
                  now + std::int64_t{1000} * request.longest_s, request.idle_s};
      // Held for the agent's whole life: kept out of swap.
      lock_in_memory(entry.password);
      if (found != entries_.end()) {
        *found = std::move(entry);
      } else {
        entries_.push_back(std::move(entry));
      }
      reply.kind = AgentReply::Kind::ok;
      reply.count = static_cast<std::uint32_t>(entries_.size());
      break;
    }
    case Kind::get:
      if (found == entries_.end()) break;
      if (found->res != request.res) {
        // The account changed since the unlock (a new password, a restore,
        // a file written by hand): this password may no longer be its own.
        entries_.erase(found);
        break;
      }
      found->last_used = now;
      reply.kind = AgentReply::Kind::password;
      reply.password = found->password;
      break;
    case Kind::lock:
      reply.kind = AgentReply::Kind::ok;
      if (found != entries_.end()) {
        entries_.erase(found);
        reply.count = 1;
      }
      break;
    case Kind::lock_all:
      reply.kind = AgentReply::Kind::ok;
      reply.count = static_cast<std::uint32_t>(entries_.size());
      entries_.clear();
      break;
    case Kind::status:
      reply.kind = AgentReply::Kind::status;
      reply.pid = pid;
      reply.entries = static_cast<std::uint32_t>(entries_.size());
      break;
  }
  return reply;
}

void AgentEntries::expire(std::int64_t now) {
  // An entry due exactly now is already gone.
  std::erase_if(entries_, [&](const Entry& e) { return e.due() <= now; });
}

std::optional<std::int64_t> AgentEntries::next_due() const noexcept {
  std::optional<std::int64_t> next;
  for (const Entry& e : entries_) {
    // Stays empty when no entry is held.
    if (!next || e.due() < *next) next = e.due();
  }
  return next;
}

}  // namespace moltenbox
