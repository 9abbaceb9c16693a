/*
 * Builds JSON text by appending to one string, with no tree in between. Each value first passes
 * through Key, which settles the comma and the name, and then adds its own text. Open and Array
 * also push the matching bracket onto open_, which Close pops, so the text is complete only after
 * each of them has been closed.
 */
#include "diskcli/diskcli_json.h"

#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at p (at most the bytes up to the NUL), or 0.
// Overlong forms, surrogates and code points past U+10FFFF are not valid.
size_t Utf8Length(const unsigned char *p) {
  unsigned char c = p[0];
  size_t n = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  // C0 and C1 could only begin overlong forms, and 80 to BF only continue a sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  for (size_t i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80) {
      return 0;  // also stops at the NUL
    }
    cp = cp << 6 | (p[i] & 0x3F);
  }
  // E0 80 80 decodes to 0, below its min of 0x800, and ED A0 80 to the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void Escape(std::string *out, unsigned code) {
  char buf[8];
  snprintf(buf, sizeof buf, "\\u%04x", code);
  *out += buf;
}

}  // namespace

std::string DiskCliJson_String(const char *s) {
  std::string out = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != '\0';) {
    unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      p++;
    } else if (c < 0x20 || c == 0x7F) {
      const char *brief = c == '\b' ? "\\b" : c == '\f' ? "\\f" : c == '\n' ? "\\n" : c == '\r' ? "\\r"
                          : c == '\t' ? "\\t" : nullptr;
      if (brief != nullptr) {
        out += brief;
      } else {
        Escape(&out, c);
      }
      p++;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      p++;
    } else if (size_t n = Utf8Length(p); n != 0) {
      out.append(reinterpret_cast<const char *>(p), n);
      p += n;
    } else {
      Escape(&out, c);
      p++;
    }
  }
  return out + "\"";
}

void DiskCliJson::Key(const char *name) {
  if (!first_) {
    text_ += ',';
  }
  first_ = false;
  if (name != nullptr) {
    text_ += DiskCliJson_String(name);
    text_ += ':';
  }
}

DiskCliJson &DiskCliJson::Open(const char *name) {
  Key(name);
  text_ += '{';
  open_ += '}';
  first_ = true;
  return *this;
}

DiskCliJson &DiskCliJson::Array(const char *name) {
  Key(name);
  text_ += '[';
  open_ += ']';
  first_ = true;
  return *this;
}

DiskCliJson &DiskCliJson::Close() {
  if (!open_.empty()) {
    text_ += open_.back();
    open_.pop_back();
  }
  // The closed object or array is itself a member of the outer one, so even after an empty one the
  // next member needs a comma.
  first_ = false;
  return *this;
}

DiskCliJson &DiskCliJson::Str(const char *name, const char *value) {
  // Null calls Key itself; calling it here too would write the name twice.
  if (value == nullptr) {
    return Null(name);
  }
  Key(name);
  text_ += DiskCliJson_String(value);
  return *this;
}

DiskCliJson &DiskCliJson::Num(const char *name, uint64_t value) {
  Key(name);
  text_ += std::to_string(value);
  return *this;
}

DiskCliJson &DiskCliJson::Bool(const char *name, bool value) {
  Key(name);
  text_ += value ? "true" : "false";
  return *this;
}

DiskCliJson &DiskCliJson::Null(const char *name) {
  Key(name);
  text_ += "null";
  return *this;
}
