#include "resource/transaction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/fatal.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "resource/durable_replace.hpp"
#include "resource/path_rules.hpp"
#include "resource/resource_file.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kStagedTag = ".moltenbox-new";
constexpr std::string_view kJournalHead = "moltenbox change 1";
constexpr std::string_view kJournalEnd = "end";

std::string staged_name(std::string_view base) {
  // Appended piece by piece: g++ 12 at -O3 takes "." + std::string for an
  // overlapping copy (-Wrestrict).
  std::string name = ".";
  name.append(base).append(kStagedTag);
  return name;
}

void sync_dir(const FileHome& home) {
  if (::fsync(home.dir.get()) != 0) fatal_errno(kWriteFailed, errno);
}

// Puts every staged file of steps in place and makes every removal, then
// syncs their folders. Each step may have been done already.
void roll_forward(const std::vector<ChangeStep>& steps) {
  std::vector<FileHome> homes;
  for (const ChangeStep& step : steps) {
    FileHome home = resource_home(step.path);
    if (step.remove) {
      if (::unlinkat(home.dir.get(), home.base.c_str(), 0) != 0 && errno != ENOENT) {
        fatal_errno(kWriteFailed, errno);
      }
    } else {
      const std::string staged = staged_name(home.base);
      // A staged file that is gone was put in place by an earlier run. Only
      // the rename itself may say so: a failed look first would skip one
      // file of the change and leave a mix.
      if (::renameat(home.dir.get(), staged.c_str(), home.dir.get(), home.base.c_str()) != 0 &&
          errno != ENOENT) {
        fatal_errno(kWriteFailed, errno);
      }
    }
    homes.push_back(std::move(home));
  }
  for (const FileHome& home : homes) sync_dir(home);
}

// The folder that holds the journal (res), open, and the journal's name in
// it: the name itself, never a link's target.
FileHome journal_home() {
  const At at = locate(kJournalPath);
  if (at.missing) fatal_errno(kWriteFailed, ENOENT);
  Place place;
  if (const int err = open_place(at, place)) fatal_errno(kWriteFailed, err);
  FileHome home;
  home.dir =
      place.owned.ok() ? std::move(place.owned) : UniqueFd(::fcntl(place.dir, F_DUPFD_CLOEXEC, 0));
  if (!home.dir.ok()) fatal_errno(kWriteFailed, errno);
  home.base = place.base;
  struct stat st {};
  home.present = ::fstatat(home.dir.get(), home.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  return home;
}

// Removes the journal, durably: only then may a later write happen.
void remove_journal() {
  const FileHome home = journal_home();
  if (::unlinkat(home.dir.get(), home.base.c_str(), 0) != 0 && errno != ENOENT) {
    fatal_errno(kWriteFailed, errno);
  }
  sync_dir(home);
}

[[noreturn]] void refuse_journal(std::string_view why) {
  fatal(std::string(kCannotUse) + "res", why);
}

[[noreturn]] void unreadable_journal(int err) {
  refuse_journal(std::string(kJournalUnreadable) + std::strerror(err) + std::string(kMoveItAway));
}

// The journal's bytes; nullopt when there is none. Never through a link,
// never anything but a regular file (a FIFO is not even opened), never more
// than kJournalLimit bytes.
std::optional<std::string> read_journal(const FileHome& home) {
  const int dir = home.dir.get();
  const char* const name = home.base.c_str();
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    unreadable_journal(errno);
  }
  const auto check = [](const struct stat& s) {
    if (S_ISLNK(s.st_mode)) refuse_journal(kJournalLink);
    if (!S_ISREG(s.st_mode)) refuse_journal(kJournalNotRegular);
    if (s.st_size > static_cast<off_t>(kJournalLimit)) refuse_journal(kJournalTooLarge);
  };
  check(st);
  // Checked again on what was opened: something else may stand there by
  // now.
  const UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ELOOP) refuse_journal(kJournalLink);
    unreadable_journal(errno);
  }
  if (::fstat(fd.get(), &st) != 0) unreadable_journal(errno);
  check(st);
  std::string text(kJournalLimit + 1, '\0');
  const IoResult got = read_full(fd.get(), text.data(), text.size());
  if (got.error != 0) unreadable_journal(got.error);
  if (got.count > kJournalLimit) refuse_journal(kJournalTooLarge);
  text.resize(got.count);
  return text;
}

