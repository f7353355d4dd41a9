// Editing and removing entries of the vault: Manager's members that change
// an entry other than the last.
#include <cstddef>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "manager/manager.hpp"

namespace moltenbox {
namespace {

// The list of entries with entry i replaced by replacement, or left out
// when there is none.
EntryList rebuilt(const EntryList& entries, std::size_t i, const EntryList::Entry* replacement) {
  std::size_t bytes = 0;
  for (const EntryList::Entry e : entries) bytes += e.name.size() + e.user.size() + e.phrase.size();
  if (replacement) {
    bytes += replacement->name.size() + replacement->user.size() + replacement->phrase.size();
  }
  EntryList out;
  out.reserve(entries.size(), bytes);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const EntryList::Entry e = k == i && replacement ? *replacement : entries[k];
    if (k == i && !replacement) continue;
    out.push_back(e.name, e.user, e.phrase);
  }
  return out;
}

}  // namespace

std::vector<std::size_t> Manager::password_find(std::string_view name) const {
  const std::string needle = lower(name);
  std::vector<std::size_t> found;
  std::size_t i = 0;
  for (const EntryList::Entry p : passwords) {
    if (lowers_to(p.name, needle)) {
      found.push_back(i);
    }
    ++i;
  }
  return found;
}

void Manager::password_replace(std::size_t i, std::string_view name, std::string_view user,
                               std::string_view phrase) {
  const EntryList::Entry replacement{name, user, phrase};
  EntryList before = std::exchange(passwords, rebuilt(passwords, i, &replacement));
  try {
    save();
  } catch (const std::bad_alloc&) {
    passwords = std::move(before);
    throw;
  }
}

void Manager::password_remove(std::size_t i) {
  EntryList before = std::exchange(passwords, rebuilt(passwords, i, nullptr));
  try {
    save();
  } catch (const std::bad_alloc&) {
    passwords = std::move(before);
    throw;
  }
}

}  // namespace moltenbox
