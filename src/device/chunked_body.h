#pragma once
// The chunked transfer coding of an HTTP/1.1 answer body, read strictly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnwick::device {

// The chunked transfer coding of an answer, read strictly: a chunk-size line that is not
// hexadecimal, data that does not end where its size says, or an answer that ends before the last
// (empty) chunk and the blank line after its trailers is broken. Decodes in place: the data bytes
// of what was read move down over the framing.
class ChunkedDecoder {
 public:
  enum class Status { more, done, broken };

  // Decodes `n` raw bytes at `in` and writes their data bytes from `out` on (out <= in).
  Status feed(const char* in, std::size_t n, char* out, std::size_t& written) {
    written = 0;
    for (std::size_t i = 0; i < n;) {
      if (state_ == State::done) {
        trailing_ += n - i;  // whatever follows is not this answer's
        return Status::done;
      }
      const char c = in[i];
      switch (state_) {
        case State::size:
          if (const int d = hex_value(c); d >= 0) {
            if (size_ > (UINT64_MAX >> 4)) return broken();
            size_ = size_ << 4 | static_cast<std::uint64_t>(d);
            digits_ = true;
          } else if (!digits_) {
            return broken();
          } else if (c == ' ' || c == '\t') {
            state_ = State::size_space;
          } else if (c == ';') {
            state_ = State::extension;
          } else if (!line_end(c)) {
            return broken();
          }
          if (++line_ > kMaxLine) return broken();
          ++i;
          break;
        case State::size_space:
          if (c == ';') state_ = State::extension;
          else if (c != ' ' && c != '\t' && !line_end(c)) return broken();
          if (++line_ > kMaxLine) return broken();
          ++i;
          break;
        case State::extension:
          if (!line_end(c) && static_cast<unsigned char>(c) < 0x20 && c != '\t') return broken();
          if (++line_ > kMaxLine) return broken();
          ++i;
          break;
        case State::size_lf:
          if (c != '\n') return broken();
          ++i;
          state_ = size_ == 0 ? State::trailer_start : State::data;
          break;
        case State::data: {
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size_, n - i));
          std::memmove(out + written, in + i, take);
          written += take;
          i += take;
          size_ -= take;
          if (size_ == 0) state_ = State::data_cr;
          break;
        }
        case State::data_cr:
          if (c == '\r') state_ = State::data_lf;
          else if (c == '\n') next_chunk();
          else return broken();
          ++i;
          break;
        case State::data_lf:
          if (c != '\n') return broken();
          next_chunk();
          ++i;
          break;
        case State::trailer_start:
          if (c == '\r') state_ = State::final_lf;
          else if (c == '\n') state_ = State::done;
          else state_ = State::trailer;
          if (++trailers_ > kMaxTrailers) return broken();
          ++i;
          break;
        case State::trailer:
          if (c == '\r') state_ = State::trailer_lf;
          else if (c == '\n') state_ = State::trailer_start;
          if (++trailers_ > kMaxTrailers) return broken();
          ++i;
          break;
        case State::trailer_lf:
          if (c != '\n') return broken();
          state_ = State::trailer_start;
          ++i;
          break;
        case State::final_lf:
          if (c != '\n') return broken();
          state_ = State::done;
          ++i;
          break;
        case State::done:  // handled above
        case State::broken:
          return Status::broken;
      }
      if (state_ == State::done) {
        trailing_ += n - i;
        return Status::done;
      }
    }
    return state_ == State::done ? Status::done : Status::more;
  }

  bool done() const { return state_ == State::done; }
  // Bytes fed after the end of the body: they belong to no answer.
  std::size_t trailing() const { return trailing_; }

 private:
  enum class State { size, size_space, extension, size_lf, data, data_cr, data_lf, trailer_start, trailer,
                     trailer_lf, final_lf, done, broken };
  static constexpr std::size_t kMaxLine = 4096;
  static constexpr std::size_t kMaxTrailers = 64 * 1024;

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // A line ends in CR LF, or in a bare LF.
  bool line_end(char c) {
    if (c == '\r') {
      state_ = State::size_lf;
      return true;
    }
    if (c == '\n') {
      state_ = size_ == 0 ? State::trailer_start : State::data;
      return true;
    }
    return false;
  }
  void next_chunk() {
    state_ = State::size;
    size_ = 0;
    digits_ = false;
    line_ = 0;
  }
  Status broken() {
    state_ = State::broken;
    return Status::broken;
  }

  State state_ = State::size;
  std::uint64_t size_ = 0;
  bool digits_ = false;
  std::size_t line_ = 0;
  std::size_t trailers_ = 0;
  std::size_t trailing_ = 0;
};

}  // namespace tarnwick::device
