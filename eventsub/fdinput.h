// An input stream over a file descriptor whose blocking reads another
// thread can end: after Stop() the stream reports its end, so a thread that
// reads standard input can be joined without waiting for more input.
#pragma once

#include <istream>
#include <streambuf>

#include "common/core/uniquefd.h"

namespace eventsub {

class FdInput final : public std::istream {
 public:
  // Reads `fd`, which stays the caller's (it is not closed).
  explicit FdInput(int fd);
  ~FdInput() override;
  FdInput(const FdInput&) = delete;
  FdInput& operator=(const FdInput&) = delete;

  // Ends a read in progress and every later one; callable from any thread.
  void Stop();

 private:
  class Buf final : public std::streambuf {
   public:
    Buf(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

   protected:
    int_type underflow() override;

   private:
    int fd_;
    int wakeFd_;  // readable once Stop() was called
    char buf_[65536];
  };

  core::UniqueFd wake_[2];
  Buf buf_;
};

}  // namespace eventsub
