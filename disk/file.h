// Small file functions shared by the disk library.
#pragma once

// True when path names an existing file (stat succeeds).
bool File_Exists(const char *path);

// Deletes path; when it is a symbolic link, its target first (a missing target is not an
// error). 0, or -1 with errno set (the link stays when its target could not go).
int File_Unlink(const char *path);

// base points at the text after the last '/' of path (the whole path without one);
// returns the length of the directory part before it.
int File_BaseName(const char *path, const char **base);
