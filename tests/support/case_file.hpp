// Test helper: the one reader of the case files that the program tests run
// (tests/program/e2e by e2e_test.cpp, tests/program/cli by cli_e2e_test.cpp).
// It reads the language the two share; each runner gives its runs their
// sections and may add setup commands and placeholders of its own.
//
// A case file begins with one or more # lines saying what the case pins;
// then come sections, each a line "-- NAME --" and the lines up to the next.
//
// Text sections (the runs' input and output): the line feeds of the case
// file are not part of the text, so blank lines add nothing; only escapes
// are: \n line feed, \t tab, \r carriage return, \e escape, \\ backslash,
// \{ and \} braces, \xHH any byte. Any other backslash, a lone one at the
// end of a line too, is refused. In stdout, braces hold placeholders (see
// program_screens.hpp and the runners). A line may not end in a blank or a
// tab (write \x20): what cannot be seen cannot be reviewed.
//
// Command sections (setup, files, requires, limits, status): one command per
// line, its words separated by blanks, each word written with the escapes
// above (braces are plain there; a lone backslash at the end of a word is
// refused too); lines starting with # are comments. DATA is the
// concatenation of the remaining words, where a word u64:N stands for N as 8
// bytes, little-endian.
//
// Before the first run, each at most once:
//   -- setup --      commands run in the fresh directory, in order
//   -- requires --   "root" (to give files another owner); without it the
//                    case is skipped and says why
//   -- limits --     bounds on every run: "seconds N" (wall time, default
//                    60; more is a failure, not a hang) and "memory-mib N"
//                    (peak resident memory; the run is killed as soon as it
//                    passes it)
//   -- pending --    a note: the case pins behaviour still to come. It runs,
//                    and is reported skipped with the note while it fails;
//                    once it passes it fails until the section is removed
//
// setup (every PATH is below the case's directory):
//   mkdir PATH              a private directory; its parent must exist and
//                           PATH must not
//   file PATH DATA          the file made or replaced with DATA
//   truncate PATH N         the file cut or extended to N bytes
//   remove PATH             a file, a link or a whole directory, which must
//                           be there
//   copy FROM TO            a file copied to a new name
//   poke PATH N DATA        DATA written over the file from byte N, within it
//   mkfifo PATH | symlink TARGET PATH (TARGET as written) |
//   chmod PATH OCTAL | chown PATH USER (a link itself, not its target)
//   register USER PASSWORD  the program registers USER, then quits
//   run DATA                the program run with DATA as its input
//                           (register and run require exit status 0 and an
//                           empty standard error)
//   hold-lock               the test takes the session lock (res/.lock) and
//                           holds it to the end of the case
//   fixture NAME PATH       tests/unit/NAME copied to PATH
// files (checks on the directory after a run):
//   exists PATH | missing PATH (a link itself counts) | bytes PATH DATA |
//   lacks PATH DATA (not contained) | size PATH N | mode PATH OCTAL |
//   unchanged PATH (as after setup; missing then, missing now) |
//   same PATH PATH (both there, byte for byte; a first PATH ending in * is
//   the one name of its folder that begins so) |
//   listing DIR NAME... (exactly those names; a NAME ending in * stands
//   for one that begins so) |
//   listing-prefix DIR PREFIX (exactly one name begins so)
#pragma once

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/child.hpp"

