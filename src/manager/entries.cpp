#include "manager/entries.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "base/secret.hpp"

namespace moltenbox {

void EntryList::reserve(std::size_t entries, std::size_t bytes) {
  bytes_.reserve(bytes_.size() + bytes);
  ends_.reserve(ends_.size() + 3 * entries * sizeof(std::uint64_t));
}

void EntryList::push_back(std::string_view name, std::string_view user, std::string_view phrase) {
  const std::size_t bytes_before = bytes_.size();
  const std::size_t ends_before = ends_.size();
  try {
    for (const std::string_view f : {name, user, phrase}) {
      append_field(f.size(), [&](char* out) {
        if (!f.empty()) std::memcpy(out, f.data(), f.size());
        return f.size();
      });
    }
  } catch (...) {
    // Fields already copied are wiped and uncounted, since a partial entry would shift every later
    // one.
    bytes_.shrink_to(bytes_before);
    ends_.shrink_to(ends_before);
    fields_ = ends_before / sizeof(std::uint64_t);
    throw;
  }
}

void EntryList::pop_back() noexcept {
  if (fields_ < 3) return;
  fields_ -= 3;
  bytes_.shrink_to(fields_ == 0 ? 0 : end_of(fields_ - 1));
  ends_.shrink_to(fields_ * sizeof(std::uint64_t));
  // The last entry ends its run, if it is in one: the run only gets
  // shorter, with nothing to allocate.
  if (!stored_.empty() && stored_.back().first + stored_.back().count > size()) {
    if (--stored_.back().count == 0) stored_.pop_back();
  }
}

namespace {

// True when field lies in [from, from + n): a view into the list itself.
bool lies_in(std::string_view field, const char* from, std::size_t n) noexcept {
  const std::less<const char*> before;
  return !field.empty() && !before(field.data(), from) && before(field.data(), from + n);
}

}  // namespace

void EntryList::shift_ends(std::size_t f, std::uint64_t delta) noexcept {
  char* const at = ends_.data();
  for (; f < fields_; ++f) {
    std::uint64_t e;
    std::memcpy(&e, at + f * sizeof e, sizeof e);
    e += delta;
    std::memcpy(at + f * sizeof e, &e, sizeof e);
  }
}

void EntryList::unnote(std::size_t i) {
  for (auto run = stored_.begin(); run != stored_.end(); ++run) {
    if (i < run->first) return;
    if (i >= run->first + run->count) continue;
    if (run->count == 1) {
      stored_.erase(run);
    } else if (i == run->first) {
      ++run->first;
      ++run->record;
      --run->count;
    } else if (i == run->first + run->count - 1) {
      --run->count;
    } else {
      const StoredRun after{i + 1, run->first + run->count - (i + 1),
                            run->record + (i + 1 - run->first)};
      run->count = i - run->first;
      stored_.insert(run + 1, after);
    }
    return;
  }
}

EntryList::Room EntryList::open_room(std::size_t entries, std::size_t bytes) {
  constexpr std::size_t kEnd = sizeof(std::uint64_t);
  bytes_.reserve(bytes_.size() + bytes);
  ends_.reserve(ends_.size() + 3 * entries * kEnd);
  Room room;
  room.base_ = bytes_.size();
  room.entries_ = entries;
  room.fields = bytes_.extend(bytes);
  room.ends_ = ends_.extend(3 * entries * kEnd);
  return room;
}

void EntryList::close_room(const Room& room, bool filled) noexcept {
  if (filled) {
    fields_ += 3 * room.entries_;
    return;
  }
  bytes_.shrink_to(room.base_);
  ends_.shrink_to(fields_ * sizeof(std::uint64_t));
}

void EntryList::note_stored(std::size_t first) {
  stored_.clear();
  if (first < size()) stored_.push_back({first, size() - first, 0});
}

void EntryList::replace(std::size_t i, std::string_view name, std::string_view user,
                        std::string_view phrase) {
  if (lies_in(name, bytes_.data(), bytes_.capacity()) ||
      lies_in(user, bytes_.data(), bytes_.capacity()) ||
      lies_in(phrase, bytes_.data(), bytes_.capacity())) {
    // They would move or be overwritten under the copy.
    const Secret n(name), u(user), p(phrase);
    replace(i, n, u, p);
    return;
  }
  const std::size_t f = 3 * i;
  const std::size_t start = f == 0 ? 0 : end_of(f - 1);
  const std::size_t old_end = end_of(f + 2);
  const std::size_t size = bytes_.size();
  const std::size_t now = name.size() + user.size() + phrase.size();
  const std::size_t was = old_end - start;
  // Everything that can fail first, while nothing has changed.
  if (now > was) bytes_.reserve(size + (now - was));
  unnote(i);
  char* const data = bytes_.data();
  if (now > was) {
    static_cast<void>(bytes_.extend(now - was));
    std::memmove(data + start + now, data + old_end, size - old_end);
  } else if (now < was) {
    std::memmove(data + start + now, data + old_end, size - old_end);
    bytes_.shrink_to(size - (was - now));  // wipes what was left over at the end
  }
  std::size_t at = start;
  for (const std::string_view field : {name, user, phrase}) {
    if (!field.empty()) std::memcpy(data + at, field.data(), field.size());
    at += field.size();
  }
  set_end(f, start + name.size());
  set_end(f + 1, start + name.size() + user.size());
  set_end(f + 2, start + now);
  shift_ends(f + 3, static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(was));
}

void EntryList::erase(std::size_t i) {
  unnote(i);  // the one step that can fail
  for (StoredRun& run : stored_) {
    if (run.first > i) --run.first;
  }
  const std::size_t f = 3 * i;
  const std::size_t start = f == 0 ? 0 : end_of(f - 1);
  const std::size_t old_end = end_of(f + 2);
  const std::size_t size = bytes_.size();
  char* const data = bytes_.data();
  std::memmove(data + start, data + old_end, size - old_end);
  bytes_.shrink_to(size - (old_end - start));
  constexpr std::size_t kEnd = sizeof(std::uint64_t);
  char* const ends = ends_.data();
  std::memmove(ends + f * kEnd, ends + (f + 3) * kEnd, (fields_ - f - 3) * kEnd);
  fields_ -= 3;
  ends_.shrink_to(fields_ * kEnd);
  shift_ends(f, static_cast<std::uint64_t>(0) - (old_end - start));
}

void EntryList::insert(std::size_t i, std::string_view name, std::string_view user,
                       std::string_view phrase) {
  if (lies_in(name, bytes_.data(), bytes_.capacity()) ||
      lies_in(user, bytes_.data(), bytes_.capacity()) ||
      lies_in(phrase, bytes_.data(), bytes_.capacity())) {
    const Secret n(name), u(user), p(phrase);
    insert(i, n, u, p);
    return;
  }
  constexpr std::size_t kEnd = sizeof(std::uint64_t);
  const std::size_t f = 3 * i;
  const std::size_t start = f == 0 ? 0 : end_of(f - 1);
  const std::size_t size = bytes_.size();
  const std::size_t len = name.size() + user.size() + phrase.size();
  bytes_.reserve(size + len);
  ends_.reserve(ends_.size() + 3 * kEnd);
  // A run that goes on past i parts there.
  for (auto run = stored_.begin(); run != stored_.end(); ++run) {
    if (run->first < i && i < run->first + run->count) {
      const StoredRun after{i, run->first + run->count - i, run->record + (i - run->first)};
      run->count = i - run->first;
      stored_.insert(run + 1, after);
      break;
    }
  }
  for (StoredRun& run : stored_) {
    if (run.first >= i) ++run.first;
  }
  char* const data = bytes_.data();
  static_cast<void>(bytes_.extend(len));
  std::memmove(data + start + len, data + start, size - start);
  std::size_t at = start;
  for (const std::string_view field : {name, user, phrase}) {
    if (!field.empty()) std::memcpy(data + at, field.data(), field.size());
    at += field.size();
  }
  static_cast<void>(ends_.extend(3 * kEnd));
  char* const ends = ends_.data();
  std::memmove(ends + (f + 3) * kEnd, ends + f * kEnd, (fields_ - f) * kEnd);
  fields_ += 3;
  set_end(f, start + name.size());
  set_end(f + 1, start + name.size() + user.size());
  set_end(f + 2, start + len);
  shift_ends(f + 3, len);
}

namespace {

// The three fields lie back to back in the list's arena: one hash over all
// their bytes, with where the first two end mixed in, so that "ab","c" and
// "a","bc" part.
std::uint64_t triple_hash(const EntryList::Entry& e) noexcept {
  const std::string_view all(
      e.name.data(), static_cast<std::size_t>(e.phrase.data() - e.name.data()) + e.phrase.size());
  const std::uint64_t split = (std::uint64_t{e.name.size()} << 32) ^ e.user.size();
  return std::hash<std::string_view>{}(all) ^ (split * 0x9e3779b97f4a7c15ULL);
}

bool same(const EntryList::Entry& a, const EntryList::Entry& b) noexcept {
  return a.name == b.name && a.user == b.user && a.phrase == b.phrase;
}

template <class Hash>
KnownSkip skip_known_by(const EntryList& vault, const EntryList& imported, Hash hash_of) {
  // An open-addressed table of positions, sized once: no node to allocate
  // per entry, and a slot of 8 bytes, so that the table of a large import
  // stays small and a probe is mostly one cache line.
  struct Slot {
    std::uint32_t tag = 0;  // the hash's high half
    std::uint32_t ref = 0;  // 0 empty; 1 + i for vault[i]; 1 + vault.size() + j for imported[j]
  };
  const std::size_t total = vault.size() + imported.size();
  if (total >= UINT32_MAX) throw std::length_error("too many entries to compare");
  std::size_t size = 16;
  while (size < 2 * total) size *= 2;
  std::vector<Slot> table(size);
  const std::size_t mask = size - 1;
  const auto entry_of = [&](std::size_t ref) {
    return ref <= vault.size() ? vault[ref - 1] : imported[ref - 1 - vault.size()];
  };
  // Every hash first, in one pass over the fields; the probes then fetch
  // their slots a few entries ahead, since each lands at random in a table
  // larger than the caches.
  std::vector<std::uint64_t> hashes(total);
  for (std::size_t i = 0; i < vault.size(); ++i) hashes[i] = hash_of(vault[i]);
  for (std::size_t j = 0; j < imported.size(); ++j) hashes[vault.size() + j] = hash_of(imported[j]);
  constexpr std::size_t kAhead = 8;
  // Inserts e as ref; when an equal entry is there already, inserts nothing
  // and returns that one's ref instead of 0.
  const auto insert = [&](const EntryList::Entry& e, std::size_t ref) -> std::size_t {
    if (ref - 1 + kAhead < total) {
      __builtin_prefetch(&table[static_cast<std::size_t>(hashes[ref - 1 + kAhead]) & mask], 1);
    }
    const std::uint64_t hash = hashes[ref - 1];
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
      Slot& slot = table[at];
      if (slot.ref == 0) {
        slot = {tag, static_cast<std::uint32_t>(ref)};
        return 0;
      }
      if (slot.tag == tag && same(entry_of(slot.ref), e)) return slot.ref;
    }
  };
  for (std::size_t i = 0; i < vault.size(); ++i) static_cast<void>(insert(vault[i], 1 + i));
  KnownSkip out;
  out.fresh.reserve(imported.size());
  for (std::size_t j = 0; j < imported.size(); ++j) {
    const std::size_t equal = insert(imported[j], 1 + vault.size() + j);
    if (equal == 0) {
      out.fresh.push_back(j);
    } else if (equal <= vault.size()) {
      ++out.in_vault;
    } else {
      ++out.repeated;
    }
  }
  return out;
}

}  // namespace

KnownSkip skip_known(const EntryList& vault, const EntryList& imported) {
  return skip_known_by(vault, imported, [](const EntryList::Entry& e) { return triple_hash(e); });
}

KnownSkip skip_known(const EntryList& vault, const EntryList& imported, EntryHash hash) {
  return skip_known_by(vault, imported, hash);
}

}  // namespace moltenbox
