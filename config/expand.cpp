// Interim expansion: the name unchanged.
#include "config/expand.h"

#include <cstring>

char *Config_ExpandFileName(const char *fileName) { return strdup(fileName); }