namespace moltenbox::case_file {

// A fault of the case file itself, with its line.
struct Error {
  std::string text;
};

[[noreturn]] inline void fail(int line, std::string_view what) {
  throw Error{"line " + std::to_string(line) + ": " + std::string(what)};
}

// The escapes besides \xHH: the letter after the backslash, and its byte.
inline constexpr std::string_view kEscapeNames = "ntre\\{}";
inline constexpr std::string_view kEscapeBytes = "\n\t\r\x1b\\{}";

[[nodiscard]] inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One piece of a text: bytes, or (in stdout only) a placeholder's name.
struct Piece {
  bool placeholder = false;
  std::string text;
  int line = 0;
};

// Decodes the escapes of one line onto out. With braces, {NAME} becomes a
// placeholder and a brace must be escaped to stand for itself; a brace
// written as \x7b or \x7d is a plain byte either way.
inline void unescape_into(std::string_view in, int line, bool braces, std::vector<Piece>& out) {
  const auto add = [&](char c) {
    if (out.empty() || out.back().placeholder) out.push_back({false, {}, line});
    out.back().text += c;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (braces && c == '{') {
      const std::size_t close = in.find('}', i);
      if (close == std::string_view::npos) fail(line, "unclosed {");
      out.push_back({true, std::string(in.substr(i + 1, close - i - 1)), line});
      i = close;
      continue;
    }
    if (braces && c == '}') fail(line, "} without { (write \\})");
    if (c != '\\') {
      add(c);
      continue;
    }
    if (++i == in.size()) fail(line, "lone backslash at the end (write \\\\ for one)");
    if (const std::size_t k = kEscapeNames.find(in[i]); k != std::string_view::npos) {
      add(kEscapeBytes[k]);
    } else if (in[i] == 'x') {
      const int hi = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
      const int lo = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) fail(line, "\\x needs two hex digits");
      add(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      fail(line, std::string("unknown escape \\") + in[i]);
    }
  }
}

// One line or word with its escapes decoded; braces are plain.
[[nodiscard]] inline std::string unescape(std::string_view in, int line) {
  std::vector<Piece> pieces;
  unescape_into(in, line, false, pieces);
  return pieces.empty() ? std::string() : pieces.front().text;
}

// A physical line of a case file with its number.
struct Line {
  int number = 0;
  std::string text;
};

struct Section {
  std::string name;  // the header between "-- " and " --"
  int line = 0;      // of the header
  std::vector<Line> body;
};

// The sections of a case file, after the # lines that must open it.
[[nodiscard]] inline std::vector<Section> read_sections(std::string_view content) {
  std::vector<Section> sections;
  std::istringstream in{std::string(content)};
  std::string text;
  int number = 0;
  bool described = false;
  while (std::getline(in, text)) {
    ++number;
    if (text.size() > 6 && text.rfind("-- ", 0) == 0 && text.substr(text.size() - 3) == " --") {
      sections.push_back({text.substr(3, text.size() - 6), number, {}});
    } else if (!sections.empty()) {
      sections.back().body.push_back({number, text});
    } else if (text.rfind('#', 0) == 0) {
      described = true;
    } else {
      fail(number, "only # lines may stand before the first section");
    }
  }
  if (!described) fail(1, "the case must begin with # lines saying what it pins");
  return sections;
}

inline void check_no_trailing_blank(const Line& l) {
  if (!l.text.empty() && (l.text.back() == ' ' || l.text.back() == '\t')) {
    fail(l.number, "line ends in a blank or tab (write \\x20 or \\t)");
  }
}

// The text of a section; with braces, its placeholders apart.
[[nodiscard]] inline std::vector<Piece> text_pieces(const Section& s, bool braces) {
  std::vector<Piece> pieces;
  for (const Line& l : s.body) {
    check_no_trailing_blank(l);
    unescape_into(l.text, l.number, braces, pieces);
  }
  return pieces;
}

[[nodiscard]] inline std::string text_bytes(const Section& s) {
  std::string out;
  for (const Piece& p : text_pieces(s, false)) out += p.text;
  return out;
}

// The words of one line, each unescaped.
[[nodiscard]] inline std::vector<std::string> words_of(std::string_view text, int line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(unescape(w, line));
  return out;
}

[[nodiscard]] inline std::uint64_t number_of(const std::string& w, int line, int base = 10) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(w.c_str(), &end, base);
  if (w.empty() || *end != '\0' || errno != 0 || w[0] == '-' || w[0] == '+' ||
      std::isspace(static_cast<unsigned char>(w[0])) != 0) {
    fail(line, "not a" + std::string(base == 8 ? "n octal" : "") + " number: " + w);
  }
  return v;
}

// One line of a command section.
struct Command {
  int line = 0;
  std::vector<std::string> words;  // unescaped; the first is the command

