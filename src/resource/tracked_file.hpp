// The vault's file: read once, replaced later, never over another writer.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/unique_fd.hpp"

namespace moltenbox {

struct Written;  // resource/durable_replace.hpp

// Bytes of a file as a Reader read them, in a private mapping of the
// process's own (never a mapping of the file): what another program writes
// to the file later does not show here. Empty when nothing was kept.
class FileBytes {
 public:
  FileBytes() noexcept = default;
  FileBytes(FileBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

 private:
  friend class TrackedFile;
  // Room for at least n bytes, the ones there kept. Fatal stop "Failed to
  // buffer file." when there is no memory for it.
  void reserve(std::size_t n);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A file that a session reads once and may replace later, and that it never
// replaces once another program has changed it.
//
// Contract:
// - The bytes are read through a Reader, which owns the memory they take:
//   pread(2) into a buffer of the process's own, a window of 128 KiB or what
//   one ask needs, only where the caller asks (a huge or sparse tail nobody
//   asks for is never read), and freed with the Reader. Nothing the process
//   holds is a mapping of the file, so another program that changes or
//   truncates the file cannot change what was read nor end the process by
//   a signal; a caller that reads a part twice may see other bytes the
//   second time.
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

  // The path given to open() or absent(); empty for a default value.
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  // True when there is a file known: one opened or replaced, not absent().
  [[nodiscard]] bool present() const noexcept { return fd_.ok(); }

  // The file's size when it was opened.
  [[nodiscard]] std::uint64_t size() const noexcept { return times_.size; }

  // The bytes of the file as it was opened, read on demand.
  class Reader {
   public:
    // A reader of the first size bytes of the file open at fd, which must
    // outlive it (TrackedFile::reader(), or a backup's vault).
    Reader(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
    Reader(Reader&&) noexcept = default;
    Reader& operator=(Reader&&) noexcept = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() = default;

    // The file's bytes from offset on: at least n of them, or all up to
    // size() when fewer are left; valid until the next call. Fatal stop
    // "Failed to buffer file." when a read fails, memory runs out, or the
    // file ends before size().
    std::string_view window(std::uint64_t offset, std::size_t n);

    // What a keeping reader has read: every byte from the start of the
    // file to the furthest one asked for (and up to a MiB more), once each.
    // The reader keeps nothing after this.
    [[nodiscard]] FileBytes take_kept() noexcept { return std::move(kept_); }

    // Room for a keeping reader's whole file, when it is at most most bytes
    // long: where read_whole() puts its bytes, valid as long as the bytes
    // taken from the reader. Nothing when it is longer, or the reader does
    // not keep. Fatal stop "Failed to buffer file." without the memory.
    [[nodiscard]] std::optional<std::string_view> whole_room(std::uint64_t most);

    // Reads the file into that room a MiB at a time, telling read(n) each
    // time how many of its first bytes are there. The fatal stops of
    // window().
    void read_whole(const std::function<void(std::size_t)>& read);

   private:
    friend class TrackedFile;
    Reader(int fd, std::uint64_t size, bool keep) noexcept : fd_(fd), size_(size), keep_(keep) {}
    std::string_view kept_window(std::uint64_t offset, std::size_t want);

    int fd_;
    std::uint64_t size_;
    bool keep_ = false;
    FileBytes kept_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::uint64_t window_offset_ = 0;  // where the buffer's bytes start in the file
    std::size_t window_size_ = 0;
  };

  // A reader of the file's bytes; it must not outlive this file, nor a
  // move or replace() of it. A file that is absent reads as empty.
  [[nodiscard]] Reader reader() const noexcept { return {fd_.get(), times_.size, false}; }

  // The same reader, which reads the file from its start on and keeps every
  // byte it has read (see take_kept) instead of a window of them.
  [[nodiscard]] Reader keeping_reader() const noexcept { return {fd_.get(), times_.size, true}; }

  // True when the descriptor's size and times are still those it had when
  // opened: nobody wrote to the file meanwhile.
  [[nodiscard]] bool unchanged_since_open() const noexcept;

  // A replace begun before its content is known in full: a temporary file
  // beside the file, which a thread of its own (taking no signals) fills
  // with bytes at offset at and syncs while the caller goes on, so that the
  // disk has them by the time the rest is known. bytes must stay as they
  // are while the draft lives; dropping it waits for the thread and removes
  // the file. A draft that cannot be made is not made: none() is true, and
  // replace_over declines it.
  class Draft {
   public:
    Draft() noexcept;
    Draft(Draft&&) noexcept;
    Draft& operator=(Draft&&) noexcept;
    Draft(const Draft&) = delete;
    Draft& operator=(const Draft&) = delete;
    ~Draft();
    [[nodiscard]] bool none() const noexcept { return !state_; }
    // The first n of its bytes are there now: a draft made before its
    // bytes were writes each piece as soon as it is there.
    void ready(std::size_t n) noexcept;

   private:
    friend class TrackedFile;
    struct State;
    std::unique_ptr<State> state_;
  };
  // ready: whether every byte is there already, or the caller tells as
  // they come (Draft::ready).
  [[nodiscard]] Draft draft(std::string_view bytes, std::uint64_t at,
                            bool ready = true) const noexcept;

  // replace(), through draft: its bytes up to from are the new content's,
  // head is written over the first ones, next gives the rest from from on,
  // and size is the bytes in all. The same checks, syncs and results as
  // replace(); nothing (with nothing done, and draft spent) when the draft
  // cannot serve: none made, its writes failed, or the path leads to
  // another folder now. The caller then replaces the file whole.
  [[nodiscard]] std::optional<bool> replace_over(Draft& draft, std::string_view head,
                                                 std::uint64_t from,
                                                 const std::function<std::string_view()>& next,
                                                 std::uint64_t size);

  // Runs keep, which gives the file a second name (keep_dated_copy: a hard
  // link, which changes its change time alone), and returns what it
  // returns. When nobody had written the file since it was known, and the
  // path still leads to it with the size and modification time known, it
  // is known from then on with the change time the link gave it; otherwise
  // as it was, and replace() refuses.
  [[nodiscard]] std::string keep_linked(const std::function<std::string()>& keep);

  // Replaces the file at the path, as ResourceFileBin::write does, with the
  // pieces that next() returns until it returns an empty one; next may
  // throw, and nothing is replaced then. Returns false, having replaced
  // nothing, when the file at the path (where its links lead now) is no
  // longer the one known (another file there, or one where there was none,
  // or other size or times); checked after the new content is on disk,
  // right before the rename. Afterwards the session's record of the file
  // (path_rules' note_written) is the new file.
  // size is the bytes next gives in all, when known (see write_file).
  // Fatal stop "Failed writing to file" as for ResourceFileBin::write.
  [[nodiscard]] bool replace(const std::function<std::string_view()>& next, std::uint64_t size = 0);

 private:
  // What a replace checks right before its rename: that the path still
  // leads to the file known, as it was.
  [[nodiscard]] std::function<bool(bool, const struct stat&)> still_known() const;
  // The file a replace wrote, known from then on; false when it wrote none.
  bool now_known(Written written);

  std::string path_;
  UniqueFd fd_;  // the file known; none when there was no file
  struct Times {
    std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
    std::uint64_t size = 0;  // what size() gives
  } times_;
};

}  // namespace moltenbox
