// The vault the benchmarks measure: names of about 12 bytes, user names of
// about 10, generated passphrases of 20, like a large real vault.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "manager/generator.hpp"
#include "manager/manager.hpp"

namespace moltenbox {

inline std::vector<Password> make_entries(std::size_t n) {
  static constexpr std::array<std::string_view, 5> kSites = {"Alpha", "Bravo", "Delta", "Gamma",
                                                             "Omega"};
  std::vector<Password> out;
  out.reserve(n);
  char buf[32];
  for (std::size_t i = 0; i < n; ++i) {
    Password p;
    std::snprintf(buf, sizeof buf, "%s-%06zu", kSites[i % kSites.size()].data(), i % 1000000);
    p.name = Secret(std::string_view(buf));
    std::snprintf(buf, sizeof buf, "user%06zu", i % 1000000);
    p.user = Secret(std::string_view(buf));
    p.phrase.resize(20);
    generate_characters(possible_characters(true, true), p.phrase.data(), p.phrase.size());
    out.push_back(std::move(p));
  }
  return out;
}

// A vault of n such entries in memory, as a load would leave it.
inline Manager make_manager(std::size_t n, std::string_view key) {
  Manager m{{}, Secret(key), {}};
  for (const Password& p : make_entries(n)) m.passwords.push_back(p.name, p.user, p.phrase);
  return m;
}

}  // namespace moltenbox
