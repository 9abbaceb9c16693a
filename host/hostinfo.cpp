// Interim temporary-directory lookup; the host services replace it.
#include "host/hostinfo.h"

#include <cstdlib>
#include <cstring>

char *Hostinfo_GetTmpDir(bool) {
  const char *t = getenv("TMPDIR");
  return strdup(t != nullptr && *t != '\0' ? t : "/tmp");
}
