// The entry point and the two stages of a run: the account stage, repeated
// until the profile is verified, and the menu stage.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <variant>

#include "auth.hpp"
#include "fatal.hpp"
#include "interface.hpp"
#include "manager.hpp"
#include "resource.hpp"

namespace moltenbox {
namespace {

void stage_authorize(Auth& auth_profile) {
  if (Auth::exists()) {
    auto [username, password] = int_auth();
    auth_profile = Auth::authenticate(std::move(username), std::move(password));
  } else {
    auto [username, password] = int_reg();
    auth_profile = Auth::create(std::move(username), std::move(password));
  }
}

void stage_manager(Auth& auth_profile) {
  Manager manager = Manager::init(auth_profile.key);
  for (;;) {
    const std::string page = int_welcome(auth_profile.username);
    print("\n\n");
    if (page == "5") {
      print("Goodbye, ", cyan, auth_profile.username, reset, "!\n");
      return;
    }
    if (page == "4") {
      const GenAnswers gen = int_gen();
      if (!gen.length) {
        print(kInvalidSizeLine);
        continue;
      }
      // Shown only, never stored: stream it so that any size fits in memory.
      print("Your password is: ", green);
      Manager::password_generate_stream(*gen.length, gen.numbers, gen.special,
                                        [](std::string_view piece) { print(piece); });
      print(reset, "\n");
    } else if (page == "3") {
      auto created = int_create();
      if (const auto* none = std::get_if<NoEntry>(&created)) {
        print(none->line);
        continue;
      }
      auto& entry = std::get<NewEntry>(created);
      const Secret pass_name = entry.name;
      try {
        manager.password_create(std::move(entry.name), std::move(entry.user),
                                std::move(entry.phrase));
      } catch (const std::bad_alloc&) {
        print(kNoMemoryLine);
        continue;
      }
      print("\nSuccessfully added ", green, pass_name, reset, "!\n");
    } else if (page == "2") {
      int_view(manager);
    } else if (page == "1") {
      int_list(manager);
    } else {
      print("ERROR: Unrecognized Page!\n");
    }
  }
}

// Neither a crash nor another process of the same user may read the
// plaintext vault out of this process.
void harden_process() {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

int run() {
  harden_process();
  // Held until the process ends: one session per vault. It checks res
  // before any file is read or written.
  const SessionLock lock = SessionLock::acquire("res", {kAccountPath, kVerifierPath, kVaultPath});
  Auth auth_profile;
  stage_authorize(auth_profile);
  while (!auth_profile.verified) {
    print("\n", red, "Invalid Credentials", reset, ", Please try again!\n\n");
    stage_authorize(auth_profile);
  }
  print("\n");
  stage_manager(auth_profile);
  return 0;
}

void report(std::string_view text) {
  flush_output();
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace
}  // namespace moltenbox

int main() {
  using namespace moltenbox;
  int status;
  try {
    status = run();
  } catch (const ExitRequest& e) {
    status = e.status;
  } catch (const FatalError& e) {
    report(e.what());
    return kFatalStatus;
  } catch (const std::bad_alloc&) {
    report("Out of memory");
    return kFatalStatus;
  } catch (const std::exception& e) {
    report(e.what());
    return kFatalStatus;
  }
  flush_output();
  return status;
}
