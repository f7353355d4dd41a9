/*
 * Settles where a new passphrase comes from in two steps, so that contradictory options fail
 * before anything is asked. phrase_plan looks only at the parsed options and fills a PhrasePlan;
 * take_phrase later carries that plan out. phrase_may_wait judges the same plan without reading
 * any input, so it can be called before take_phrase.
 */
#include "cli/phrase_plan.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

namespace moltenbox {
namespace {

constexpr std::string_view kPhraseHint =
    "no terminal to ask for the passphrase (use --passphrase-fd N, --generate SIZE or --words N)";

}  // namespace

PhrasePlan phrase_plan(const Parsed& p, bool typed_by_default) {
  PhrasePlan plan;
  // Each has() counts as 0 or 1: --generate with --words makes 2 and is refused, while 0 leaves
  // the choice to typed_by_default.
  const int sources = int{p.has("passphrase")} + int{p.has("passphrase-fd")} +
                      int{p.has("generate")} + int{p.has("words")};
  if (sources > 1) {
    throw UsageError{"choose one of --passphrase, --passphrase-fd, --generate and --words"};
  }
  const std::optional<Generation> generation = generation_asked(p, p.get("generate"), "--generate");
  if (p.has("passphrase-fd")) {
    plan.from = PhrasePlan::From::fd;
    plan.fd = descriptor(p, "passphrase-fd");
  } else if (generation) {
    plan.from = PhrasePlan::From::generated;
    plan.generation = *generation;
  } else if (p.has("passphrase") || typed_by_default) {
    plan.from = PhrasePlan::From::typed;
  }
  return plan;
}

bool phrase_may_wait(const PhrasePlan& plan) noexcept {
  switch (plan.from) {
    case PhrasePlan::From::none:
    case PhrasePlan::From::generated:
      return false;
    case PhrasePlan::From::typed:
      return true;
    case PhrasePlan::From::fd: {
      struct stat st {};
      // A descriptor that fstat fails on counts as one that may wait, as a pipe does.
      return ::fstat(plan.fd, &st) != 0 || !S_ISREG(st.st_mode);
    }
  }
  return true;
}

Secret take_phrase(Context& c, const PhrasePlan& plan) {
  Secret phrase;
  switch (plan.from) {
    case PhrasePlan::From::none:
      return phrase;
    case PhrasePlan::From::generated:
      return generate(plan.generation);
    case PhrasePlan::From::fd:
      phrase = c.prompter.line_from(plan.fd, "passphrase", "Passphrase: ", "Confirm passphrase: ");
      break;
    case PhrasePlan::From::typed:
      phrase = c.prompter.ask_new_secret("Passphrase: ", "Confirm passphrase: ", kPhraseHint);
      break;
  }
  // Only the descriptor and typed cases get here; From::none has already returned its empty
  // Secret, which is no error.
  if (phrase.empty()) throw UsageError{"the passphrase must not be empty"};
  return phrase;
}

}  // namespace moltenbox
