// moltenbox-cli on a pseudo-terminal that is its controlling terminal: the
// master password and a new passphrase are asked at the terminal with the
// console's secret prompt (nothing typed is echoed, the terminal's mode is
// put back), the passphrase is asked twice, and two answers that differ
// change nothing. The same holds for a terminal on --password-fd and
// --passphrase-fd, while from a pipe or a file no more than the line is
// taken. On an account without a verifier, a change that enciphers entries
// shows the names the password deciphers, escaped, and waits for "yes".
// Text from a vault or an import file is shown escaped at the terminal and
// goes raw through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/hostile_entry.hpp"
#include "support/on_terminal.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal.hpp"

namespace moltenbox {
namespace {

namespace fs = std::filesystem;

// moltenbox-cli with args, started by forkpty in cwd: the terminal is its
// controlling terminal and its standard descriptors.
class CliOnTerminal : public OnTerminal {
 public:
  CliOnTerminal(const fs::path& cwd, std::vector<std::string> args,
                std::vector<std::string> env = {})
      : OnTerminal(cwd, MOLTENBOX_CLI_PATH, std::move(args), std::move(env)) {}
};

// An account bob / pw made by the program in dir's res, with its verifier.
void register_bob(const fs::path& dir) {
  ChildExec exec(required_binary());
  const Outcome o = run_binary(exec, dir, {false, "bob\npw\npw\n5\n"});
  ASSERT_EQ(o.status, 0) << o.describe() << "\n" << o.err;
}

// A secret prompt: echo off while it waits, and nothing typed shown after.
// Returns what was written up to the prompt.
std::string answer_secret(CliOnTerminal& t, std::string_view prompt, std::string_view secret) {
  std::string shown = t.expect(prompt);
  // The prompt is written before the mode changes; wait for the change.
  const auto deadline = std::chrono::steady_clock::now() + kTerminalWait;
  while ((t.now().c_lflag & ECHO) != 0 && std::chrono::steady_clock::now() < deadline) {
    ::usleep(1000);
  }
  EXPECT_EQ(t.now().c_lflag & ECHO, 0u) << "echo is on at \"" << prompt << "\"";
  t.type(std::string(secret) + "\n");
  return shown;
}

// A question: asked with echo on, as the login page asks a name; keys are
// what is typed. Returns what was written up to the question.
std::string answer_question(CliOnTerminal& t, std::string_view question, std::string_view keys) {
  std::string shown = t.expect(question);
  EXPECT_NE(t.now().c_lflag & ECHO, 0u) << "echo is off at \"" << question << "\"";
  t.type(keys);
  return shown;
}

TEST(CliPty, PasswordAndPassphraseAskedWithoutEchoAndTheModeIsKept) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  register_bob(dir.path());
  {
    CliOnTerminal t(dir.path(), {"add", "Mail", "bob@mail"});
    answer_secret(t, "Password: ", "pw");
    answer_secret(t, "Passphrase: ", "s3cret-phrase");
    answer_secret(t, "Confirm passphrase: ", "s3cret-phrase");
    std::string rest;
    EXPECT_EQ(t.wait_end(rest), 0) << rest;
    EXPECT_EQ(rest.find("s3cret"), std::string::npos) << rest;
    EXPECT_NE(rest.find("Added entry 1: Mail"), std::string::npos) << rest;
    EXPECT_TRUE(same_mode(t.now(), t.before())) << "the terminal's mode was not put back";
  }
  // What was typed is what was stored.
  CliOnTerminal t(dir.path(), {"show", "mail", "--field", "passphrase"});
  answer_secret(t, "Password: ", "pw");
  std::string rest;
  EXPECT_EQ(t.wait_end(rest), 0) << rest;
  EXPECT_NE(rest.find("s3cret-phrase\r\n"), std::string::npos) << rest;
}

TEST(CliPty, TwoAnswersThatDifferChangeNothing) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  register_bob(dir.path());
  CliOnTerminal t(dir.path(), {"add", "Mail", "bob@mail"});
  answer_secret(t, "Password: ", "pw");
  answer_secret(t, "Passphrase: ", "one");
  answer_secret(t, "Confirm passphrase: ", "two");
  std::string rest;
  EXPECT_EQ(t.wait_end(rest), 1) << rest;
  EXPECT_NE(rest.find("moltenbox-cli: the two answers differ; nothing was changed"),
            std::string::npos)
      << rest;
  EXPECT_FALSE(fs::exists(dir.path() / "res" / "manager.dat"));
  EXPECT_TRUE(same_mode(t.now(), t.before())) << "the terminal's mode was not put back";
}

