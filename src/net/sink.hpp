#pragma once
// Where a transfer's body goes: a file that grows from an offset, or memory with a cap. The engine
// tells the sink when a reply starts (and whether it replaces what the sink holds), hands it every
// chunk, and asks it to finish once the body is complete.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kavesk::net {

class Sink {
 public:
  virtual ~Sink() = default;
  // Bytes the sink holds: where a resumed request continues.
  virtual std::uint64_t held() const = 0;
  // Before every attempt: a sink over storage that others can change (a file on disk) takes up what
  // the storage holds now, so the attempt asks for the bytes that are really missing.
  virtual Status reload() { return {}; }
  // A reply was accepted. `restart`: it is a whole reply to a resume, or a new attempt at a range
  // the sink held part of: what the sink holds goes.
  virtual Status begin(bool restart) = 0;
  virtual Status write(std::string_view chunk) = 0;
  // Stores what was taken so far (at the end of every attempt, complete or not).
  virtual Status flush() { return {}; }
  // The body is complete: everything is written (and on disk, when the sink promises that).
  virtual Status finish() = 0;
};

// A file that owns its descriptor and is written from `offset` on (the bytes before it are kept).
// Small chunks are gathered into large writes; what is held is on the file after every attempt.
// A descriptor can be given (the caller opened it the way it needs: O_EXCL, a private folder), or
// opened only when the first reply is accepted, so a refused reply leaves no file behind.
class FileSink final : public Sink {
 public:
  // Gives an open descriptor for writing, or the player's text of why it could not be opened.
  using Opener = std::function<Result<int>()>;

  struct Options {
    // fsync at finish, and hand the written range to the disk as the file grows, so that flush is short.
    bool durable = false;
  };

  FileSink(int fd, std::uint64_t offset, Options options);
  FileSink(Opener open, std::uint64_t offset, Options options);
  // A new file at the path (emptied when it exists), opened when the first reply is accepted.
  static FileSink create(const std::filesystem::path& path, Options options);
  FileSink(FileSink&& other) noexcept;
  FileSink& operator=(FileSink&&) = delete;
  ~FileSink() override;

  std::uint64_t held() const override { return offset_ + written_; }
  Status begin(bool restart) override;
  Status write(std::string_view chunk) override;
  Status flush() override;
  Status finish() override;

  // Closes the descriptor, reporting a failure the system gives only on close.
  Status close();
  // The descriptor, still owned by the sink (-1 before it is opened).
  int fd() const { return fd_.get(); }
  // Hands the descriptor over to the caller.
  int release();

 private:
  void start_writeback(bool final);

  UniqueFd fd_;
  Opener open_;
  std::uint64_t offset_ = 0;
  std::uint64_t written_ = 0;  // bytes given to write() since the offset
  std::uint64_t on_file_ = 0;  // of those, bytes written to the file
  std::uint64_t handed_ = 0;   // file bytes already handed to the disk
  std::uint64_t settled_ = 0;  // of those, bytes known to be on the disk
  std::string buffer_;
  Options options_;
};

// Keeps the body in memory, never more than `cap` bytes.
class MemorySink final : public Sink {
 public:
  explicit MemorySink(std::uint64_t cap) : cap_(cap) {}

  std::uint64_t held() const override { return bytes_.size(); }
  Status begin(bool restart) override;
  Status write(std::string_view chunk) override;
  Status finish() override { return {}; }

  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::uint64_t cap_;
  std::string bytes_;
};

}  // namespace kavesk::net
