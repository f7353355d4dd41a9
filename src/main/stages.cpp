#include "main/stages.hpp"

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <variant>

#include "base/fatal.hpp"
#include "base/hardening.hpp"
#include "base/locked.hpp"
#include "base/messages.hpp"
#include "interface/screens.hpp"
#include "manager/manager.hpp"
#include "resource/change_lock.hpp"
#include "resource/session_lock.hpp"

namespace moltenbox {
namespace {

void print_saved_line(Console& console) { console.print(green, "[Saved]", reset, "\n"); }
void print_loaded_line(Console& console) { console.print(green, "[Loaded]", reset, "\n"); }

int run_stages(Console& console) {
  harden_process();
  lock_stack();
  // Held until the process ends: one session per vault. It checks res
  // before any file is read or written.
  // moltenbox-cli's restore of an account without entries removes the vault.
  const SessionLock lock = SessionLock::acquire("res", kResFiles, {kVaultPath});
  Auth auth_profile;
  stage_authorize(console, auth_profile);
  while (!auth_profile.verified) {
    console.print("\n", red, kInvalidCredentials, reset, ", Please try again!\n\n");
    stage_authorize(console, auth_profile);
  }
  console.print("\n");
  stage_manager(console, auth_profile);
  return 0;
}

}  // namespace

void stage_authorize(Console& console, Auth& auth_profile) {
  if (Auth::exists()) {
    auto [username, password] = int_auth(console);
    auth_profile = Auth::authenticate(std::move(username), std::move(password));
  } else {
    auto [username, password] = int_reg(console);
    // Readers see both files of the new account or neither.
    const ChangeLock write = ChangeLock::for_writing();
    auth_profile = Auth::create(std::move(username), std::move(password));
  }
}

void stage_manager(Console& console, Auth& auth_profile) {
  // Named, not bound as [manager, loaded]: clang-tidy 14's analyzer takes
  // the fields of a bound pair it cannot see into for uninitialised.
  std::pair<Manager, bool> init = Manager::init(auth_profile.key);
  Manager& manager = init.first;
  if (init.second) print_loaded_line(console);
  for (;;) {
    const std::string page = int_welcome(console, auth_profile.username);
    console.print("\n\n");
    if (page == "5") {
      console.print("Goodbye, ", cyan, auth_profile.username, reset, "!\n");
      return;
    }
    if (page == "4") {
      const GenAnswers gen = int_gen(console);
      if (!gen.length) {
        console.print(kInvalidSizeLine);
        continue;
      }
      // Shown only, never stored: stream it so that any size fits in memory.
      console.print("Your password is: ", green);
      // Pieces are at most 65536 characters: a length of 150000 arrives as 65536, 65536 and 18928.
      // They carry no colour of their own, so green is set before the first and reset after the
      // last.
      Manager::password_generate_stream(
          *gen.length, gen.numbers, gen.special,
          [&console](std::string_view piece) { console.print(piece); });
      console.print(reset, "\n");
    } else if (page == "3") {
      auto created = int_create(console);
      if (const auto* none = std::get_if<NoEntry>(&created)) {
        console.print(none->line);
        continue;
      }
      auto& entry = std::get<NewEntry>(created);
      // Copied now because the name is moved away below and the success line still needs it.
      const Secret pass_name = entry.name;
      // When save() runs out of memory, password_create takes the new entry out again before it
      // rethrows, so the session can go on. A failed write is a fatal stop instead and ends the
      // run.
      try {
        manager.password_create(std::move(entry.name), std::move(entry.user),
                                std::move(entry.phrase));
      } catch (const std::bad_alloc&) {
        console.print(kNoMemoryLine);
        continue;
      }
      print_saved_line(console);
      console.print("\nSuccessfully added ", green, pass_name, reset, "!\n");
    } else if (page == "2") {
      int_view(console, manager);
    } else if (page == "1") {
      int_list(console, manager);
    } else {
      console.print("ERROR: Unrecognized Page!\n");
    }
  }
}

int run_program(Console& console) {
  int status = 0;
  try {
    status = run_stages(console);
  } catch (const ExitRequest& e) {
    status = e.status;
  } catch (const FatalError& e) {
    console.report(e.what());
    return kFatalStatus;
  } catch (const std::bad_alloc&) {
    console.report(kOutOfMemory);
    return kFatalStatus;
  } catch (const std::exception& e) {
    console.report(e.what());
    return kFatalStatus;
  }
  // Outside the try, so a FatalError from this flush reaches main. An ExitRequest also comes
  // through here, which gets its last message, such as "Passwords do not match!", written out.
  console.flush();
  return status;
}

}  // namespace moltenbox