// init at the terminal: the user name asked with echo (as the registration
// screen asks it), the password twice without; the account file is the
// program's own for the same answers, and the program logs in with them.
TEST(CliPty, InitAsksAsRegistrationDoesAndTheProgramLogsIn) {
  const TempDir mine{TempDir::Res::none, TempDir::Cwd::stay};
  const TempDir program{TempDir::Res::make, TempDir::Cwd::stay};
  register_bob(program.path());
  {
    CliOnTerminal t(mine.path(), {"init"});
    t.expect("Username: ");
    EXPECT_NE(t.now().c_lflag & ECHO, 0u) << "echo is off at the user name";
    t.type(" Bob \n");
    answer_secret(t, "Password: ", "pw");
    answer_secret(t, "Confirm Password: ", "pw");
    std::string rest;
    EXPECT_EQ(t.wait_end(rest), 0) << rest;
    EXPECT_EQ(rest.find("pw"), std::string::npos) << rest;
    EXPECT_NE(rest.find("Made res and registered the account of bob"), std::string::npos) << rest;
    EXPECT_TRUE(same_mode(t.now(), t.before())) << "the terminal's mode was not put back";
  }
  EXPECT_EQ(slurp((mine.path() / "res" / "auth.dat").string()),
            slurp((program.path() / "res" / "auth.dat").string()));
  ChildExec exec(required_binary());
  const Outcome o = run_binary(exec, mine.path(), {false, "bob\npw\n5\n"});
  EXPECT_EQ(o.status, 0) << o.describe() << "\n" << o.err;
  EXPECT_NE(o.out.find("Goodbye"), std::string::npos) << o.out;
}

TEST(CliPty, InitWithTwoPasswordsThatDifferWritesNothing) {
  const TempDir mine{TempDir::Res::none, TempDir::Cwd::stay};
  CliOnTerminal t(mine.path(), {"init"});
  t.expect("Username: ");
  t.type("bob\n");
  answer_secret(t, "Password: ", "one");
  answer_secret(t, "Confirm Password: ", "two");
  std::string rest;
  EXPECT_EQ(t.wait_end(rest), 1) << rest;
  EXPECT_NE(rest.find("moltenbox-cli: the two answers differ; nothing was changed"),
            std::string::npos)
      << rest;
  EXPECT_FALSE(fs::exists(mine.path() / "res"));
  EXPECT_TRUE(same_mode(t.now(), t.before())) << "the terminal's mode was not put back";
}

// A terminal on the descriptors themselves (a script's --password-fd 0
// typed at a shell) gets the same: no echo, the mode put back, the new
// passphrase asked twice.
TEST(CliPty, TerminalOnTheDescriptorsIsAskedWithoutEcho) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  register_bob(dir.path());
  CliOnTerminal t(dir.path(),
                  {"--password-fd", "0", "add", "Mail", "bob@mail", "--passphrase-fd", "0"});
  answer_secret(t, "Password: ", "pw");
  answer_secret(t, "Passphrase: ", "s3cret-phrase");
  answer_secret(t, "Confirm passphrase: ", "s3cret-phrase");
  std::string rest;
  EXPECT_EQ(t.wait_end(rest), 0) << rest;
  EXPECT_EQ(rest.find("s3cret"), std::string::npos) << rest;
  EXPECT_TRUE(same_mode(t.now(), t.before())) << "the terminal's mode was not put back";
}

// moltenbox-cli --password-fd 0 list run on input, with what it left of
// it read back by the test: the next reader of a script's pipe or file.
std::string left_after_list(const fs::path& dir, int input, int status_wanted) {
  ChildExec exec(MOLTENBOX_CLI_PATH, {"--password-fd", "0", "list"});
  const std::string cwd = dir.string();
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = start_child(exec, [&] {
    return ::setsid() >= 0 && ::chdir(cwd.c_str()) == 0 && ::dup2(input, 0) == 0 &&
           ::dup2(null, 1) == 1;
  });
  int status = -1;
  ::waitpid(pid, &status, 0);
  ::close(null);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == status_wanted) << status;
  std::string rest;
  char buf[256];
  for (ssize_t n; (n = ::read(input, buf, sizeof buf)) > 0;)
    rest.append(buf, static_cast<std::size_t>(n));
  return rest;
}

