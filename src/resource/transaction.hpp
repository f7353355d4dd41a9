// A change of several files of res made as one step: after a power cut, a
// kill or a failed write at any moment, either every file is the old one or
// every file is the new one, and the next session of either program cleans
// up what is left.
//
// Contract:
// - stage() writes a new file beside the file its path leads to (after the
//   user's own links), named ".<name>.moltenbox-new", mode 0600, synced and
//   closed; stage_removal() marks a file to be removed. Nothing the program
//   reads has changed yet.
// - commit() syncs the folders of the staged files, then writes the journal
//   res/.moltenbox-commit (one durable replace: it is there whole or not at
//   all). From that moment the change counts as made. Then each staged file
//   is renamed over its target and each removal done, their folders synced,
//   and the journal removed and res synced.
// - A Change dropped without commit() removes its staged files.
// - finish_pending_change(), called by SessionLock::acquire while it holds
//   the lock, renames what a committed journal still lists and removes the
//   journal; without a journal it removes the staged files of files. Every
//   step of both is one that may be done twice.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace moltenbox {

inline constexpr std::string_view kJournalPath = "res/.moltenbox-commit";

// One file of a change: replaced by its staged file, or removed.
struct ChangeStep {
  std::string path;
  bool remove = false;
};

class Change {
 public:
  Change() = default;
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
  ~Change();

  // Writes the pieces next() returns until an empty one as the new content
  // of path. Fatal stop "Failed writing to file" when it cannot be written.
  void stage(std::string_view path, const std::function<std::string_view()>& next);
  void stage(std::string_view path, std::string_view content);

  // The file at path goes in the same step (nothing happens when it is not
  // there by then).
  void stage_removal(std::string_view path);

  // Makes the change. Fatal stop "Failed writing to file" when a step fails:
  // before the journal is on disk nothing has changed (and the staged files
  // are removed); after it, the next session finishes the change.
  void commit();

 private:
  std::vector<ChangeStep> steps_;
  bool committed_ = false;
};

// See the top of this file. files are the paths a journal may name. Fatal
// stop "Cannot use res" for a journal that is not one commit() writes, and
// "Failed writing to file" when a step fails (the journal stays for the
// next session).
void finish_pending_change(std::initializer_list<std::string_view> files);

}  // namespace moltenbox
