// Peak memory of loading a large vault file, and how long the load takes.
//
//   vault_peak [entries]          writes a vault of that many entries (default
//                                 1000000) to a new temporary directory, loads
//                                 it in this process and reports the peak
//   vault_peak --write DIR [N]    only writes DIR/res/manager.dat
//   vault_peak --load DIR         only loads it, for /usr/bin/time -v
//
// The peak is the kernel's high-water mark of resident memory (VmHWM), reset
// just before the load, so building the vault beforehand does not count.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/fatal.hpp"
#include "base/secret.hpp"
#include "manager/generator.hpp"
#include "manager/manager.hpp"
#include "resource/resource_file.hpp"
#include "vault_entries.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kKey = "correct horse battery";

// A line of /proc/self/status in kB, or -1.
long status_kb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() &&
        line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

long maxrss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void write_vault(std::size_t n) {
  const std::vector<Password> entries = make_entries(n);
  ResourceFileBin::write(kVaultPath, encode_vault(entries, ValueCipher(kKey)));
}

int load_vault() {
  struct stat st {};
  if (::stat(std::string(kVaultPath).c_str(), &st) != 0) {
    std::perror("vault_peak: stat");
    return 1;
  }
  const auto file_kb = static_cast<double>(st.st_size) / 1024.0;
  const bool reset = reset_peak();
  const long base_kb = status_kb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  const Manager manager = Manager::init(Secret(kKey)).first;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const long peak_kb = status_kb("VmHWM");
  std::cout << "entries          " << manager.passwords.size() << "\n"
            << "file size        " << st.st_size << " bytes\n"
            << "load time        " << took.count() * 1e3 << " ms ("
            << static_cast<double>(st.st_size) / took.count() / 1e6 << " MB/s)\n"
            << "RSS before load  " << base_kb << " kB\n"
            << "peak RSS (VmHWM) " << peak_kb << " kB" << (reset ? "" : " (peak reset failed)")
            << "\n"
            << "ru_maxrss        " << maxrss_kb() << " kB\n"
            << "peak - before    " << peak_kb - base_kb
            << " kB = " << static_cast<double>(peak_kb - base_kb) / file_kb << " x file size\n";
  return 0;
}

int run(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--write" || mode == "--load") {
    if (argc < 3) {
      std::cerr << "usage: vault_peak [--write DIR [N] | --load DIR | N]\n";
      return 2;
    }
    if (::chdir(argv[2]) != 0) {
      std::perror("vault_peak: chdir");
      return 1;
    }
    if (mode == "--load") return load_vault();
    ::mkdir("res", 0700);
    write_vault(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000000);
    return 0;
  }
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  char dir[] = "/tmp/moltenbox-peak-XXXXXX";
  if (::mkdtemp(dir) == nullptr || ::chdir(dir) != 0 || ::mkdir("res", 0700) != 0) {
    std::perror("vault_peak: temporary directory");
    return 1;
  }
  write_vault(n);
  ::malloc_trim(0);  // hand the building's memory back before the baseline
  const int status = load_vault();
  ::unlink(std::string(kVaultPath).c_str());
  ::rmdir("res");
  if (::chdir("/") != 0) std::perror("vault_peak: chdir");
  ::rmdir(dir);
  return status;
}

}  // namespace
}  // namespace moltenbox

int main(int argc, char** argv) {
  try {
    return moltenbox::run(argc, argv);
  } catch (const moltenbox::FatalError& e) {
    std::cerr << e.what() << "\n";
    return moltenbox::kFatalStatus;
  }
}