TEST(CliDescriptors, NoMoreThanTheLineIsTakenFromAPipeOrAFile) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  register_bob(dir.path());
  const std::string after = "for the next reader\n";
  {
    SCOPED_TRACE("a pipe");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string input = "pw\n" + after;
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    EXPECT_EQ(left_after_list(dir.path(), fds[0], 0), after);
    ::close(fds[0]);
  }
  {
    SCOPED_TRACE("a file");
    const fs::path file = dir.path() / "input";
    std::ofstream(file) << "pw\n" << after;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(left_after_list(dir.path(), fd, 0), after);
    ::close(fd);
  }
}

// bob / secret-one made by the program, its verifier removed (an account
// of an older version), and a vault of two entries under secret-one:
// "mail-pass" (bob@mail, hunter2) and "bank" (bob, b4nk-Pass).
void old_account_with_two_entries(const fs::path& dir) {
  ChildExec exec(required_binary());
  const Outcome o = run_binary(exec, dir, {false, "bob\nsecret-one\nsecret-one\n5\n"});
  ASSERT_EQ(o.status, 0) << o.describe() << "\n" << o.err;
  fs::remove(dir / "res" / "auth.hash");
  const std::string field8("\x0c\0\0\0\0\0\0\0", 8);
  const std::string vault = std::string("\x02\0\0\0\0\0\0\0", 8) + field8 + "HgQKHkgETBwd" +
                            field8 + "EQoBMggVRAM=" + field8 +
                            "GxANBgAGHw==" + std::string("\x08\0\0\0\0\0\0\0", 8) +
                            "EQQNGQ==" + std::string("\x04\0\0\0\0\0\0\0", 8) + "EQoB" + field8 +
                            "EVENGUgkTBwd" + std::string(8, '\0');
  std::ofstream(dir / "res" / "manager.dat", std::ios::binary) << vault;
}

std::map<std::string, std::string> files_of_res(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir / "res")) {
    files[e.path().filename().string()] = slurp(e.path().string());
  }
  return files;
}

// Caps Lock on after the third letter: "secRET-ONE" passes the account
// file's check for "secret-one". passwd asks it again, shows the names it
// deciphers ("mail-pass" as "maiL\rPaSS", the CR escaped), and without a
// "yes" changes nothing, byte for byte. With the right password and "yes"
// it goes on and writes a verifier.
TEST(CliPty, UnverifiedPasswordShowsTheNamesItDeciphersAndWaitsForYes) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  old_account_with_two_entries(dir.path());
  const auto before = files_of_res(dir.path());
  {
    CliOnTerminal t(dir.path(), {"passwd"});
    t.expect("Username: ");
    t.type("bob\n");
    answer_secret(t, "Password: ", "secRET-ONE");
    answer_secret(t, "Password again: ", "secRET-ONE");
    const std::string shown = t.expect("Go on? Type yes: ");
    EXPECT_NE(shown.find("  1  maiL\\x0dPaSS\r\n  2  banK\r\n"), std::string::npos)
        << visible(shown);
    EXPECT_EQ(shown.find("maiL\r"), std::string::npos) << visible(shown);
    t.type("no\n");
    std::string rest;
    EXPECT_EQ(t.wait_end(rest), 1) << rest;
    EXPECT_NE(rest.find("moltenbox-cli: not confirmed; nothing was changed"), std::string::npos)
        << rest;
    EXPECT_TRUE(same_mode(t.now(), t.before())) << "the terminal's mode was not put back";
  }
  EXPECT_EQ(files_of_res(dir.path()), before);
  {
    // A second answer that differs stops before anything is shown.
    CliOnTerminal t(dir.path(), {"add", "shop", "bob"});
    t.expect("Username: ");
    t.type("bob\n");
    answer_secret(t, "Password: ", "secret-one");
    answer_secret(t, "Password again: ", "secRET-ONE");
    std::string rest;
    EXPECT_EQ(t.wait_end(rest), 1) << rest;
    EXPECT_NE(rest.find("the two answers differ; nothing was changed"), std::string::npos) << rest;
  }
  EXPECT_EQ(files_of_res(dir.path()), before);
  {
    CliOnTerminal t(dir.path(), {"passwd"});
    t.expect("Username: ");
    t.type("bob\n");
    answer_secret(t, "Password: ", "secret-one");
    answer_secret(t, "Password again: ", "secret-one");
    const std::string shown = t.expect("Go on? Type yes: ");
    EXPECT_NE(shown.find("  1  mail-pass\r\n  2  bank\r\n"), std::string::npos) << visible(shown);
    t.type("yes\n");
    answer_secret(t, "New password: ", "violet-anchor-drum-41");
    answer_secret(t, "Confirm new password: ", "violet-anchor-drum-41");
    std::string rest;
    EXPECT_EQ(t.wait_end(rest), 0) << rest;
  }
  EXPECT_TRUE(fs::exists(dir.path() / "res" / "auth.hash"));
  // Verified from now on: nothing more is asked.
  CliOnTerminal t(dir.path(), {"show", "bank", "--field", "passphrase"});
  answer_secret(t, "Password: ", "violet-anchor-drum-41");
  std::string rest;
  EXPECT_EQ(t.wait_end(rest), 0) << rest;
  EXPECT_NE(rest.find("b4nk-Pass\r\n"), std::string::npos) << rest;
}

