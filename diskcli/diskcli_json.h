// JSON text for the --json output of zelvar-disk: a small writer of one compact
// document. Strings are escaped so that names and texts read from disk headers reach a
// script's parser as one valid string whatever bytes they hold.
#pragma once

#include <cstdint>
#include <string>

// s as a JSON string with its quotes. Quote, backslash and control characters are
// escaped; valid UTF-8 passes unchanged; a byte that is not part of valid UTF-8 becomes
// the character of the same number (\u0080 to \u00ff), so the output is always valid.
std::string DiskCliJson_String(const char *s);

// Builds one document: objects and arrays are opened and closed in order, members are
// named inside objects and unnamed inside arrays; the commas come by themselves.
class DiskCliJson {
 public:
  DiskCliJson &Open(const char *name = nullptr);   // an object
  DiskCliJson &Array(const char *name = nullptr);  // an array
  DiskCliJson &Close();                            // the innermost object or array
  DiskCliJson &Str(const char *name, const char *value);  // null value: null
  DiskCliJson &Num(const char *name, uint64_t value);
  DiskCliJson &Bool(const char *name, bool value);
  DiskCliJson &Null(const char *name);
  const std::string &Text() const { return text_; }

 private:
  void Key(const char *name);
  std::string text_;
  std::string open_;  // the closing bracket of each open object or array, innermost last
  bool first_ = true;  // nothing yet in the innermost object or array
};
