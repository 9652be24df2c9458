// The per-user settings file: config.json in the directory vorn-tunnel under
// the user's configuration directory, holding the access token and an
// optional server URL. Read and written only by the task running a command;
// nothing locks it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "net/error.h"

namespace vt::client {

struct FileConfig {
  std::string Token;
  std::string Server;  // written only when not empty
};

// $XDG_CONFIG_HOME/vorn-tunnel/config.json when that is set and not empty,
// else $HOME/.config/vorn-tunnel/config.json.
Result<std::string> ConfigPath();

// A missing file (or directory) gives an empty record and no error. The
// record is meaningful only when the error is empty.
Result<FileConfig> LoadConfig(const std::string& path);

// Creates missing directories (0700), writes the file in place (created
// 0600, else truncated) and sets its mode to 0600.
Error SaveConfig(const std::string& path, const std::string& token, const std::string& server);

// The file's exact bytes, and the decoder LoadConfig applies to them.
std::string EncodeConfig(const std::string& token, const std::string& server);
Result<FileConfig> DecodeConfig(std::string_view content);

// Joins with "/" and normalises: repeated separators, "." and "..".
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace vt::client