// moltenbox-cli args in dir off any terminal, with input; status 0 wanted.
void run_cli(const fs::path& dir, std::vector<std::string> args, std::string input) {
  ChildExec exec(MOLTENBOX_CLI_PATH, std::move(args));
  const Outcome o = run_binary(exec, dir, {false, std::move(input)});
  ASSERT_EQ(o.status, 0) << o.describe() << "\n" << o.err;
}

// The one name in dir that begins with prefix, or "" when there is not
// exactly one.
std::string the_name(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) found.push_back(n);
  }
  return found.size() == 1 ? found.front() : std::string();
}

// Every answer but yes to a question before a change, the end of input
// included, changes nothing. What the question names came from the vault
// and is escaped.
struct Refused {
  std::string keys;
  std::string message;
};
const Refused kRefusals[] = {
    {"\n", "moltenbox-cli: not confirmed; nothing was changed"},
    {"no\n", "moltenbox-cli: not confirmed; nothing was changed"},
    {"y\n", "moltenbox-cli: not confirmed; nothing was changed"},
    {"\x04", "moltenbox-cli: no answer at the terminal; nothing was changed"},
};

TEST(CliPty, RemoveNamesTheEntryAndGoesOnlyOnYes) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  make_hostile_entry(dir.path());
  const auto before = files_of_res(dir.path());
  const std::string named = "Entry 1, " + std::string(kShownName) + " (" + std::string(kShownUser) +
                            "), will be removed for good.\r\n";
  for (const Refused& r : kRefusals) {
    SCOPED_TRACE(visible(r.keys));
    CliOnTerminal t(dir.path(), {"remove", "--number", "1"});
    answer_secret(t, "Password: ", "pw");
    const std::string shown = answer_question(t, "Remove it? Type yes: ", r.keys);
    EXPECT_NE(shown.find(named), std::string::npos) << visible(shown);
    EXPECT_EQ(stray_control(shown), "") << visible(shown);
    std::string rest;
    EXPECT_EQ(t.wait_end(rest), 1) << rest;
    EXPECT_NE(rest.find(r.message), std::string::npos) << rest;
    EXPECT_EQ(files_of_res(dir.path()), before);
  }
  CliOnTerminal t(dir.path(), {"remove", "--number", "1"});
  answer_secret(t, "Password: ", "pw");
  // Caps Lock on means yes too.
  answer_question(t, "Remove it? Type yes: ", "YES\n");
  std::string rest;
  EXPECT_EQ(t.wait_end(rest), 0) << rest;
  EXPECT_NE(rest.find("Removed entry 1: "), std::string::npos) << rest;
  const auto after = files_of_res(dir.path());
  EXPECT_NE(after.at("manager.dat"), before.at("manager.dat"));
  EXPECT_EQ(after.size(), before.size()) << "remove keeps no copy";
}

// The names of the files in dir's res.
std::vector<std::string> names_in_res(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files_of_res(dir)) names.push_back(name);
  return names;
}

// A change of a vault large enough that its save begins while the vault is
// read: when a question is still to come after the load, that save waits,
// so that a run killed at its prompt leaves no file beside the vault.
TEST(CliPty, AChangeKilledAtItsPromptLeavesNothingBesideTheVault) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  register_bob(dir.path());
  {
    std::ofstream csv(dir.path() / "many.csv");
    csv << "name,user,passphrase\n";
    for (int i = 0; i < 20000; ++i) {
      csv << "entry-" << i << ",user-" << i << ",a-passphrase-of-some-length-" << i << "\n";
    }
  }
  run_cli(dir.path(), {"--password-fd", "0", "import", "many.csv"}, "pw\n");
  if (HasFatalFailure()) return;
  ASSERT_GT(fs::file_size(dir.path() / "res" / "manager.dat"), std::uintmax_t{1} << 20);
  const std::vector<std::string> before = names_in_res(dir.path());
  const std::pair<std::vector<std::string>, std::string_view> cases[] = {
      {{"remove", "--number", "1"}, "Remove it? Type yes: "},
      {{"add", "New", "bob"}, "Passphrase: "},
      {{"edit", "--number", "2", "--passphrase"}, "Passphrase: "},
  };
  for (const auto& [args, prompt] : cases) {
    SCOPED_TRACE(args.front());
    {
      CliOnTerminal t(dir.path(), args);
      answer_secret(t, "Password: ", "pw");
      t.expect(prompt);
      EXPECT_EQ(names_in_res(dir.path()), before);
    }  // killed at the prompt
    EXPECT_EQ(names_in_res(dir.path()), before);
  }
}

