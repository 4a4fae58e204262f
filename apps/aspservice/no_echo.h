// NoEcho: a terminal's echo turned off for as long as the object lives, for a password typed at
// it (`user add` on standard input, `fetch --user NAME` on the controlling terminal). A line end
// typed is still echoed, so that the next prompt starts on a line of its own. One thread, one
// terminal; raises std::runtime_error when the terminal's settings cannot be read or changed.
#pragma once

#include <termios.h>

#include <stdexcept>

namespace asp::app {

class NoEcho {
 public:
  explicit NoEcho(int terminal) : terminal_(terminal) {
    if (::tcgetattr(terminal_, &saved_) != 0) {
      throw std::runtime_error("cannot read the terminal's settings");
    }
    termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(terminal_, TCSAFLUSH, &quiet) != 0) {
      throw std::runtime_error("cannot turn the echo off");
    }
  }
  ~NoEcho() { ::tcsetattr(terminal_, TCSAFLUSH, &saved_); }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int terminal_;
  termios saved_{};
};

}  // namespace asp::app
