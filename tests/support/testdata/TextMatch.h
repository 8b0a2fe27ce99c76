// Pattern checks on log text with POSIX extended regular expressions: the C
// library's matcher, which the sanitizer builds compile without the false
// warnings <regex> draws there.
#pragma once

#include <regex.h>

#include <string>

namespace testdata {

// True when `pattern` matches somewhere in `text` ("^" and "$" anchor at the
// text's ends; a newline is an ordinary character). The first parenthesised
// group's text goes to `group` when asked for.
inline bool MatchesERE(const std::string& text, const char* pattern, std::string* group = nullptr) {
  regex_t compiled;
  if (regcomp(&compiled, pattern, REG_EXTENDED) != 0) return false;
  regmatch_t found[2];
  const bool matched = regexec(&compiled, text.c_str(), 2, found, 0) == 0;
  if (matched && group && found[1].rm_so >= 0)
    *group = text.substr(found[1].rm_so, found[1].rm_eo - found[1].rm_so);
  regfree(&compiled);
  return matched;
}

}  // namespace testdata