// bob / pw with a verifier, the vault "Mail" (bob@mail, hunter2) backed up
// in copy, then "Bank" added: res holds two entries, the copy one.
void two_entries_and_a_backup_of_one(const fs::path& dir) {
  register_bob(dir);
  run_cli(dir, {"--password-fd", "0", "add", "Mail", "bob@mail", "--passphrase-fd", "0"},
          "pw\nhunter2\n");
  run_cli(dir, {"backup", "copy"}, "");
  run_cli(dir, {"--password-fd", "0", "add", "Bank", "bob", "--passphrase-fd", "0"}, "pw\nb4nk\n");
}

// With a verifier restore asks the password alone, never a user name with
// echo on, where a password typed too soon would stay on the screen. It
// says what the backup holds and goes on only on yes; then the vault it
// replaced is kept beside it, byte for byte.
TEST(CliPty, RestoreAsksOnlyThePasswordAndGoesOnlyOnYes) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  two_entries_and_a_backup_of_one(dir.path());
  if (HasFatalFailure()) return;
  const auto before = files_of_res(dir.path());
  for (const Refused& r : kRefusals) {
    SCOPED_TRACE(visible(r.keys));
    CliOnTerminal t(dir.path(), {"restore", "copy"});
    const std::string asked = answer_secret(t, "Password: ", "pw");
    EXPECT_EQ(asked.find("Username"), std::string::npos) << visible(asked);
    const std::string shown = answer_question(t, "Restore? Type yes: ", r.keys);
    EXPECT_NE(shown.find("The account and the vault in res will be replaced by those of the backup "
                         "in copy: the account of bob, 1 entry.\r\nThe vault in res now is kept "
                         "beside it under a dated name.\r\n"),
              std::string::npos)
        << visible(shown);
    std::string rest;
    EXPECT_EQ(t.wait_end(rest), 1) << rest;
    EXPECT_NE(rest.find(r.message), std::string::npos) << rest;
    EXPECT_EQ(files_of_res(dir.path()), before);
  }
  CliOnTerminal t(dir.path(), {"restore", "copy"});
  answer_secret(t, "Password: ", "pw");
  answer_question(t, "Restore? Type yes: ", "yes\n");
  std::string rest;
  EXPECT_EQ(t.wait_end(rest), 0) << rest;
  EXPECT_NE(rest.find("Restored res from copy: the account of bob, 1 entries; the vault it "
                      "replaced is kept as manager.dat.before-restore-"),
            std::string::npos)
      << rest;
  const fs::path res = dir.path() / "res";
  EXPECT_EQ(slurp((res / "manager.dat").string()),
            slurp((dir.path() / "copy" / "manager.dat").string()));
  const std::string kept = the_name(res, "manager.dat.before-restore-");
  ASSERT_NE(kept, "");
  EXPECT_EQ(slurp((res / kept).string()), before.at("manager.dat"));
}

