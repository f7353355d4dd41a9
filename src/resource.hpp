// Whole-file access: the only module that touches the file system.
//
// ResourceFile holds a UTF-8 text file, ResourceFileBin a binary file. Each
// operation opens, reads or writes the whole file and closes it before it
// returns. The callers encipher before a write and decipher after a read.
//
// Writes are atomic and durable: the content goes to a new temporary file
// beside the target (mode 0600), which is synced and closed, renamed over the
// target, and then the directory is synced. On any failure the target is left
// exactly as it was and the temporary file is removed.
//
// Hostile files: a read or a write follows a symbolic link only when the
// user or root owns it, and deals only with regular files (a FIFO, device,
// socket or directory is refused, never opened for blocking, never
// replaced). A text file is read up to 2 MiB; a longer one is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace moltenbox {

struct ResourceFile {
  std::string path;
  std::string content;  // UTF-8 text, byte for byte

  // True when the path's status can be obtained, following symbolic links.
  // Never stops the program.
  [[nodiscard]] static bool exists(std::string_view file_path);

  // The whole file. Fatal stop "Failed to read file." when it cannot be
  // opened or read, is reached through another user's link, is not a
  // regular file, is larger than 2 MiB or is not valid UTF-8.
  [[nodiscard]] static ResourceFile read(std::string_view file_path);

  // Replaces the file with content (see above). When file_path is a symbolic
  // link, the file it points to is replaced. Fatal stop "Failed writing to
  // file" on any failure, on another user's link and when what is there is
  // not a regular file.
  static ResourceFile write(std::string_view file_path, std::string content);
};

struct ResourceFileBin {
  std::string path;
  std::string content;  // bytes, uninterpreted

  // As ResourceFile::exists.
  [[nodiscard]] static bool exists(std::string_view file_path);

  // The whole file. Fatal stop "Failed to read file." when it cannot be
  // opened or is reached through another user's link, "Failed to buffer
  // file." when it is not a regular file or reading fails.
  [[nodiscard]] static ResourceFileBin read(std::string_view file_path);

  // As ResourceFile::write.
  static ResourceFileBin write(std::string_view file_path, std::string content);

  // As write, with the content given as pieces that are written one after
  // the other, so that a caller need not join them first.
  static void write_pieces(std::string_view file_path, std::span<const std::string_view> pieces);

  // As write, with the content given by next() a piece at a time, until it
  // returns an empty one; next may throw, and nothing is replaced then.
  static void write_stream(std::string_view file_path,
                           const std::function<std::string_view()>& next);
};

// A file that a session reads once and may replace later, and that it never
// replaces once another program has changed it.
//
// Contract:
// - The bytes are read with pread(2) into a buffer of the process's own, a
//   window of a few MiB at a time, only where the reader asks (a huge or
//   sparse tail nobody asks for is never read). Nothing the process holds
//   is a mapping of the file, so another program that changes or truncates
//   the file cannot change what was read nor end the process by a signal;
//   a reader that reads a part twice may see other bytes the second time.
// - The file is known by its device and inode at its path and by the size,
//   modification time and change time of the descriptor it was read from.
//   replace() writes only while all of them are as they were when it was
//   opened or last replaced; afterwards the new file is the one known.
class TrackedFile {
 public:
  // The file at file_path, opened as ResourceFileBin::read opens it, and
  // nothing read yet. Fatal stops: "Failed to read file." when it cannot be
  // opened or is reached through another user's link, "Failed to buffer
  // file." when it is not a regular file.
  [[nodiscard]] static TrackedFile open(std::string_view file_path);

  // No file at file_path yet: replace() creates it, unless one is there by
  // then.
  [[nodiscard]] static TrackedFile absent(std::string_view file_path);

  TrackedFile() noexcept = default;
  TrackedFile(TrackedFile&& other) noexcept;
  TrackedFile& operator=(TrackedFile&& other) noexcept;
  TrackedFile(const TrackedFile&) = delete;
  TrackedFile& operator=(const TrackedFile&) = delete;
  ~TrackedFile();

  // The path given to open() or absent(); empty for a default value.
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  // The file's size when it was opened.
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