  [[nodiscard]] const std::string& word(std::size_t i) const {
    if (i >= words.size()) fail(line, "'" + words[0] + "' needs more words");
    return words[i];
  }
  [[nodiscard]] std::uint64_t number(std::size_t i, int base = 10) const {
    return number_of(word(i), line, base);
  }
  // The words from i on, joined, with u64:N words as 8 bytes little-endian.
  [[nodiscard]] std::string data(std::size_t i) const {
    std::string out;
    for (std::size_t j = i; j < words.size(); ++j) {
      const std::string& w = words[j];
      if (w.rfind("u64:", 0) == 0) {
        std::uint64_t v = number_of(w.substr(4), line);
        for (int b = 0; b < 8; ++b, v >>= 8) out += static_cast<char>(v & 0xFF);
      } else {
        out += w;
      }
    }
    return out;
  }
};

// A command a section allows and the words it takes after its name, as
// written in its usage: N a decimal number, OCTAL an octal one, any other
// word a word; a last DATA stands for the data words, a last X... for any
// number of words.
struct Form {
  std::string_view name;
  std::string_view usage;
};

// Refuses a command whose words do not fit its form.
inline void check_form(const Command& c, const Form& f) {
  const std::vector<std::string> usage = words_of(f.usage, c.line);
  const auto refuse = [&] {
    fail(c.line,
         "usage: " + std::string(f.name) + (f.usage.empty() ? "" : " ") + std::string(f.usage));
  };
  for (std::size_t k = 0; k < usage.size(); ++k) {
    const std::string& u = usage[k];
    const std::size_t i = k + 1;
    const bool last = k + 1 == usage.size();
    if (last && u == "DATA") {
      static_cast<void>(c.data(i));
      return;
    }
    if (last && u.size() > 3 && u.substr(u.size() - 3) == "...") return;
    if (i >= c.words.size()) refuse();
    if (u == "N") static_cast<void>(c.number(i));
    if (u == "OCTAL") static_cast<void>(c.number(i, 8));
  }
  if (c.words.size() != usage.size() + 1) refuse();
}

