// netrc entries, word by word.
#include "apps/aspservice/netrc.h"

#include <cctype>
#include <vector>

#include "src/automation/ascii.h"

namespace asp::app {

namespace {

// The words of a netrc file in order; a macro definition (macdef NAME, then lines up to an empty
// one) gives none.
std::vector<std::string> wordsOf(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const auto space = [&](std::size_t at) {
    return std::isspace(static_cast<unsigned char>(text[at])) != 0;
  };
  while (i < text.size()) {
    while (i < text.size() && space(i)) ++i;
    if (i == text.size()) break;
    std::string word;
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        word += text[i];
      }
      ++i;  // the closing quote
    } else {
      while (i < text.size() && !space(i)) word += text[i++];
    }
    if (!words.empty() && words.back() == "macdef") {
      words.pop_back();
      const std::size_t blank = text.find("\n\n", i);
      i = blank == std::string_view::npos ? text.size() : blank + 2;
      continue;
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace

std::optional<NetrcLogin> netrcLogin(std::string_view text, std::string_view host) {
  const std::vector<std::string> words = wordsOf(text);
  std::optional<NetrcLogin> found;
  bool inEntry = false;  // within the entry of the host (or the default one)
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const bool hasValue = i + 1 < words.size();
    if (word == "machine" || word == "default") {
      if (found) return found;  // the entry that matched is over
      inEntry = word == "default" || (hasValue && equalsIgnoringAsciiCase(words[i + 1], host));
      if (inEntry) found.emplace();
      if (word == "machine") ++i;
    } else if ((word == "login" || word == "password" || word == "account") && hasValue) {
      if (inEntry && word == "login") found->login = words[i + 1];
      if (inEntry && word == "password") found->password = words[i + 1];
      ++i;
    }
  }
  return found;
}

}  // namespace asp::app
