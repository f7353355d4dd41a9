// Test helper: what /proc says about the mappings of a process, to see
// which memory is locked and kept out of core dumps, and where a secret
// still lies in it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// Where needle lies in the readable memory of pid: the start of each copy.
inline std::vector<std::uint64_t> copies_in_memory(pid_t pid, std::string_view needle) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) throw std::runtime_error("cannot open " + proc + "/mem");
  std::vector<std::uint64_t> found;
  std::string line;
  std::vector<char> buf;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.empty() || perms[0] != 'r') continue;
    const std::size_t dash = range.find('-');
    const auto start = std::stoull(range.substr(0, dash), nullptr, 16);
    const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // The sanitizers' shadow reservations run to terabytes of zero pages.
    if (end - start > (std::uint64_t{1} << 32)) continue;
    buf.resize(static_cast<std::size_t>(end - start));
    const ssize_t n = ::pread(mem, buf.data(), buf.size(), static_cast<off_t>(start));
    if (n <= 0) continue;
    const std::string_view region(buf.data(), static_cast<std::size_t>(n));
    for (std::size_t at = region.find(needle); at != std::string_view::npos;
         at = region.find(needle, at + 1)) {
      found.push_back(start + at);
    }
  }
  ::close(mem);
  return found;
}

}  // namespace moltenbox
