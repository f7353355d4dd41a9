// Test helper: what /proc says about the mappings of a process, to see
// which memory is locked and kept out of core dumps.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace moltenbox {

struct Mapping {
  std::uint64_t start = 0, end = 0;
  std::string flags;  // VmFlags: "lo" locked, "dd" not dumped
  [[nodiscard]] bool locked() const { return has(" lo"); }
  [[nodiscard]] bool not_dumped() const { return has(" dd"); }
  [[nodiscard]] bool has(const std::string& flag) const {
    return (flags + " ").find(flag + " ") != std::string::npos;
  }
};

// The mapping of process pid (0: this one) that holds address; start == end
// when none does.
inline Mapping mapping_at(std::uint64_t address, pid_t pid = 0) {
  std::ifstream smaps(pid == 0 ? "/proc/self/smaps" : "/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  Mapping current;
  bool inside = false;
  while (std::getline(smaps, line)) {
    if (line.rfind("VmFlags:", 0) == 0) {
      if (inside) {
        current.flags = line.substr(8);
        return current;
      }
      continue;
    }
    const std::size_t dash = line.find('-');
    const std::size_t space = line.find(' ');
    if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
    if (line.find_first_not_of("0123456789abcdef") != dash) continue;
    current.start = std::stoull(line.substr(0, dash), nullptr, 16);
    current.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
    inside = current.start <= address && address < current.end;
  }
  return {};
}

inline Mapping mapping_at(const void* p, pid_t pid = 0) {
  return mapping_at(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)), pid);
}

// VmLck of /proc/PID/status in bytes.
inline std::uint64_t locked_bytes(pid_t pid = 0) {
  std::ifstream status(pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmLck:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      std::uint64_t kib = 0;
      fields >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

}  // namespace moltenbox
