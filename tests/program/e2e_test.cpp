// End-to-end cases: the real program, run in a fresh directory with scripted
// standard input, its standard output compared byte for byte, and its exit
// status, standard error and files checked afterwards.
//
// Each tests/program/e2e/<case>.txt is one test. Its format:
//
//   # What the case pins (one or more comment lines; required).
//   -- setup --             commands run in the fresh directory, in order
//   -- stdin --             the input of one run (see below)
//   -- stdout --            the expected output of that run
//   -- status --            its expected exit status
//   -- stderr --            its exact standard error (empty when not given)
//   -- stderr-message --    or: standard error is this message, ": " and a
//                           cause of one line (for a cause in the system's
//                           own words)
//   -- files --             checks on the directory after the run
//   -- requires --          what the case needs: "root" (to give files
//                           another owner); without it the case is skipped
//                           and says why
//   -- limits --            bounds on every run: "seconds N" (wall time,
//                           default 60; more is a failure, not a hang) and
//                           "memory-mib N" (peak resident memory; the run is
//                           killed as soon as it passes it)
//   -- pending --           a note: the case pins behaviour still to come.
//                           It runs, and is reported skipped with the note
//                           while it fails; once it passes it fails until
//                           the section is removed
//
// Several runs may follow one another: each "-- stdin --" begins a new run in
// a new directory prepared by the same setup, and a run that leaves out one
// of the sections stdout, status, stderr or files repeats the previous run's.
// The first run must give stdout and status.
//
// Text sections (stdin, stdout, stderr, stderr-message): the line feeds of the
// case file are not part of the text, so blank lines add nothing; only
// escapes are: \n line feed, \t tab, \r carriage return, \e escape,
// \\ backslash, \{ and \} braces, \xHH any byte. A line may not end in a
// blank or a tab (write \x20): what cannot be seen cannot be reviewed.
// Instead of text, stdin may be "@write-only": the program then gets a file
// opened write-only as standard input, so every read fails.
//
// In stdout, braces hold placeholders:
//   {MENU:user}     the main menu for that user name
//   {LOGIN}         the login screen and its two prompts
//   {REGISTER}      the registration screen and its three prompts
//   {GENERATOR}     the generator screen, from its heading to its closing
//                   empty line
//   {CREATE}        the create screen, up to the passphrase-kind prompt
//   {GEN:n:SET}     a random password: exactly n characters, each from SET:
//                   L (letters), then D (digits) and S (special) as chosen
//   {GEN:n:SET:each} as above, and every class of SET appears at least once
//                   (use it only for lengths where missing one is unthinkable)
//
// Command sections (setup, files): one command per line, its words separated
// by blanks, each word written with the escapes above; lines starting with #
// are comments. DATA is the concatenation of the remaining words, where a
// word u64:N stands for N as 8 bytes, little-endian.
//   setup:  mkdir PATH | file PATH DATA | append PATH DATA | truncate PATH N |
//           remove PATH | register USER PASSWORD | run DATA |
//           mkfifo PATH | symlink TARGET PATH | chmod PATH OCTAL |
//           chown PATH USER (a link itself, not its target)
//           (register and run start the program with that input and require
//           exit status 0; register types USER, PASSWORD twice, then quits)
//   files:  exists PATH | missing PATH | bytes PATH DATA | size PATH N |
//           mode PATH OCTAL | unchanged PATH (as after setup) |
//           lacks PATH DATA (not contained) | listing DIR NAME... (exactly)
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "support/character_sets.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Case files

struct ParseError {
  std::string text;
};

