// Editing and removing entries of the vault: Manager's members that change
// an entry other than the last, where it lies.
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "manager/manager.hpp"

namespace moltenbox {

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
  // The entry as it was, to put back: the replace itself leaves the arena
  // room enough for that, so putting it back cannot fail.
  const EntryList::Entry was = passwords[i];
  const Secret old_name(was.name), old_user(was.user), old_phrase(was.phrase);
  passwords.replace(i, name, user, phrase);
  try {
    save();
  } catch (const std::bad_alloc&) {
    passwords.replace(i, old_name, old_user, old_phrase);
    throw;
  }
}

void Manager::password_remove(std::size_t i) {
  // As above: the erase leaves the room that putting the entry back takes.
  const EntryList::Entry was = passwords[i];
  const Secret old_name(was.name), old_user(was.user), old_phrase(was.phrase);
  passwords.erase(i);
  try {
    save();
  } catch (const std::bad_alloc&) {
    passwords.insert(i, old_name, old_user, old_phrase);
    throw;
  }
}

}  // namespace moltenbox
