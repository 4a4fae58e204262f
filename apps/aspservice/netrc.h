// The login a netrc file gives for a host, read as curl and ftp read ~/.netrc: entries
// "machine NAME login USER password SECRET" (any whitespace between the words, "account" and a
// macro definition passed over, a word in double quotes may hold spaces and \" and \\), the first
// entry of the host (its name compared without regard to ASCII case), else the "default" entry.
// A plain function of the text; the file is the caller's to read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace asp::app {

struct NetrcLogin {
  std::string login;
  std::string password;  // may be empty when the entry gives none
};

std::optional<NetrcLogin> netrcLogin(std::string_view text, std::string_view host);

}  // namespace asp::app