// The commands of a section, each checked against its form; with no forms
// given, any command.
[[nodiscard]] inline std::vector<Command> commands(const Section& s,
                                                   const std::vector<Form>& forms = {}) {
  std::vector<Command> out;
  for (const Line& l : s.body) {
    check_no_trailing_blank(l);
    const std::size_t first = l.text.find_first_not_of(" \t");
    if (first == std::string::npos || l.text[first] == '#') continue;
    Command c{l.number, words_of(l.text, l.number)};
    if (!forms.empty()) {
      const auto f = std::find_if(forms.begin(), forms.end(),
                                  [&](const Form& form) { return form.name == c.words[0]; });
      if (f == forms.end()) fail(l.number, "unknown command '" + c.words[0] + "' in " + s.name);
      check_form(c, *f);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// A status section: one number.
[[nodiscard]] inline int status_of(const Section& s) {
  const std::vector<Command> lines = commands(s);
  if (lines.size() != 1 || lines[0].words.size() != 1) fail(s.line, "status holds one number");
  const std::uint64_t n = lines[0].number(0);
  if (n > 255) fail(lines[0].line, "an exit status is at most 255");
  return static_cast<int>(n);
}

// What a case holds before its runs.
struct Head {
  std::vector<Command> setup;
  bool needs_root = false;
  Limits limits;
  std::string pending;  // the note, when the behaviour is still to come
  std::vector<std::string> given;
};

inline const std::vector<Form> kLimitForms = {{"seconds", "N"}, {"memory-mib", "N"}};

// Reads s into head when it is one of the sections before the runs
// (setup, requires, limits, pending) and says whether it was. runs_begun:
// a run has come already, so such a section is out of place.
inline bool read_head(const Section& s, bool runs_begun, const std::vector<Form>& setup_forms,
                      Head& head) {
  if (s.name != "setup" && s.name != "requires" && s.name != "limits" && s.name != "pending") {
    return false;
  }
  if (runs_begun) fail(s.line, "'" + s.name + "' must come before the first run");
  if (std::find(head.given.begin(), head.given.end(), s.name) != head.given.end()) {
    fail(s.line, "'" + s.name + "' given twice");
  }
  head.given.push_back(s.name);
  if (s.name == "setup") {
    head.setup = commands(s, setup_forms);
  } else if (s.name == "pending") {
    head.pending = text_bytes(s);
    if (head.pending.empty()) fail(s.line, "pending needs a note");
  } else if (s.name == "requires") {
    head.needs_root = !commands(s, {{"root", ""}}).empty();
    if (!head.needs_root) fail(s.line, "requires names what the case needs");
  } else {
    for (const Command& c : commands(s, kLimitForms)) {
      if (c.words[0] == "seconds") {
        head.limits.time = std::chrono::seconds(c.number(1));
      } else {
        head.limits.memory_kib = c.number(1) * 1024;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Expected output

// A stretch of output not known in advance: length bytes that fits accepts;
// or, when measure is set, as many bytes as it finds fit at the start of
// the output from there (nullopt when none do).
struct Wild {
  std::size_t length = 0;
  std::function<bool(std::string_view)> fits;
  std::string spelled;  // as written, shown in the diff when it does not fit
  std::function<std::optional<std::size_t>(std::string_view)> measure;
};

using Token = std::variant<std::string, Wild>;
using Pattern = std::vector<Token>;

// What a placeholder's name stands for; nullopt for a name it does not know.
// It may throw Error{text} for a known name with bad parameters.
using Placeholders = std::function<std::optional<Token>(std::string_view name)>;

// The pattern of a stdout section, its placeholders expanded by known.
[[nodiscard]] inline Pattern pattern(const Section& s, const Placeholders& known) {
  Pattern out;
  const auto literal = [&out](const std::string& text) {
    if (out.empty() || !std::holds_alternative<std::string>(out.back())) {
      out.emplace_back(std::string());
    }
    std::get<std::string>(out.back()) += text;
  };
  for (const Piece& p : text_pieces(s, true)) {
    if (!p.placeholder) {
      literal(p.text);
      continue;
    }
    std::optional<Token> t;
    try {
      t = known(p.text);
    } catch (const Error& bad) {
      fail(p.line, bad.text);
    }
    if (!t) fail(p.line, "bad placeholder {" + p.text + "}");
    if (const auto* text = std::get_if<std::string>(&*t)) {
      literal(*text);
    } else {
      out.push_back(std::move(*t));
    }
  }
  return out;
}

// The expected bytes for this actual output: each wild stretch that fits is
// taken from the output, any other is left spelled out (and so cannot match).
[[nodiscard]] inline std::string resolve(const Pattern& tokens, std::string_view actual) {
  std::string out;
  std::size_t at = 0;
  for (const Token& t : tokens) {
    if (const auto* text = std::get_if<std::string>(&t)) {
      out += *text;
      at += text->size();
      continue;
    }
    const Wild& w = std::get<Wild>(t);
    if (w.measure) {
      const std::string_view rest = at <= actual.size() ? actual.substr(at) : std::string_view();
      const std::optional<std::size_t> n = w.measure(rest);
      out += n ? std::string(rest.substr(0, *n)) : w.spelled;
      at += n ? *n : w.spelled.size();
      continue;
    }
    const std::string_view here =
        at <= actual.size() ? actual.substr(at, w.length) : std::string_view();
    out += here.size() == w.length && w.fits(here) ? std::string(here) : w.spelled;
    at += w.length;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Showing bytes

// The bytes in case-file notation, one line per line feed.
[[nodiscard]] inline std::vector<std::string> visible_lines(std::string_view bytes) {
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

[[nodiscard]] inline std::string visible(std::string_view bytes) {
  std::string out;
  for (const std::string& l : visible_lines(bytes)) out += l;
  return out;
}

// A line diff, "-" expected, "+" actual.
[[nodiscard]] inline std::string diff(std::string_view expected, std::string_view actual) {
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

}  // namespace moltenbox::case_file