// import says how many entries it adds to how many, and goes on only on
// yes, keeping the vault it adds to.
TEST(CliPty, ImportSaysWhatItAddsAndGoesOnlyOnYes) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  two_entries_and_a_backup_of_one(dir.path());
  if (HasFatalFailure()) return;
  std::ofstream(dir.path() / "in.csv") << "name,user,passphrase\nMail,bob@mail,hunter2\nShop,carol,"
                                          "s3\nForum,dave,f0\n";
  const auto before = files_of_res(dir.path());
  for (const Refused& r : kRefusals) {
    SCOPED_TRACE(visible(r.keys));
    CliOnTerminal t(dir.path(), {"import", "in.csv"});
    answer_secret(t, "Password: ", "pw");
    const std::string shown = answer_question(t, "Import them? Type yes: ", r.keys);
    EXPECT_NE(shown.find("2 entries from in.csv will be added to the vault of 2 entries (1 skipped "
                         "as there already); the vault as it is now is kept beside it under a "
                         "dated name.\r\n"),
              std::string::npos)
        << visible(shown);
    std::string rest;
    EXPECT_EQ(t.wait_end(rest), 1) << rest;
    EXPECT_NE(rest.find(r.message), std::string::npos) << rest;
    EXPECT_EQ(files_of_res(dir.path()), before);
  }
  CliOnTerminal t(dir.path(), {"import", "in.csv"});
  answer_secret(t, "Password: ", "pw");
  answer_question(t, "Import them? Type yes: ", "yes\n");
  std::string rest;
  EXPECT_EQ(t.wait_end(rest), 0) << rest;
  const fs::path res = dir.path() / "res";
  const std::string kept = the_name(res, "manager.dat.before-import-");
  ASSERT_NE(kept, "");
  EXPECT_EQ(slurp((res / kept).string()), before.at("manager.dat"));
  EXPECT_NE(rest.find("Imported 2 entries from in.csv (MOLTENBOX CSV); skipped 1 already in the "
                      "vault; the vault it replaced is kept as " +
                      kept + " beside res/manager.dat"),
            std::string::npos)
      << rest;
}

// --yes at a terminal: the password is asked, and nothing else.
TEST(CliPty, WithYesNothingButThePasswordIsAsked) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  two_entries_and_a_backup_of_one(dir.path());
  if (HasFatalFailure()) return;
  std::ofstream(dir.path() / "in.csv") << "name,user,passphrase\nShop,carol,s3\n";
  const std::vector<std::vector<std::string>> runs = {
      {"remove", "bank", "--yes"}, {"import", "in.csv", "--yes"}, {"restore", "copy", "--yes"}};
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args.front());
    CliOnTerminal t(dir.path(), args);
    answer_secret(t, "Password: ", "pw");
    std::string rest;
    EXPECT_EQ(t.wait_end(rest), 0) << rest;
    EXPECT_EQ(rest.find("Type yes"), std::string::npos) << rest;
  }
  EXPECT_EQ(slurp((dir.path() / "res" / "manager.dat").string()),
            slurp((dir.path() / "copy" / "manager.dat").string()));
}

// passwd weighs the new password as audit does: a weak one typed at the
// terminal, or at a terminal on --new-password-fd, is named with what was
// found and used only on yes. A strong one is asked nothing more.
TEST(CliPty, AWeakNewMasterPasswordIsUsedOnlyOnYes) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  register_bob(dir.path());
  const auto before = files_of_res(dir.path());
  const std::string named =
      "The new master password is weak (short: 8 characters, under 12; weak: 16.1 bits (name or "
      "user name, date); contains the user name): whoever has a copy of res can try guesses "
      "against it at leisure.\r\n";
  const std::vector<std::vector<std::string>> ways = {{"passwd"},
                                                      {"passwd", "--new-password-fd", "0"}};
  for (const std::vector<std::string>& args : ways) {
    SCOPED_TRACE(args.size());
    CliOnTerminal t(dir.path(), args);
    answer_secret(t, "Password: ", "pw");
    answer_secret(t, "New password: ", "bob-2024");
    answer_secret(t, "Confirm new password: ", "bob-2024");
    const std::string shown = answer_question(t, "Use it all the same? Type yes: ", "\n");
    EXPECT_NE(shown.find(named), std::string::npos) << visible(shown);
    std::string rest;
    EXPECT_EQ(t.wait_end(rest), 1) << rest;
    EXPECT_NE(rest.find("moltenbox-cli: not confirmed; nothing was changed"), std::string::npos)
        << rest;
    EXPECT_EQ(files_of_res(dir.path()), before);
  }
  {
    CliOnTerminal t(dir.path(), {"passwd"});
    answer_secret(t, "Password: ", "pw");
    answer_secret(t, "New password: ", "bob-2024");
    answer_secret(t, "Confirm new password: ", "bob-2024");
    answer_question(t, "Use it all the same? Type yes: ", "yes\n");
    std::string rest;
    EXPECT_EQ(t.wait_end(rest), 0) << rest;
    EXPECT_NE(rest.find("Changed the master password of bob"), std::string::npos) << rest;
  }
  CliOnTerminal t(dir.path(), {"passwd"});
  answer_secret(t, "Password: ", "bob-2024");
  answer_secret(t, "New password: ", "violet-anchor-drum-41");
  answer_secret(t, "Confirm new password: ", "violet-anchor-drum-41");
  std::string rest;
  EXPECT_EQ(t.wait_end(rest), 0) << rest;
  EXPECT_EQ(rest.find("weak"), std::string::npos) << rest;
  EXPECT_NE(rest.find("Changed the master password of bob"), std::string::npos) << rest;
}