[[noreturn]] void parse_fail(int line, std::string_view what) {
  throw ParseError{"line " + std::to_string(line) + ": " + std::string(what)};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escapes besides \xHH: the letter after the backslash, and its byte.
constexpr std::string_view kEscapeNames = "ntre\\{}";
constexpr std::string_view kEscapeBytes = "\n\t\r\x1b\\{}";

// One piece of a text: bytes, or (in stdout only) a placeholder to expand.
struct Piece {
  bool placeholder = false;
  std::string text;
};

// Decodes the escapes of one line. With braces, {...} becomes a placeholder.
void unescape_into(std::string_view in, int line, bool braces, std::vector<Piece>& out) {
  const auto add = [&out](char c) {
    if (out.empty() || out.back().placeholder) out.push_back({});
    out.back().text += c;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (braces && c == '{') {
      const std::size_t close = in.find('}', i);
      if (close == std::string_view::npos) parse_fail(line, "unclosed {");
      out.push_back({true, std::string(in.substr(i + 1, close - i - 1))});
      i = close;
      continue;
    }
    if (braces && c == '}') parse_fail(line, "} without { (write \\})");
    if (c != '\\') {
      add(c);
      continue;
    }
    if (++i == in.size()) parse_fail(line, "lone backslash at the end of a line");
    if (const std::size_t k = kEscapeNames.find(in[i]); k != std::string_view::npos) {
      add(kEscapeBytes[k]);
    } else if (in[i] == 'x') {
      const int hi = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
      const int lo = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) parse_fail(line, "\\x needs two hex digits");
      add(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      parse_fail(line, std::string("unknown escape \\") + in[i]);
    }
  }
}

std::string unescape(std::string_view in, int line) {
  std::vector<Piece> pieces;
  unescape_into(in, line, false, pieces);
  return pieces.empty() ? std::string() : pieces.front().text;
}

// A physical line of a case file with its number.
struct Line {
  int number;
  std::string text;
};

struct Section {
  std::string name;
  int line = 0;  // of the header
  std::vector<Line> body;
};

void check_no_trailing_blank(const Line& l) {
  if (!l.text.empty() && (l.text.back() == ' ' || l.text.back() == '\t')) {
    parse_fail(l.number, "line ends in a blank or tab (write \\x20 or \\t)");
  }
}

std::vector<Piece> text_pieces(const Section& s, bool braces) {
  std::vector<Piece> pieces;
  for (const Line& l : s.body) {
    check_no_trailing_blank(l);
    unescape_into(l.text, l.number, braces, pieces);
  }
  return pieces;
}

std::string text_bytes(const Section& s) {
  std::string out;
  for (const Piece& p : text_pieces(s, false)) out += p.text;
  return out;
}

// The words of a command line.
struct Command {
  int line = 0;
  std::vector<std::string> words;  // unescaped

  const std::string& word(std::size_t i) const {
    if (i >= words.size()) parse_fail(line, "'" + words[0] + "' needs more words");
    return words[i];
  }
  void arity(std::size_t n) const {
    if (words.size() != n) {
      parse_fail(line, "'" + words[0] + "' takes " + std::to_string(n - 1) + " word(s)");
    }
  }
  std::uint64_t number(std::size_t i, int base = 10) const {
    const std::string& w = word(i);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(w.c_str(), &end, base);
    if (w.empty() || *end != '\0' || errno != 0 || w[0] == '-') {
      parse_fail(line, "not a number: " + w);
    }
    return v;
  }
  // The words from i on, joined, with u64:N words as 8 bytes little-endian.
  std::string data(std::size_t i) const {
    std::string out;
    for (std::size_t j = i; j < words.size(); ++j) {
      const std::string& w = words[j];
      if (w.rfind("u64:", 0) == 0) {
        Command n{line, {"u64", w.substr(4)}};
        std::uint64_t v = n.number(1);
        for (int b = 0; b < 8; ++b, v >>= 8) out += static_cast<char>(v & 0xFF);
      } else {
        out += w;
      }
    }
    return out;
  }
};

// Reads the commands of a section; every command must be one of known.
std::vector<Command> commands(const Section& s, const std::vector<std::string_view>& known = {}) {
  std::vector<Command> out;
  for (const Line& l : s.body) {
    check_no_trailing_blank(l);
    std::istringstream words(l.text);
    Command c{l.number, {}};
    std::string w;
    while (words >> w) c.words.push_back(unescape(w, l.number));
    if (c.words.empty() || l.text.find_first_not_of(" \t") == l.text.find('#')) continue;
    if (!known.empty() && std::find(known.begin(), known.end(), c.words[0]) == known.end()) {
      parse_fail(l.number, "unknown command '" + c.words[0] + "' in " + s.name);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Placeholders

const std::string kMenuHead = "\n - \x1b[33m MOLTENBOX \x1b[0m - \nWelcome, \x1b[36m";
const std::string kMenuTail =
    "\x1b[0m!\nPlease select one of the following options: \n"
    "\n\x1b[32m1\x1b[0m) List passwords\n"
    "\x1b[32m2\x1b[0m) View a Password\n"
    "\x1b[32m3\x1b[0m) Create a Password\n"
    "\x1b[32m4\x1b[0m) Generate a Password\n"
    "\x1b[32m5\x1b[0m) Quit\n";
const std::string kLogin = " - \x1b[33m LOGIN \x1b[0m - \nUsername: \nPassword: \n";
const std::string kRegister =
    " - \x1b[33m REGISTER \x1b[0m - \nUsername: \nPassword: \nConfirm Password: \n";
const std::string kYesNo = "Select option[\x1b[36my\x1b[0m/\x1b[36mn\x1b[0m]: \n";
const std::string kGenerator =
    "\n - \x1b[33m Password Generator \x1b[0m - \n"
    "Before we give you a password, just a few questions!\n"
    "How long should your password be?\n"
    "Select size[\x1b[36mnumber\x1b[0m]: \n"
    "\nWould you like numbers to be included in your password?\n" +
    kYesNo + "\nWould you like special characters to be included in your password?\n" + kYesNo +
    "\n";
const std::string kCreate =
    " - \x1b[33m Create a Password \x1b[0m - \n"
    "To create a password, we need to ask you a few simple questions.\n"
    "First, what would you like to call your Password?\n"
    "Select \x1b[36mName\x1b[0m: \n"
    "\nNext, What is the username for this password?\n"
    "Select \x1b[36mUser\x1b[0m: \n"
    "\nFinally, Would you like to use your own passphrase or a generated one?\n"
    "Select passphrase [\x1b[36mgenerate\x1b[0m/\x1b[36mcustom\x1b[0m]: \n";

using test_sets::kDigits;
using test_sets::kLetters;
using test_sets::kSpecial;

// A random password in the output.
struct Gen {
  std::size_t length = 0;
  std::vector<std::string_view> classes;
  bool each = false;
  std::string spelled;  // as written, for the diff when it does not match
};

using Token = std::variant<std::string, Gen>;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Expands the placeholders of a stdout pattern.
std::vector<Token> expand(const std::vector<Piece>& pieces) {
  std::vector<Token> out;
  const auto literal = [&out](const std::string& text) {
    if (out.empty() || !std::holds_alternative<std::string>(out.back())) {
      out.emplace_back(std::string());
    }
    std::get<std::string>(out.back()) += text;
  };
  for (const Piece& p : pieces) {
    if (!p.placeholder) {
      literal(p.text);
      continue;
    }
    const std::vector<std::string> parts = split(p.text, ':');
    const std::string bad = "bad placeholder {" + p.text + "}";
    if (parts[0] == "MENU" && parts.size() == 2) {
      literal(kMenuHead + parts[1] + kMenuTail);
    } else if (parts.size() == 1 && parts[0] == "LOGIN") {
      literal(kLogin);
    } else if (parts.size() == 1 && parts[0] == "REGISTER") {
      literal(kRegister);
    } else if (parts.size() == 1 && parts[0] == "GENERATOR") {
      literal(kGenerator);
    } else if (parts.size() == 1 && parts[0] == "CREATE") {
      literal(kCreate);
    } else if (parts[0] == "GEN" && (parts.size() == 3 || parts.size() == 4)) {
      Gen g;
      g.spelled = "{" + p.text + "}";
      Command n{0, {"GEN", parts[1]}};
      try {
        g.length = static_cast<std::size_t>(n.number(1));
      } catch (const ParseError&) {
        throw ParseError{bad};
      }
      // The sets the generator can be asked for: letters, then digits and
      // special characters as chosen.
      const std::string& set = parts[2];
      if (set != "L" && set != "LD" && set != "LS" && set != "LDS") throw ParseError{bad};
      for (const char c : set) {
        g.classes.push_back(c == 'L' ? kLetters : c == 'D' ? kDigits : kSpecial);
      }
      if (parts.size() == 4) {
        if (parts[3] != "each") throw ParseError{bad};
        g.each = true;
      }
      out.emplace_back(std::move(g));
    } else {
      throw ParseError{bad};
    }
  }
  return out;
}

bool gen_matches(const Gen& g, std::string_view s) {
  if (s.size() != g.length) return false;
  std::vector<bool> seen(g.classes.size(), false);
  for (const char c : s) {
    bool found = false;
    for (std::size_t k = 0; k < g.classes.size() && !found; ++k) {
      if (g.classes[k].find(c) != std::string_view::npos) found = seen[k] = true;
    }
    if (!found) return false;
  }
  return !g.each || std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
}

// The expected bytes for this actual output: each random password that has
// the right shape is taken from the output, any other is left spelled out
// (and so cannot match).
std::string resolve(const std::vector<Token>& tokens, std::string_view actual) {
  std::string out;
  std::size_t at = 0;
  for (const Token& t : tokens) {
    if (const auto* text = std::get_if<std::string>(&t)) {
      out += *text;
      at += text->size();
      continue;
    }
    const Gen& g = std::get<Gen>(t);
    const std::string_view here =
        at <= actual.size() ? actual.substr(at, g.length) : std::string_view();
    out += gen_matches(g, here) ? std::string(here) : g.spelled;
    at += g.length;
  }
  return out;
}

// Standard input of one run.
// What a run must give. Unset members are inherited from the previous run.
struct Expect {
  std::optional<std::vector<Token>> stdout_pattern;
  std::optional<int> status;
  std::optional<std::pair<bool, std::string>> stderr_text;  // (message only, text)
  std::optional<std::vector<Command>> files;
};

struct Run {
  int line = 0;
  Input input;
  Expect expect;
};

struct Case {
  std::vector<Command> setup;
  std::vector<Run> runs;
  bool needs_root = false;
  Limits limits;
  std::string pending;  // the note, when the behaviour is still to come
};

const std::vector<std::string_view> kSetupCommands = {"mkdir",   "file",     "append", "truncate",
                                                      "remove",  "register", "run",    "mkfifo",
                                                      "symlink", "chmod",    "chown"};
const std::vector<std::string_view> kFileChecks = {"exists", "missing",   "bytes", "size",
                                                   "mode",   "unchanged", "lacks", "listing"};

Case parse_case(const std::string& content) {
  std::vector<Section> sections;
  Section header{"", 1, {}};
  std::istringstream in(content);
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    if (text.size() > 6 && text.rfind("-- ", 0) == 0 && text.substr(text.size() - 3) == " --") {
      sections.push_back({text.substr(3, text.size() - 6), number, {}});
      continue;
    }
    (sections.empty() ? header : sections.back()).body.push_back({number, text});
  }
  bool described = false;
  for (const Line& l : header.body) {
    if (l.text.rfind('#', 0) == 0) {
      described = true;
    } else if (!l.text.empty()) {
      parse_fail(l.number, "only # comments may stand before the first section");
    }
  }
  if (!described) parse_fail(1, "the case must begin with a # comment naming what it pins");

  Case c;
  for (const Section& s : sections) {
    if (s.name == "setup") {
      if (!c.runs.empty()) parse_fail(s.line, "setup must come before the first stdin");
      for (Command& cmd : commands(s, kSetupCommands)) c.setup.push_back(std::move(cmd));
      continue;
    }
    if (s.name == "requires" || s.name == "limits" || s.name == "pending") {
      if (!c.runs.empty()) parse_fail(s.line, s.name + " must come before the first stdin");
      if (s.name == "pending") {
        c.pending = text_bytes(s);
        if (c.pending.empty()) parse_fail(s.line, "pending needs a note");
        continue;
      }
      for (const Command& cmd : commands(s)) {
        if (s.name == "requires") {
          cmd.arity(1);
          if (cmd.words[0] != "root") parse_fail(cmd.line, "only root can be required");
          c.needs_root = true;
        } else if (cmd.words[0] == "seconds") {
          cmd.arity(2);
          c.limits.time = std::chrono::seconds(cmd.number(1));
        } else if (cmd.words[0] == "memory-mib") {
          cmd.arity(2);
          c.limits.memory_kib = cmd.number(1) * 1024;
        } else {
          parse_fail(cmd.line, "unknown limit '" + cmd.words[0] + "'");
        }
      }
      continue;
    }
    if (s.name == "stdin") {
      Run r;
      r.line = s.line;
      if (s.body.size() == 1 && s.body[0].text == "@write-only") {
        r.input.write_only = true;
      } else {
        r.input.bytes = text_bytes(s);
      }
      c.runs.push_back(std::move(r));
      continue;
    }
    if (c.runs.empty()) parse_fail(s.line, "'" + s.name + "' before the first stdin");
    Expect& e = c.runs.back().expect;
    const auto once = [&](bool given) {
      if (given) parse_fail(s.line, "'" + s.name + "' given twice for one run");
    };
    if (s.name == "stdout") {
      once(e.stdout_pattern.has_value());
      try {
        e.stdout_pattern = expand(text_pieces(s, true));
      } catch (const ParseError& bad) {
        parse_fail(s.line, bad.text);
      }
    } else if (s.name == "status") {
      once(e.status.has_value());
      const std::vector<Command> words = commands(s);
      if (words.size() != 1) parse_fail(s.line, "status holds one number");
      words[0].arity(1);
      e.status = static_cast<int>(words[0].number(0));
    } else if (s.name == "stderr" || s.name == "stderr-message") {
      once(e.stderr_text.has_value());
      e.stderr_text = std::make_pair(s.name == "stderr-message", text_bytes(s));
    } else if (s.name == "files") {
      once(e.files.has_value());
      e.files = commands(s, kFileChecks);
    } else {
      parse_fail(s.line, "unknown section '" + s.name + "'");
    }
  }
  if (c.runs.empty()) parse_fail(number, "no stdin section");
  Expect& first = c.runs.front().expect;
  if (!first.stdout_pattern || !first.status) {
    parse_fail(c.runs.front().line, "the first run needs stdout and status");
  }
  if (!first.stderr_text) first.stderr_text = std::make_pair(false, std::string());
  if (!first.files) first.files = std::vector<Command>{};
  for (std::size_t i = 1; i < c.runs.size(); ++i) {
    Expect& e = c.runs[i].expect;
    const Expect& prev = c.runs[i - 1].expect;
    if (!e.stdout_pattern) e.stdout_pattern = prev.stdout_pattern;
    if (!e.status) e.status = prev.status;
    if (!e.stderr_text) e.stderr_text = prev.stderr_text;
    if (!e.files) e.files = prev.files;
  }
  return c;
}

// ---------------------------------------------------------------------------
// Showing bytes

// The bytes in case-file notation, one line per line feed.
std::vector<std::string> visible_lines(std::string_view bytes) {
  std::vector<std::string> lines(1);
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    std::string& l = lines.back();
    if (const std::size_t k = kEscapeBytes.find(ch); k != std::string_view::npos) {
      l += '\\';
      l += kEscapeNames[k];
      if (ch == '\n') lines.emplace_back();
      continue;
    }
    if (c < 0x20 || c >= 0x7f) {
      l += "\\x";
      l += kHex[c >> 4];
      l += kHex[c & 0xF];
    } else {
      l += static_cast<char>(c);
    }
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

std::string visible(std::string_view bytes) {
  std::string out;
  for (const std::string& l : visible_lines(bytes)) out += l;
  return out;
}

// A line diff, "-" expected, "+" actual.
std::string diff(std::string_view expected, std::string_view actual) {
  const std::vector<std::string> a = visible_lines(expected);
  const std::vector<std::string> b = visible_lines(actual);
  std::size_t first = 0;
  while (first < expected.size() && first < actual.size() && expected[first] == actual[first]) {
    ++first;
  }
  std::string out = "first difference at byte " + std::to_string(first) + "\n";
  if (a.size() * b.size() > 4'000'000) return out + "(too long to diff)\n";
  // lcs[i][j]: the longest common subsequence of a[i..] and b[j..].
  std::vector<std::vector<std::size_t>> lcs(a.size() + 1,
                                            std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      out += "  " + a[i++] + "\n";
      ++j;
    } else if (i < a.size() && (j == b.size() || lcs[i + 1][j] >= lcs[i][j + 1])) {
      out += "- " + a[i++] + "\n";
    } else {
      out += "+ " + b[j++] + "\n";
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Setup and checks

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view data, bool append) {
  std::ofstream f(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw ParseError{"cannot write " + path.string()};
}

// The program in dir with input, as the cases run it.
Outcome run_case_program(const fs::path& dir, const Input& input, const Limits& limits = {}) {
  ChildExec exec(binary_from_env());
  return run_binary(exec, dir, input, limits);
}

// Runs one setup command; failures are reported through gtest.
void setup_step(const Command& c, const fs::path& work) {
  const std::string& op = c.words[0];
  SCOPED_TRACE("setup line " + std::to_string(c.line) + ": " + op);
  const auto path = [&] { return work / c.word(1); };
  if (op == "mkdir") {
    c.arity(2);
    // Private whatever the umask, as the program requires of res.
    fs::create_directory(path());
    fs::permissions(path(), fs::perms::owner_all);
  } else if (op == "file" || op == "append") {
    write_file(path(), c.data(2), op == "append");
  } else if (op == "truncate") {
    c.arity(3);
    fs::resize_file(path(), c.number(2));
  } else if (op == "remove") {
    c.arity(2);
    ASSERT_TRUE(fs::remove(path())) << "nothing to remove";
  } else if (op == "mkfifo") {
    c.arity(2);
    ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0) << std::strerror(errno);
  } else if (op == "symlink") {
    c.arity(3);
    ASSERT_EQ(::symlink(c.word(1).c_str(), (work / c.word(2)).c_str()), 0) << std::strerror(errno);
  } else if (op == "chmod") {
    c.arity(3);
    ASSERT_EQ(::chmod(path().c_str(), static_cast<mode_t>(c.number(2, 8))), 0)
        << std::strerror(errno);
  } else if (op == "chown") {
    c.arity(3);
    const passwd* pw = ::getpwnam(c.word(2).c_str());
    ASSERT_NE(pw, nullptr) << "no user " << c.word(2);
    ASSERT_EQ(::lchown(path().c_str(), pw->pw_uid, pw->pw_gid), 0) << std::strerror(errno);
  } else if (op == "register" || op == "run") {
    Input in;
    if (op == "register") {
      c.arity(3);
      in.bytes = c.word(1) + "\n" + c.word(2) + "\n" + c.word(2) + "\n5\n";
    } else {
      in.bytes = c.data(1);
    }
    const Outcome o = run_case_program(work, in);
    ASSERT_TRUE(o.status == 0 && o.err.empty())
        << o.describe() << "\nstderr: " << visible(o.err) << "\nstdout:\n"
        << visible(o.out);
  } else {
    parse_fail(c.line, "unknown setup command '" + op + "'");
  }
}

std::string mode_string(unsigned mode) {
  std::ostringstream s;
  s << "0" << std::oct << mode;
  return s.str();
}

void check_file(const Command& c, const fs::path& work,
                const std::map<std::string, std::optional<std::string>>& after_setup) {
  const std::string& op = c.words[0];
  const std::string& name = c.word(1);
  const fs::path p = work / name;
  SCOPED_TRACE("files line " + std::to_string(c.line) + ": " + op + " " + name);
  struct stat st {};
  const bool present = ::lstat(p.c_str(), &st) == 0;
  if (op == "exists") {
    c.arity(2);
    EXPECT_TRUE(present);
  } else if (op == "missing") {
    c.arity(2);
    EXPECT_FALSE(present);
  } else if (op == "bytes" || op == "lacks") {
    const std::optional<std::string> content = read_file(p);
    ASSERT_TRUE(content.has_value()) << "cannot read it";
    const std::string data = c.data(2);
    if (op == "bytes") {
      EXPECT_TRUE(*content == data) << diff(data, *content);
    } else {
      EXPECT_EQ(content->find(data), std::string::npos) << "it contains " << visible(data);
    }
  } else if (op == "size") {
    c.arity(3);
    ASSERT_TRUE(present);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.number(2));
  } else if (op == "mode") {
    c.arity(3);
    ASSERT_TRUE(present);
    EXPECT_EQ(mode_string(st.st_mode & 07777), mode_string(static_cast<unsigned>(c.number(2, 8))));
  } else if (op == "unchanged") {
    c.arity(2);
    const auto was = after_setup.at(name);
    const auto now = read_file(p);
    if (!was) {
      EXPECT_FALSE(present) << "it was missing after setup";
    } else {
      ASSERT_TRUE(now.has_value()) << "it is gone";
      EXPECT_TRUE(*was == *now) << diff(*was, *now);
    }
  } else if (op == "listing") {
    std::vector<std::string> want(c.words.begin() + 2, c.words.end());
    std::vector<std::string> have;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p, ec)) {
      have.push_back(e.path().filename().string());
    }
    ASSERT_FALSE(ec) << ec.message();
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, want);
  } else {
    parse_fail(c.line, "unknown files check '" + op + "'");
  }
}

// ---------------------------------------------------------------------------
// The tests

fs::path cases_dir() {
  // Test discovery lists the cases without the test environment.
  const char* source = std::getenv("MOLTENBOX_SOURCE");
  return source != nullptr ? fs::path(source) / "tests" / "program" / "e2e"
                           : fs::path(__FILE__).parent_path() / "e2e";
}

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cases_dir(), ec)) {
    if (e.path().extension() == ".txt") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void run_case(const Case& c) {
  for (std::size_t r = 0; r < c.runs.size(); ++r) {
    const Run& run = c.runs[r];
    SCOPED_TRACE("run " + std::to_string(r + 1) + " (stdin at line " + std::to_string(run.line) +
                 "): " + (run.input.write_only ? "@write-only" : visible(run.input.bytes)));
    TempDir base{TempDir::Res::none, TempDir::Cwd::stay};
    const fs::path work = base.path() / "work";
    fs::create_directory(work);
    for (const Command& step : c.setup) {
      setup_step(step, work);
      if (::testing::Test::HasFatalFailure()) return;
    }
    std::map<std::string, std::optional<std::string>> after_setup;
    for (const Command& check : *run.expect.files) {
      if (check.words[0] == "unchanged") {
        after_setup[check.word(1)] = read_file(work / check.word(1));
      }
    }

    const Outcome o = run_case_program(work, run.input, c.limits);
    ASSERT_FALSE(o.timed_out) << "no end within " << c.limits.time.count() << " s";
    ASSERT_FALSE(o.too_big) << "resident memory passed " << c.limits.memory_kib << " KiB";
    if (c.limits.memory_kib != 0) {
      EXPECT_LE(o.peak_kib, c.limits.memory_kib) << "peak resident memory in KiB";
    }

    const std::string expected = resolve(*run.expect.stdout_pattern, o.out);
    EXPECT_TRUE(expected == o.out) << "stdout differs (- expected, + actual)\n"
                                   << diff(expected, o.out);
    EXPECT_EQ(o.describe(), "exit status " + std::to_string(*run.expect.status));
    const auto& [message_only, err] = *run.expect.stderr_text;
    if (message_only) {
      const std::string head = err + ": ";
      const bool ok = o.err.rfind(head, 0) == 0 && o.err.size() > head.size() + 1 &&
                      o.err.find('\n') == o.err.size() - 1;
      EXPECT_TRUE(ok) << "stderr should be " << visible(head) << "<cause>\\n\nbut is "
                      << visible(o.err);
    } else {
      EXPECT_TRUE(o.err == err) << "stderr differs (- expected, + actual)\n" << diff(err, o.err);
    }
    for (const Command& check : *run.expect.files) check_file(check, work, after_setup);
  }
}

class EndToEnd : public ::testing::TestWithParam<std::string> {};

TEST_P(EndToEnd, Case) {
  ASSERT_FALSE(binary_from_env().empty()) << "MOLTENBOX_BINARY is not set";
  const fs::path file = cases_dir() / (GetParam() + ".txt");
  const std::optional<std::string> content = read_file(file);
  ASSERT_TRUE(content.has_value()) << "cannot read " << file;
  SCOPED_TRACE(file.string());
  Case c;
  try {
    c = parse_case(*content);
  } catch (const ParseError& e) {
    FAIL() << file.string() << ": " << e.text;
  }
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give files another owner";
  if (c.pending.empty()) {
    try {
      run_case(c);
    } catch (const ParseError& e) {
      FAIL() << file.string() << ": " << e.text;
    }
    return;
  }
  // Run all the same, its failures held back.
  ::testing::TestPartResultArray failures;
  {
    const ::testing::ScopedFakeTestPartResultReporter hold(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    try {
      run_case(c);
    } catch (const ParseError& e) {
      ADD_FAILURE() << e.text;
    }
  }
  if (failures.size() == 0) FAIL() << "the pending case passes now: remove its pending section";
  GTEST_SKIP() << "pending: " << c.pending
               << "\nit fails so far with: " << failures.GetTestPartResult(0).message();
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, ::testing::ValuesIn(case_names()),
                         [](const ::testing::TestParamInfo<std::string>& case_info) {
                           std::string name = case_info.param;
                           for (char& ch : name) {
                             if (std::isalnum(static_cast<unsigned char>(ch)) == 0) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace moltenbox
