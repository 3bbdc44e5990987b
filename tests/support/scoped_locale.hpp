#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

// Sets the locale variables LC_ALL, LC_MESSAGES and LANG for one test and puts
// the previous values back afterwards. A null value leaves the variable unset.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* lang, const char* lc_all = nullptr, const char* lc_messages = nullptr) {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    if (lc_all) ::setenv("LC_ALL", lc_all, 1);
    if (lc_messages) ::setenv("LC_MESSAGES", lc_messages, 1);
    if (lang) ::setenv("LANG", lang, 1);
  }
  ~ScopedLocale() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace qv::test
