#include "cli/phrase_plan.hpp"

#include <optional>
#include <string>

#include "base/limits.hpp"
#include "base/text.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kPhraseHint =
    "no terminal to ask for the passphrase (use --passphrase-fd N or --generate SIZE)";

}  // namespace

PhrasePlan phrase_plan(const Parsed& p, bool typed_by_default) {
  PhrasePlan plan;
  const int sources =
      int{p.has("passphrase")} + int{p.has("passphrase-fd")} + int{p.has("generate")};
  if (sources > 1) {
    throw UsageError{"choose one of --passphrase, --passphrase-fd and --generate"};
  }
  if ((p.has("numbers") || p.has("special")) && !p.has("generate")) {
    throw UsageError{"--numbers and --special go with --generate"};
  }
  if (p.has("passphrase-fd")) {
    plan.from = PhrasePlan::From::fd;
    plan.fd = descriptor(p, "passphrase-fd");
  } else if (const auto size = p.get("generate")) {
    // A passphrase longer than a line could not be typed back anywhere;
    // one of no characters is none.
    const std::optional<std::uint32_t> n = parse_size(*size);
    if (!n || *n < 1 || *n > kMaxLine) {
      throw UsageError{"--generate takes a size from 1 to " + std::to_string(kMaxLine) +
                       ", not \"" + *size + "\""};
    }
    plan.from = PhrasePlan::From::generated;
    plan.size = *n;
    plan.numbers = p.has("numbers");
    plan.special = p.has("special");
  } else if (p.has("passphrase") || typed_by_default) {
    plan.from = PhrasePlan::From::typed;
  }
  return plan;
}

Secret take_phrase(Context& c, const PhrasePlan& plan) {
  Secret phrase;
  switch (plan.from) {
    case PhrasePlan::From::none:
      return phrase;
    case PhrasePlan::From::generated:
      return Manager::password_generate(plan.size, plan.numbers, plan.special);
    case PhrasePlan::From::fd:
      phrase = c.prompter.line_from(plan.fd, "passphrase", "Passphrase: ", "Confirm passphrase: ");
      break;
    case PhrasePlan::From::typed:
      phrase = c.prompter.ask_new_secret("Passphrase: ", "Confirm passphrase: ", kPhraseHint);
      break;
  }
  if (phrase.empty()) throw UsageError{"the passphrase must not be empty"};
  return phrase;
}

}  // namespace moltenbox