  // The file's bytes from offset on: at least n of them, or all up to
  // size() when fewer are left; valid until the next call. Fatal stop
  // "Failed to buffer file." when a read fails, memory runs out, or the file
  // ends before size().
  std::string_view window(std::uint64_t offset, std::size_t n);

  // Frees the buffer; the file stays known for replace().
  void drop_buffer() noexcept;

  // True when the descriptor's size and times are still those it had when
  // opened: nobody wrote to the file meanwhile.
  [[nodiscard]] bool unchanged_since_open() const noexcept;

  // Replaces the file at the path, as ResourceFileBin::write does, with the
  // pieces that next() returns until it returns an empty one; next may
  // throw, and nothing is replaced then. Returns false, having replaced
  // nothing, when the file at the path is no longer the one known (another
  // file there, or one where there was none, or other size or times);
  // checked after the new content is on disk, right before the rename.
  // Fatal stop "Failed writing to file" as for ResourceFileBin::write.
  [[nodiscard]] bool replace(const std::function<std::string_view()>& next);

 private:
  std::string path_;
  int fd_ = -1;  // the file known, or -1 when there was none
  std::uint64_t size_ = 0;
  struct Times {
    std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
    std::uint64_t size = 0;
  } times_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::uint64_t window_offset_ = 0;  // where the buffer's bytes start in the file
  std::size_t window_size_ = 0;
};

// The session's hold on a directory (res): opened once, checked and locked
// on that descriptor, so that only one session at a time works on the files
// in it, and so that the directory a session checked is the one it uses.
//
// While a SessionLock of dir lives, every path "<dir>/..." given to the
// functions above is reached through the descriptor opened here, never
// through dir's name again: renaming or replacing dir meanwhile changes
// nothing for the session. When dir was missing, it stays missing for the
// session: such paths fail as a missing file does, whatever appears later.
//
// The lock is flock(2) on the file ".lock" in dir (mode 0600, made by the
// first session and never replaced), which only the user and root can open;
// a lock on the directory itself could be taken by anyone who may read it.
// Where that file cannot be made (dir not writable by the user) and is not
// there, the directory itself is locked, as nothing else can be.
class SessionLock {
 public:
  // When dir exists, checks that it is private and usable, locks it without
  // blocking and removes the temporary files that an interrupted write left
  // there and, for each of files that is a link, beside its target. Fatal
  // stop "Cannot use <dir>" when dir is another user's link, is not a
  // directory (after the user's or root's links), belongs to someone other
  // than the user or root, is writable by group or others, or cannot be read
  // and searched by the user, or when its lock file is not the user's own
  // regular file; "Vault is open in another session" when another process
  // holds the lock. When dir does not exist, the lock holds nothing.
  [[nodiscard]] static SessionLock acquire(std::string_view dir,
                                           std::initializer_list<std::string_view> files = {});

  SessionLock(SessionLock&& other) noexcept;
  SessionLock& operator=(SessionLock&&) = delete;
  SessionLock(const SessionLock&) = delete;
  ~SessionLock();

  [[nodiscard]] bool held() const noexcept { return lock_fd_ >= 0; }

 private:
  SessionLock(int dir_fd, int lock_fd, bool rooted) noexcept
      : dir_fd_(dir_fd), lock_fd_(lock_fd), rooted_(rooted) {}
  int dir_fd_;
  int lock_fd_;
  bool rooted_;  // this lock's dir is the one paths are resolved against
};

// The folder that holds the file file_path leads to (after the user's or
// root's own links at its end, as a write follows them), open, and the
// file's name in it: where a change of several files stages each new file.
// present tells whether the file (not a link) is there. Fatal
// stop "Failed writing to file" on another user's link, a link loop, a held
// directory that was missing, or a folder that cannot be opened.
struct FileHome {
  FileHome() noexcept = default;
  FileHome(FileHome&& other) noexcept;
  FileHome& operator=(FileHome&&) = delete;
  FileHome(const FileHome&) = delete;
  ~FileHome();
  int dir = -1;  // owned
  std::string base;
  bool present = false;
};
[[nodiscard]] FileHome resource_home(std::string_view file_path);

// True only when the last name of file_path does not exist at all (lstat
// says ENOENT): a dangling link, a name that cannot be reached or any other
// failure is not "missing". Never stops the program.
[[nodiscard]] bool resource_missing(std::string_view file_path);

}  // namespace moltenbox
