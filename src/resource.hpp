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
#include <initializer_list>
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
};

// A regular file mapped read-only into memory, for as long as the value lives.
//
// Contract:
// - bytes() are the file's bytes. Pages are read from the page cache only
//   when they are touched, so the parts of a file that are never looked at
//   (a huge or sparse tail) cost neither time nor memory.
// - The mapping is private and read-only; it holds what is on disk anyway.
//   Saves replace the file by renaming a new one over it, so the mapped file
//   itself never changes under the program. Another program that truncates
//   it in place would make a later touch of the lost pages fail (SIGBUS).
// - The descriptor is closed before open() returns.
class MappedFile {
 public:
  // Opened as ResourceFileBin::read opens: fatal stop "Failed to read file."
  // when the file cannot be opened or is reached through another user's
  // link, "Failed to buffer file." when it is not a regular file or cannot
  // be mapped.
  [[nodiscard]] static MappedFile open(std::string_view file_path);

  MappedFile() noexcept = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  [[nodiscard]] std::string_view bytes() const noexcept {
    return {static_cast<const char*>(data_), size_};
  }

  // Lets the process's memory drop the pages of the bytes before end: they
  // stay readable and are read again from the page cache when touched. For
  // a reader that is done with them, so that they do not add to its peak.
  void release_before(std::size_t end) const noexcept;

  // Maps the pages of [from, end) back in one call, ahead of a reader that
  // wants them all: a write(2) from pages that are not mapped faults them in
  // one at a time, which costs more than the copy.
  void populate(std::size_t from, std::size_t end) const noexcept;

 private:
  MappedFile(void* data, std::size_t size) noexcept : data_(data), size_(size) {}

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// An exclusive lock on a directory, held from acquire() until destruction, so
// that only one session at a time works on the files in it.
class SessionLock {
 public:
  // When dir exists, checks that it is private, locks it without blocking
  // and removes the temporary files that an interrupted write left there and,
  // for each of files that is a link, beside its target. Fatal stop "Cannot
  // use <dir>" when dir (after a link) is not a directory, belongs to
  // someone other than the user or root, or is writable by group or others;
  // "Vault is open in another session" when another process holds the lock.
  // When dir does not exist, the lock holds nothing.
  [[nodiscard]] static SessionLock acquire(std::string_view dir,
                                           std::initializer_list<std::string_view> files = {});

  SessionLock(SessionLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SessionLock& operator=(SessionLock&&) = delete;
  SessionLock(const SessionLock&) = delete;
  ~SessionLock();

  [[nodiscard]] bool held() const noexcept { return fd_ >= 0; }

 private:
  explicit SessionLock(int fd) noexcept : fd_(fd) {}
  int fd_;
};

// True only when the last name of file_path does not exist at all (lstat
// says ENOENT): a dangling link, a name that cannot be reached or any other
// failure is not "missing". Never stops the program.
[[nodiscard]] bool resource_missing(std::string_view file_path);

}  // namespace moltenbox
