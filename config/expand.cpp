/*
 * Splits a file name at its slashes, puts a home directory in place of a leading tilde, expands
 * one variable in each piece and joins the pieces again. Names with neither a leading tilde nor a
 * dollar sign skip all this and are just copied. An unknown home directory ends the expansion,
 * while an undefined variable leaves its piece as written.
 */
#include "config/expand.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg/msg.h"
#include "util/util.h"

namespace {

constexpr size_t CONFIG_MAX_CHUNKS = 16;

void PostNoMemory() {
  Msg_Post(MSG_ERROR, "msg.msg.noMem", "Cannot allocate memory\n");
}

char *CopyString(const std::string &s) {
  char *copy = strdup(s.c_str());
  if (copy == nullptr) {
    PostNoMemory();
  }
  return copy;
}

// The home directory of the current user (empty name) or of the named one.
bool ConfigHomeDir(const std::string &user, std::string *home) {
  if (user.empty()) {
    const char *env = getenv("HOME");
    if (env == nullptr) {
      Msg_Append("msg.Config.tildeHome", "Could not get $HOME\n");
      return false;
    }
    *home = env;
    return true;
  }
  struct passwd *pw = getpwnam(user.c_str());
  bool found = pw != nullptr;
  if (found) {
    *home = pw->pw_dir;
  }
  endpwent();
  if (!found) {
    Msg_Append("msg.Config.info", "Could not get information for user '%s'\n", user.c_str());
  }
  return found;
}

// Replaces the variable reference of one piece: the text after its first "$".
void ExpandVariable(std::string &piece, const char *wholeName) {
  size_t dollar = piece.find('$');
  if (dollar == std::string::npos) {
    return;
  }
  // The name runs to the end of the piece, so a$B.txt looks up B.txt.
  std::string var = piece.substr(dollar + 1);
  const char *value = getenv(var.c_str());
  // Fits the longest 32-bit value, 11 characters with its sign, plus the NUL.
  char pid[12];
  if (value == nullptr && strcasecmp(var.c_str(), "PID") == 0) {
    Str_Sprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
    value = pid;
  }
  if (value == nullptr) {
    Msg_Append("msg.Config.env", "Environment variable '%s' not defined in '%s'\n", var.c_str(), wholeName);
    return;
  }
  piece.resize(dollar);
  piece += value;
}

}  // namespace

char *Config_ExpandFileName(const char *fileName) {
  if (fileName[0] != '~' && strchr(fileName, '$') == nullptr) {
    return CopyString(fileName);
  }

  std::vector<std::string> pieces;
  const char *start = fileName;
  for (;;) {
    const char *slash = strchr(start, '/');
    // With 15 pieces stored, another slash means at least 17, so 15 slashes pass and a 16th fails.
    if (pieces.size() == CONFIG_MAX_CHUNKS - 1 && slash != nullptr) {
      Msg_Append("msg.Config.chunks", "FileName %s has too many chunks", fileName);
      return nullptr;
    }
    if (slash == nullptr) {
      pieces.emplace_back(start);
      break;
    }
    pieces.emplace_back(start, static_cast<size_t>(slash - start));
    start = slash + 1;
  }

  // For /a/$B the first piece is empty, and index 0 reads its terminating NUL.
  if (pieces[0][0] == '~') {
    std::string home;
    if (!ConfigHomeDir(pieces[0].substr(1), &home)) {
      return nullptr;
    }
    pieces[0] = home;
  }
  std::string result;
  for (size_t i = 0; i < pieces.size(); i++) {
    // Runs after the tilde step, so ~$X seeks a user literally named $X.
    ExpandVariable(pieces[i], fileName);
    if (i > 0) {
      result += '/';
    }
    result += pieces[i];
  }
  return CopyString(result);
}
