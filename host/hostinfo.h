// Host queries: names, paths, free space, file-system type, temporary directory.
#pragma once

// A new string (caller frees): the directory for temporary files, or none.
char *Hostinfo_GetTmpDir(bool useConfig);
