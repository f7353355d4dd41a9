#include "cli/verb.hpp"

namespace moltenbox {

void warn(Context& c, std::string_view text) {
  c.out.report("moltenbox-cli: " + std::string(text));
}

Manager load_vault(const Auth& auth, Records records) {
  return Manager::init(auth.key, records).first;
}

JsonFor json_for(const Console& out) noexcept {
  return out.at_terminal() ? JsonFor::terminal : JsonFor::file;
}

std::string count_text(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

int descriptor(const Parsed& p, std::string_view option) {
  return parse_descriptor(*p.get(option), option);
}

}  // namespace moltenbox
