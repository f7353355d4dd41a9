// Whole-file access. The resource module (this folder) is the only one
// that touches the file system.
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
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace moltenbox {

// What a guarded write (ResourceFileBin::write_stream with a guard) may not
// do. The vault's own saves have none.
struct WriteGuard {
  // Never over a file: one at the path at the last step, even one made a
  // moment before it, is left as it is (the rename refuses to replace).
  bool keep_existing = false;
  // A folder, by its path as every other is reached, that the write may not
  // go into, nor into any folder below it, by whatever path or link: what
  // counts is the device and inode of the folder the file would be put in
  // and of each folder above it. Empty: none.
  std::string_view never_into;
};

// What a guarded write did. For anything but written, nothing was written:
// no file, not even a temporary one, is left.
enum class Guarded : std::uint8_t {
  written,
  existing,     // keep_existing, and a file was at the path
  inside,       // the file would go into never_into or below it
  unsupported,  // keep_existing, and the file system can refuse a replace
                // neither by its rename nor by a hard link
};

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

  // A file of secrets in the clear, within guard, with the content given by
  // next() a piece at a time, until it returns an empty one; next may
  // throw, and nothing is replaced then. Unlike write, no moment of it
  // leaves the content under a name unless it is whole, even killed (see
  // secret_file.hpp). Fatal stops as for write.
  [[nodiscard]] static Guarded write_stream(std::string_view file_path,
                                            const std::function<std::string_view()>& next,
                                            const WriteGuard& guard);
};

// A file read a piece at a time, for one that need not be in memory whole:
// each piece lands in the same buffer, a mapping of the reader's own that is
// locked in memory as far as the budget of locked.hpp allows, left out of
// core dumps, and wiped when the reader goes. Opened as ResourceFileBin::read
// opens, with the same fatal stops; a failed read is "Failed to buffer
// file." as there.
class PieceReader {
 public:
  explicit PieceReader(std::string_view file_path);
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;
  ~PieceReader();

  // The file's size when it was opened.
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  // The next piece, valid until the next call; empty at the end.
  [[nodiscard]] std::string_view next();

 private:
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  char* buffer_ = nullptr;
  std::size_t locked_ = 0;
};

// What a file to be read whole is, looked at as PieceReader and
// ResourceFileBin::read reach it, for a refusal that says what it is:
// nothing but a regular file is opened, and that only to see that it can be.
struct ReadLook {
  enum class Kind : std::uint8_t {
    regular,  // it can be read
    missing,  // nothing at the path (a dangling link included)
    directory,
    fifo,  // a FIFO, or a pipe (such as /dev/stdin on one)
    socket,
    device,
    refused,  // a link another user made; why is in refusal
    error,    // it cannot be looked at or opened; errno in error
  } kind = Kind::error;
  int error = 0;
  std::string refusal;
};
[[nodiscard]] ReadLook look_before_reading(std::string_view file_path);

// True when a write to file_path, following the links a write follows,
// would put the file into folder or a folder below it (as
// WriteGuard::never_into). False when it leads nowhere a write could go;
// never stops the program.
[[nodiscard]] bool leads_into(std::string_view file_path, std::string_view folder);

// True when path leads to a folder, following symbolic links. Never stops
// the program.
[[nodiscard]] bool leads_to_folder(std::string_view path);

// True only when the last name of file_path is known not to exist (lstat
// says ENOENT). False is not "it exists": a dangling link, a name that
// cannot be reached or any other failure is false as well. Never stops the
// program.
[[nodiscard]] bool resource_known_absent(std::string_view file_path);

// Makes the folder path with mode 0700 whatever the umask, its parent
// synced so that the folder outlives a crash. 0 when made, else errno
// (EEXIST when anything is there already). Never stops the program.
[[nodiscard]] int make_private_folder(std::string_view path);

}  // namespace moltenbox
