// The durable replace of a file, and the sweep of what an interrupted one
// leaves behind. For the resource module's own files.
//
// A write goes to a new temporary file ".<name>.moltenbox-tmp.XXXXXX" beside
// the target (mode 0600), which is synced and closed; a hard link
// ".<name>.moltenbox-old.XXXXXX" to the previous file is made, the temporary
// file is renamed over the target and the directory is synced. A failed
// directory sync puts the previous file back through that link; on any
// failure the target is left as it was and the temporary file is removed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "resource/path_rules.hpp"
#include "resource/resource_file.hpp"

namespace moltenbox {

// What a write checks right before its rename: true to go on. st is the
// status of what stands at the name now (valid when present).
using BeforeRename = std::function<bool(bool present, const struct stat& st)>;

// What write_file did: done is false when before_rename or the guard
// refused, with nothing replaced (guard says which of the guard's refusals);
// file is the descriptor of the file now at the path when the caller asked
// to keep it.
struct Written {
  bool done = false;
  Guarded guard = Guarded::written;
  UniqueFd file;
};

// Writes the pieces next() gives (until an empty one) as the new content of
// file_path; see ResourceFile::write.
// Fatal stop "Failed writing to file" on any failure, on another user's
// link and when what is there is not a regular file (unless guard keeps
// what is there). keep: hand back the descriptor of the new file. guard: see
// WriteGuard; with keep_existing the last step is a rename that never
// replaces (or, where the file system has none, a hard link), and no link
// to a previous file is made. size: the bytes next gives in all, when the
// caller knows (0 when not): the new file's blocks are then reserved at
// once, which is quicker than a block at a time as the pieces come.
[[nodiscard]] Written write_file(std::string_view file_path,
                                 const std::function<std::string_view()>& next,
                                 const BeforeRename& before_rename, bool keep,
                                 const WriteGuard& guard = {}, std::uint64_t size = 0);

// A temporary file made beside file_path before its write, as write_file
// makes its own (the same folder, name and mode), for content put into it
// early (see TrackedFile::Draft). Removed when dropped, unless
// write_file_over took it.
class EarlyTemp {
 public:
  EarlyTemp() noexcept = default;
  EarlyTemp(EarlyTemp&& other) noexcept
      : place_(std::move(other.place_)), name_(std::move(other.name_)), fd_(std::move(other.fd_)) {}
  EarlyTemp& operator=(EarlyTemp&& other) noexcept;
  EarlyTemp(const EarlyTemp&) = delete;
  EarlyTemp& operator=(const EarlyTemp&) = delete;
  ~EarlyTemp() { drop(); }

  [[nodiscard]] bool made() const noexcept { return fd_.ok(); }
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

 private:
  friend EarlyTemp make_early_temp(std::string_view file_path);
  friend std::optional<Written> write_file_over(EarlyTemp& early, std::string_view head,
                                                std::uint64_t from,
                                                const std::function<std::string_view()>& next,
                                                std::uint64_t size, std::string_view file_path,
                                                const BeforeRename& before_rename, bool keep);
  void drop() noexcept;

  Place place_;
  std::string name_;
  UniqueFd fd_;
};

// The temporary file for file_path, or none (made() false) where a write
// would refuse or none can be made: the write then makes its own. Fatal
// stops of write_file for a path that may not be followed.
[[nodiscard]] EarlyTemp make_early_temp(std::string_view file_path);

// write_file, into early, whose bytes before from are those of the new
// content already: head is written at the start (over what is there), the
// pieces next gives from from on, and the file is cut to size (the bytes
// in all), then synced, all before the rename, as write_file does. Nothing,
// with nothing done, when early was not made or is not beside the file the
// path leads to now (the caller then writes the whole file).
[[nodiscard]] std::optional<Written> write_file_over(EarlyTemp& early, std::string_view head,
                                                     std::uint64_t from,
                                                     const std::function<std::string_view()>& next,
                                                     std::uint64_t size, std::string_view file_path,
                                                     const BeforeRename& before_rename, bool keep);

// A new name for a temporary file beside the file base, as write_file
// makes them: ".<base>.moltenbox-tmp.XXXXXX" (remove_leftovers knows it).
[[nodiscard]] std::string temp_name_beside(const std::string& base);

// Puts the file temp at base in dir only if nothing is there, in one step:
// a rename that never replaces or, where the file system has none, a hard
// link and the removal of temp. Returns 0, or the errno of the failure
// (EEXIST when something is there).
[[nodiscard]] int place_new(int dir, const std::string& temp, const std::string& base);

// True when the directory dir_fd is the folder at path folder (as the
// session reaches it) or lies below it; false when there is no such folder.
[[nodiscard]] bool dir_within(int dir_fd, std::string_view folder);

// write_file of content, whole.
void write_content_to(std::string_view file_path, std::string_view content);

// Starts writing the n bytes at from, just written to fd, out to the disk
// without waiting, so that the disk works while the next piece is made and
// the sync at the end waits for little more than the last piece. Only the
// sync promises anything; a failure here changes nothing but speed.
void start_writeback(int fd, off_t from, std::size_t n) noexcept;

// The first steps of a guarded write of file_path: its links resolved into
// resolved, the folder it goes into opened into place, and the guard's
// refusals (inside never_into, an existing file when keep_existing) checked
// before anything is made there. The refusal, or nothing when the write may
// go on. Fatal stop "Failed writing to file" for a refused link, a missing
// folder, or something other than a regular file to replace.
[[nodiscard]] std::optional<Guarded> prepare_guarded_write(std::string_view file_path,
                                                           const WriteGuard& guard,
                                                           Resolved& resolved, Place& place);

// The one way a new private file is made (a save's temporary file, a
// change's staged file, a backup's copy): name created in dir, never over
// a file nor through a link (O_EXCL), its mode exactly 0600 whatever the
// umask, and owned by the descriptor returned from the moment it exists,
// opened for access (O_WRONLY, or O_RDWR to read it back). Invalid, with the
// errno in err, when it cannot be made.
[[nodiscard]] UniqueFd create_private_file(int dir, const char* name, int& err,
                                           int access = O_WRONLY) noexcept;

// Writes the pieces next gives (until an empty one) to fd, starting the disk
// on each as it is written, then syncs the file: 0, or the errno of the
// step that failed. The descriptor stays its owner's, so a piece source
// that throws leaves none open behind it.
[[nodiscard]] int write_synced(int fd, const std::function<std::string_view()>& next);

// Removes the leftovers of interrupted writes from dir_fd: every one when
// base is empty, otherwise only those of base.
void remove_leftovers(int dir_fd, std::string_view base);

// A file of the vault kept elsewhere through a link is saved beside its
// target, so an interrupted save leaves its leftovers there.
// locked_dir: the status of the directory swept already.
void remove_leftovers_behind_link(std::string_view file_path, const struct stat& locked_dir);

}  // namespace moltenbox