// What list and show print for the entry of hostile_entry.hpp, as a
// terminal must be shown it (name, user and passphrase escaped) and as a
// pipe carries it (the fields as stored).
struct Printed {
  std::vector<std::string> args;
  std::string at_terminal;
  std::string through_pipe;
};

std::vector<Printed> printed() {
  const std::string name(kHostileName), user(kHostileUser), phrase(kHostilePhrase);
  const std::string shown_name(kShownName), shown_user(kShownUser), shown_phrase(kShownPhrase);
  return {
      {{"list"},
       "1\t" + shown_name + "\t" + shown_user + "\r\n",
       "1\t" + name + "\t" + user + "\n"},
      {{"show", "--number", "1"},
       "Name:\t" + shown_name + "\r\nUsername:\t" + shown_user + "\r\nPassphrase:\t" +
           shown_phrase + "\r\n",
       "Name:\t" + name + "\nUsername:\t" + user + "\nPassphrase:\t" + phrase + "\n"},
      {{"show", "--number", "1", "--field", "user"}, shown_user + "\r\n", user + "\n"},
      {{"find", "owned"},
       "1\t" + shown_name + "\t" + shown_user + "\r\n",
       "1\t" + name + "\t" + user + "\n"},
      // JSON escapes ESC and BEL itself; at a terminal C1 as well.
      {{"list", "--json"},
       "\"user\": \"\\u009b31mbob\\\\x1b\"}\r\n",
       "\"user\": \"" + user.substr(0, 2) + "31mbob\\\\x1b\"}\n"},
      // An export's records: each escaped, its line end kept.
      {{"export"},
       shown_name + "," + shown_user + "," + shown_phrase + "\r\r\n",
       name + "," + user + "," + phrase + "\r\n"},
      // Escaped after the JSON's own escapes: its backslashes before "x"
      // or "u" doubled as well.
      {{"export", "--format", "json"},
       "\"user\": \"\\u009b31mbob\\\\\\\\x1b\", ",
       "\"user\": \"" + user.substr(0, 2) + "31mbob\\\\x1b\", "},
  };
}

TEST(CliPty, OutsideTextIsShownEscapedAtATerminalAndRawThroughAPipe) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  make_hostile_entry(dir.path());
  for (const Printed& p : printed()) {
    SCOPED_TRACE(p.args.back());
    {
      CliOnTerminal t(dir.path(), p.args);
      answer_secret(t, "Password: ", "pw");
      std::string rest;
      EXPECT_EQ(t.wait_end(rest), 0) << visible(rest);
      EXPECT_NE(rest.find(p.at_terminal), std::string::npos) << visible(rest);
      EXPECT_EQ(stray_control(rest), "") << visible(rest);
    }
    std::vector<std::string> args = {"--password-fd", "0"};
    args.insert(args.end(), p.args.begin(), p.args.end());
    ChildExec exec(MOLTENBOX_CLI_PATH, args);
    const Outcome o = run_binary(exec, dir.path(), {false, "pw\n"});
    EXPECT_EQ(o.status, 0) << o.describe() << "\n" << o.err;
    EXPECT_NE(o.out.find(p.through_pipe), std::string::npos) << visible(o.out);
  }
}

// The names a refusal offers or names are the vault's: escaped at a
// terminal as well (the did-you-mean of a name no entry has, and the name
// an add would have a second time).
TEST(CliPty, NamesARefusalOffersAreShownEscapedAtATerminal) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  make_hostile_entry(dir.path());
  const std::string shown(kShownName);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"show", "owned"}, "no entry named \"owned\"; did you mean \"" + shown + "\"?"},
      {{"add", std::string(kHostileName), "x", "--generate", "8"},
       "entry 1 already has the name \"" + shown + "\": "},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(args.front());
    CliOnTerminal t(dir.path(), args);
    answer_secret(t, "Password: ", "pw");
    std::string rest;
    EXPECT_EQ(t.wait_end(rest), 1) << visible(rest);
    EXPECT_NE(rest.find(text), std::string::npos) << visible(rest);
    EXPECT_EQ(stray_control(rest), "") << visible(rest);
  }
}

