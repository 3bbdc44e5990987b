#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/domain/result.hpp"

namespace qv::platform {

// The user's standard directories as the desktop reports them.
class PathResolver {
 public:
  virtual ~PathResolver() = default;
  virtual shared::Result<std::filesystem::path> documents_dir() const = 0;
  virtual shared::Result<std::filesystem::path> home_dir() const = 0;
};

// Restart and exit of the running program.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Asks for the program to be started anew with the same arguments once the
  // current call has answered.
  virtual shared::Result<void> request_restart() = 0;
  virtual void exit(int code) = 0;
};

// Opens an address with the user's default application.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual shared::Result<void> open_url(const std::string& url) = 0;
};

struct FileDialogOptions {
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::optional<std::filesystem::path> default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
};

enum class MessageDialogKind { Info, Warning, Error };

// Native pickers and message boxes. A cancelled picker gives an empty list.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual shared::Result<std::vector<std::filesystem::path>> open_file_dialog(const FileDialogOptions& options) = 0;
  virtual shared::Result<std::optional<std::filesystem::path>> save_file_dialog(const FileDialogOptions& options) = 0;
  virtual shared::Result<void> message(const std::string& title, const std::string& text, MessageDialogKind kind) = 0;
  virtual shared::Result<bool> confirm(const std::string& title, const std::string& text, MessageDialogKind kind) = 0;
};

}  // namespace qv::platform
