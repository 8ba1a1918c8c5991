/*
 * TextFile reads either a file handle or an in-memory copy through one buffer. Refill moves the
 * unconsumed bytes to the front and appends more behind them. ReadPiece scans the buffer for line
 * feeds, carriage returns and Ctrl-Z. Once failed_ is set, every later read reports an error until
 * Close. Open and OpenMemory call Close first, so a reopened object starts with no leftover
 * buffer, position or end state.
 */
#include "platform/text_file.h"

#include <algorithm>
#include <cstring>

#include "platform/file_access.h"

namespace krt {
namespace {

// Ctrl-Z: the end of a text read in text mode.
constexpr char kEndOfText = '\x1a';

}  // namespace

// There are at least 2 bytes, so that a carriage return and the byte after it fit in the buffer
// together once Refill has moved the carriage return to the front.
TextFile::TextFile(std::size_t buffer_size) : buffer_(std::max<std::size_t>(buffer_size, 2)) {}

TextFile::~TextFile() { Close(); }

bool TextFile::Open(const std::string& path) {
  Close();
  std::uint64_t length = 0;
  const file_access::Handle file = file_access::OpenRegularFile(path, length);
  if (file == file_access::kNoFile) return false;
  fd_ = file;
  open_ = true;
  length_ = length;
  return true;
}

void TextFile::OpenMemory(std::string data, std::uint64_t read_error_at) {
  Close();
  memory_ = std::move(data);
  read_error_at_ = read_error_at;
  length_ = memory_.size();
  open_ = true;
}

void TextFile::Close() {
  file_access::CloseFile(fd_);
  fd_ = file_access::kNoFile;
  open_ = false;
  memory_.clear();
  memory_offset_ = 0;
  read_error_at_ = kNoReadError;
  begin_ = end_ = 0;
  length_ = position_ = 0;
  at_end_ = failed_ = false;
}

TextFile::Fill TextFile::Refill() {
  if (begin_ > 0) {
    // The unconsumed bytes and the front of the buffer may overlap, so memmove is used.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t room = buffer_.size() - end_;
  if (fd_ != file_access::kNoFile) {
    const std::int64_t n = file_access::ReadBytes(fd_, buffer_.data() + end_, room);
    if (n < 0) return Fill::kError;
    if (n == 0) {
      at_end_ = true;
      return Fill::kEnd;
    }
    end_ += static_cast<std::size_t>(n);
    return Fill::kData;
  }
  // The simulated failing disk works like this: with 10 bytes and read_error_at 4, the first fill
  // copies 4 bytes and the next fill lands here with an error.
  if (memory_offset_ >= read_error_at_) return Fill::kError;
  // Bytes at or past the error offset are never delivered.
  const std::uint64_t limit = std::min<std::uint64_t>(memory_.size(), read_error_at_);
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(room, limit - memory_offset_));
  if (n == 0) {
    if (limit < memory_.size()) return Fill::kError;
    at_end_ = true;
    return Fill::kEnd;
  }
  std::memcpy(buffer_.data() + end_, memory_.data() + memory_offset_, n);
  memory_offset_ += n;
  end_ += n;
  return Fill::kData;
}

void TextFile::EndAtEndOfText() {
  at_end_ = true;
  begin_ = end_ = 0;
  // Everything after the Ctrl-Z counts as consumed, so progress reaches the full length.
  position_ = std::max(position_, length_);
}

TextFile::Read TextFile::Fail(std::string& piece) {
  failed_ = true;
  piece.clear();
  return Read::kError;
}

TextFile::Read TextFile::ReadPiece(std::size_t max_chars, std::string& piece) {
  piece.clear();
  if (!open_ || failed_) return Read::kError;
  if (max_chars == 0) max_chars = 1;
  while (piece.size() < max_chars) {
    if (begin_ == end_) {
      if (at_end_) break;
      const Fill fill = Refill();
      if (fill == Fill::kError) return Fail(piece);
      if (fill == Fill::kEnd) break;
      continue;
    }
    // Copy the run of ordinary characters in one go.
    const char* start = buffer_.data() + begin_;
    // The scan is capped both by the buffered bytes and by the room left in the piece.
    const std::size_t n = std::min(end_ - begin_, max_chars - piece.size());
    std::size_t i = 0;
    while (i < n && start[i] != '\n' && start[i] != '\r' && start[i] != kEndOfText) ++i;
    piece.append(start, i);
    begin_ += i;
    position_ += i;
    // No special byte was found in the span, so the loop continues: either the piece is full or
    // the buffer needs refilling.
    if (i == n) continue;
    if (start[i] == kEndOfText) {
      EndAtEndOfText();
      break;
    }
    if (start[i] == '\n') {
      piece.push_back('\n');
      ++begin_;
      ++position_;
      return Read::kPiece;
    }
    // A carriage return: the byte after it decides, so it must be in the
    // buffer (or the file must have ended).
    if (begin_ + 1 == end_ && !at_end_) {
      // If the file has ended, Refill sets at_end_, and the lone carriage return then stays a
      // carriage return.
      if (Refill() == Fill::kError) return Fail(piece);
    }
    // Both bytes of the CR LF pair count toward the position, but the piece receives only the line
    // feed.
    if (begin_ + 1 < end_ && buffer_[begin_ + 1] == '\n') {
      piece.push_back('\n');
      begin_ += 2;
      position_ += 2;
      return Read::kPiece;
    }
    piece.push_back('\r');
    ++begin_;
    ++position_;
  }
  // An empty piece here means the file ended or a Ctrl-Z was met, never a zero-length line.
  return piece.empty() ? Read::kEnd : Read::kPiece;
}

}  // namespace krt
