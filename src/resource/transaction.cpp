#include "resource/transaction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/fatal.hpp"
#include "base/io.hpp"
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

// Removes the journal, durably: only then may a later write happen.
void remove_journal() {
  const FileHome home = resource_home(kJournalPath);
  if (::unlinkat(home.dir.get(), home.base.c_str(), 0) != 0 && errno != ENOENT) {
    fatal_errno(kWriteFailed, errno);
  }
  sync_dir(home);
}

[[noreturn]] void damaged_journal() { fatal(std::string(kCannotUse) + "res", kForeignJournal); }

std::vector<ChangeStep> parse_journal(std::string_view text,
                                      std::initializer_list<std::string_view> files) {
  std::vector<ChangeStep> steps;
  bool head = false;
  bool end = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos || end) damaged_journal();
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (!head) {
      if (line != kJournalHead) damaged_journal();
      head = true;
      continue;
    }
    if (line == kJournalEnd) {
      end = true;
      continue;
    }
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) damaged_journal();
    const std::string_view verb = line.substr(0, blank);
    const std::string_view path = line.substr(blank + 1);
    bool known = false;
    for (const std::string_view f : files) known = known || f == path;
    if (!known || (verb != "replace" && verb != "remove")) damaged_journal();
    steps.push_back({std::string(path), verb == "remove"});
  }
  if (!end) damaged_journal();
  return steps;
}

}  // namespace

Change::~Change() {
  if (committed_) return;
  for (const ChangeStep& step : steps_) {
    if (step.remove) continue;
    try {
      const FileHome home = resource_home(step.path);
      ::unlinkat(home.dir.get(), staged_name(home.base).c_str(), 0);
    } catch (const FatalError&) {
      // The next session sweeps it.
    }
  }
}

void Change::stage(std::string_view path, const std::function<std::string_view()>& next) {
  const FileHome home = resource_home(path);
  const std::string name = staged_name(home.base);
  steps_.push_back({std::string(path), false});
  ::unlinkat(home.dir.get(), name.c_str(), 0);
  const int fd = ::openat(home.dir.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fatal_errno(kWriteFailed, errno);
  const auto fail = [fd](int err) {
    ::close(fd);
    fatal_errno(kWriteFailed, err);
  };
  // O_CREAT's mode is cut by the umask.
  if (::fchmod(fd, 0600) != 0) fail(errno);
  off_t written = 0;
  for (std::string_view piece = next(); !piece.empty(); piece = next()) {
    if (const int err = write_all(fd, piece)) fail(err);
    start_writeback(fd, written, piece.size());
    written += static_cast<off_t>(piece.size());
  }
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) fatal_errno(kWriteFailed, errno);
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
  for (const ChangeStep& step : steps_) {
    if (!step.remove) sync_dir(resource_home(step.path));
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
}

void finish_pending_change(std::initializer_list<std::string_view> files) {
  if (resource_home(kJournalPath).present) {
    const ResourceFile journal = ResourceFile::read(kJournalPath);
    roll_forward(parse_journal(journal.content, files));
    remove_journal();
    return;
  }
  for (const std::string_view file : files) {
    try {
      const FileHome home = resource_home(file);
      ::unlinkat(home.dir.get(), staged_name(home.base).c_str(), 0);
    } catch (const FatalError&) {
      // A path the session refuses anyway, when it reads or writes the file.
    }
  }
}

}  // namespace moltenbox
