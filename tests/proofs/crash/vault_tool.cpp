// Helper for the crash and fault proofs: builds large vault files directly
// and decodes vault files into a text form the scripts can compare.
//
//   vault_tool build FILE COUNT KEY   writes a vault of COUNT generated entries
//   vault_tool dump FILE KEY          prints "name\tuser\tphrase\n" per entry
//
// Exit status 0 on success, 2 when the file is malformed or cannot be
// deciphered (the reason on standard error), 64 on bad arguments.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fatal.hpp"
#include "manager/manager.hpp"
#include "resource/resource_file.hpp"
#include "secure/secure.hpp"

namespace moltenbox {
namespace {

constexpr int kUsage = 64;
constexpr int kBadVault = 2;

int usage() {
  std::fputs("usage: vault_tool build FILE COUNT KEY | vault_tool dump FILE KEY\n", stderr);
  return kUsage;
}

// Entries whose fields differ in length, so that the cipher texts do too.
int build(std::string_view file, std::string_view count_text, std::string_view key) {
  std::size_t count = 0;
  const auto [end, ec] =
      std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  if (ec != std::errc() || end != count_text.data() + count_text.size()) return usage();
  std::vector<Password> passwords;
  passwords.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    passwords.push_back({Secret("entry-" + n), Secret("user" + n + "@example.org"),
                         Secret("phrase-" + n + std::string(i % 7, '*'))});
  }
  const ValueCipher cipher(key);
  ResourceFileBin::write(file, encode_vault(passwords, cipher));
  return 0;
}

int dump(std::string_view file, std::string_view key) {
  const ResourceFileBin bin = ResourceFileBin::read(file);
  const VaultLayout check = vault_layout(bin.content);
  if (!check.ok) {
    std::fprintf(stderr, "vault_tool: malformed vault: %.*s\n",
                 static_cast<int>(check.error.size()), check.error.data());
    return kBadVault;
  }
  const ValueCipher cipher(key);
  const std::vector<Password> passwords = decode_vault(bin.content, cipher);
  std::string out;
  for (const Password& p : passwords) {
    out += p.name;
    out += '\t';
    out += p.user;
    out += '\t';
    out += p.phrase;
    out += '\n';
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return kBadVault;
  return 0;
}

int run(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "build") return build(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "dump") return dump(args[1], args[2]);
  return usage();
}

}  // namespace
}  // namespace moltenbox

int main(int argc, char** argv) {
  try {
    return moltenbox::run(argc, argv);
  } catch (const moltenbox::FatalError& e) {
    std::fprintf(stderr, "vault_tool: %s\n", e.what());
    return moltenbox::kBadVault;
  }
}