bool listed(std::initializer_list<std::string_view> paths, std::string_view path) {
  for (const std::string_view p : paths) {
    if (p == path) return true;
  }
  return false;
}

// The steps of a journal, which may only be those a change writes: a head,
// one line for each file (replace one of files, or remove one of
// removable), each file at most once, and an end; every line ends in a line
// feed.
std::vector<ChangeStep> parse_journal(std::string_view text,
                                      std::initializer_list<std::string_view> files,
                                      std::initializer_list<std::string_view> removable) {
  const auto foreign = [] { refuse_journal(kForeignJournal); };
  std::vector<ChangeStep> steps;
  bool head = false;
  bool end = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos || end) foreign();
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (!head) {
      if (line != kJournalHead) foreign();
      head = true;
      continue;
    }
    if (line == kJournalEnd) {
      end = true;
      continue;
    }
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) foreign();
    const std::string_view verb = line.substr(0, blank);
    const std::string_view path = line.substr(blank + 1);
    const bool remove = verb == "remove";
    if (!(remove ? listed(removable, path) : verb == "replace" && listed(files, path))) foreign();
    for (const ChangeStep& step : steps) {
      if (step.path == path) foreign();
    }
    steps.push_back({std::string(path), remove});
  }
  if (!end) foreign();
  return steps;
}

}  // namespace

Change::~Change() {
  if (committed_) return;
  // Where each was made: a link turned meanwhile leads elsewhere now.
  for (const Staged& staged : staged_) ::unlinkat(staged.dir.get(), staged.name.c_str(), 0);
}

void Change::stage(std::string_view path, const std::function<std::string_view()>& next) {
  FileHome home = resource_home(path);
  steps_.push_back({std::string(path), false});
  staged_.push_back({std::move(home.dir), staged_name(home.base)});
  const int dir = staged_.back().dir.get();
  const char* const name = staged_.back().name.c_str();
  ::unlinkat(dir, name, 0);
  int err = 0;
  UniqueFd fd = create_private_file(dir, name, err);
  if (!fd.ok()) fatal_errno(kWriteFailed, err);
  if (const int failed = write_synced(fd.get(), next)) fatal_errno(kWriteFailed, failed);
  if (const int failed = fd.close()) fatal_errno(kWriteFailed, failed);
}

void Change::stage(std::string_view path, std::string_view content) {
  bool given = false;
  stage(path, [&]() -> std::string_view {
    if (given) return {};
    given = true;
    return content;
  });
}

void Change::stage_removal(std::string_view path) { steps_.push_back({std::string(path), true}); }

void Change::commit() {
  // The staged names must be on disk before the journal that relies on
  // them.
  for (const Staged& staged : staged_) {
    if (::fsync(staged.dir.get()) != 0) fatal_errno(kWriteFailed, errno);
  }
  // None can be there while the session holds res, but another program's.
  if (journal_home().present) refuse_journal(kForeignJournal);
  // Last, as a save checks the vault right before its rename.
  if (const std::string changed = first_changed_file(); !changed.empty()) {
    fatal(kWriteFailed, changed + std::string(kChangedMeanwhile));
  }
  std::string journal = std::string(kJournalHead) + "\n";
  for (const ChangeStep& step : steps_) {
    journal += (step.remove ? "remove " : "replace ") + step.path + "\n";
  }
  journal += std::string(kJournalEnd) + "\n";
  ResourceFile::write(kJournalPath, std::move(journal));
  committed_ = true;  // from here on the staged files belong to the journal
  roll_forward(steps_);
  remove_journal();
  // What the session knows of its files now: the ones it put there.
  for (const ChangeStep& step : steps_) note_written(step.path, nullptr);
}

void finish_pending_change(std::initializer_list<std::string_view> files,
                           std::initializer_list<std::string_view> removable) {
  const FileHome home = journal_home();
  if (const std::optional<std::string> journal = read_journal(home)) {
    roll_forward(parse_journal(*journal, files, removable));
    remove_journal();
  } else {
    for (const std::string_view file : files) {
      try {
        const FileHome staged = resource_home(file);
        ::unlinkat(staged.dir.get(), staged_name(staged.base).c_str(), 0);
      } catch (const FatalError&) {
        // A path the session refuses anyway, when it reads or writes the file.
      }
    }
  }
  note_found(files);
}

}  // namespace moltenbox