// A JSON import refused for a key of the file's own: the key is shown
// escaped in the message at a terminal, and as it is through a pipe.
TEST(CliPty, KeyOfARefusedImportIsShownEscapedAtATerminal) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  std::ofstream(dir.path() / "in.json")
      << R"({"entries": [{"name": "a", "user": "b", "passphrase": "c", "\u001b]0;owned\u0007": 1}]})";
  {
    CliOnTerminal t(dir.path(), {"import", "in.json"});
    std::string rest;
    EXPECT_EQ(t.wait_end(rest), 1) << visible(rest);
    EXPECT_NE(rest.find("an unknown key (\"\\x1b]0;owned\\x07\")"), std::string::npos)
        << visible(rest);
    EXPECT_EQ(stray_control(rest), "") << visible(rest);
  }
  ChildExec exec(MOLTENBOX_CLI_PATH, {"import", "in.json"});
  const Outcome o = run_binary(exec, dir.path(), {});
  EXPECT_EQ(o.status, 1) << o.describe();
  EXPECT_NE(o.err.find("an unknown key (\"\x1b]0;owned\x07\")"), std::string::npos)
      << visible(o.err);
}

// import --dry-run's lines take the same form: a name without a control
// character stands as it is at a terminal, backslashes and all. A name with
// ESC in it is refused before anything is asked, and the refusal sends
// nothing raw to the terminal either.
TEST(CliPty, DryRunLinesTakeTheTerminalForm) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  register_bob(dir.path());
  std::ofstream(dir.path() / "in.csv") << "name,user,passphrase\nC:\\x41,DOMAIN\\user,pw\n";
  std::ofstream(dir.path() / "hostile.csv")
      << "name,user,passphrase\nMail,bob,pw\n\x1b]0;owned\x07Mail,bob,pw\n";
  {
    CliOnTerminal t(dir.path(), {"import", "in.csv", "--dry-run"});
    answer_secret(t, "Password: ", "pw");
    std::string rest;
    EXPECT_EQ(t.wait_end(rest), 0) << visible(rest);
    EXPECT_EQ(stray_control(rest), "") << visible(rest);
    EXPECT_NE(rest.find("1\tC:\\x41\tDOMAIN\\user\r\n"), std::string::npos) << visible(rest);
  }
  {
    CliOnTerminal t(dir.path(), {"import", "hostile.csv", "--dry-run"});
    std::string rest;
    EXPECT_EQ(t.wait_end(rest), 1) << visible(rest);
    EXPECT_EQ(stray_control(rest), "") << visible(rest);
    EXPECT_NE(rest.find("hostile.csv line 3: a name or user name holds a control character"),
              std::string::npos)
        << visible(rest);
  }
}
// With no display, clip asks the terminal, through the Console, with the
// OSC 52 sequence of the passphrase's Base64 (inside tmux wrapped in its
// passthrough); after --timeout the empty sequence clears it, whatever it
// holds: a terminal's clipboard cannot be read back. The passphrase itself
// never reaches the terminal.
TEST(CliPty, WithoutADisplayTheTerminalIsAskedThroughOsc52) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  register_bob(dir.path());
  ChildExec add(MOLTENBOX_CLI_PATH,
                {"--password-fd", "0", "add", "Mail", "bob@mail", "--passphrase-fd", "0"});
  ASSERT_EQ(run_binary(add, dir.path(), {false, "pw\nhunter2\n"}).status, 0);
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string copy;
    std::string clear;
  };
  const std::vector<Case> cases = {
      {"a terminal", {}, "\x1b]52;c;aHVudGVyMg==\a", "\x1b]52;c;\a"},
      {"tmux",
       {"TMUX=/tmp/tmux-1000/default,4242,0"},
       "\x1bPtmux;\x1b\x1b]52;c;aHVudGVyMg==\a\x1b\\",
       "\x1bPtmux;\x1b\x1b]52;c;\a\x1b\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CliOnTerminal t(dir.path(), {"clip", "mail", "--timeout", "1"}, c.env);
    answer_secret(t, "Password: ", "pw");
    EXPECT_EQ(visible(t.expect(c.copy)), visible("\r\n" + c.copy));
    std::string rest;
    EXPECT_EQ(t.wait_end(rest), 0) << rest;
    EXPECT_EQ(visible(rest),
              visible("Sent the passphrase of Mail to the terminal's clipboard (OSC 52); it is "
                      "cleared in 1 second\r\n"));
    EXPECT_TRUE(same_mode(t.now(), t.before())) << "the terminal's mode was not put back";
    // After the program has ended, from the process it left.
    EXPECT_EQ(visible(t.expect(c.clear)), visible(c.clear));
  }
}

}  // namespace
}  // namespace moltenbox
