/*
 * Stateless helpers for the verbs: messages, loading the vault, wording counts, time stamps and
 * reading shared options.
 */
#include "cli/verb.hpp"

#include <time.h>
#include <unistd.h>

#include <ctime>

namespace moltenbox {

void warn(Context& c, std::string_view text) {
  // report flushes pending standard output first, so the message follows what was printed before
  // it.
  c.out.report("moltenbox-cli: " + std::string(text));
}

Manager load_vault(const Auth& auth, Records records) {
  return Manager::init(auth.key, records).first;
}

JsonFor json_for(const Console& out) noexcept {
  return out.at_terminal() ? JsonFor::terminal : JsonFor::file;
}

std::string count_text(std::size_t n, std::string_view one, std::string_view many) {
  // Zero takes the plural: "0 entries".
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  // A four-digit year gives 15 characters, well within text; n excludes the terminating null.
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return std::string(text, n);
}

Confirmation confirmation(const Parsed& p) noexcept {
  // Tested before the terminal, so --yes also skips the question there.
  if (p.has("yes")) return Confirmation::given;
  return ::isatty(STDIN_FILENO) == 1 ? Confirmation::ask : Confirmation::no_terminal;
}

// Call only when the option was given: the result of get is dereferenced untested.
int descriptor(const Parsed& p, std::string_view option) {
  return parse_descriptor(*p.get(option), option);
}

}  // namespace moltenbox
