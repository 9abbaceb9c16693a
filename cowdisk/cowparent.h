// Where the parent name recorded in a child leads. The header keeps the name exactly as
// the parent was given when the child was made (other programs read it so). A relative
// name is taken from the working directory first, as they take it; when nothing is there,
// from the child's own folder, so a child made as "sub/k.cow" over "a.cow" still opens
// from inside sub, and a child and parent moved together still find each other.
#pragma once

#include <string>

// The path under which to open the parent that the child file childName records as
// parentName: parentName itself when it is absolute or names a file from the working
// directory, else the same name in childName's folder when a file is there, else
// parentName (whose open then fails naming the recorded name).
std::string COWParent_Path(const char *childName, const char *parentName);

// True when parentName, recorded in the child file childName, names the parent from
// the working directory only: a relative name that, taken from childName's folder,
// reaches no file or another one. Such a child opens only from this folder.
bool COWParent_OnlyFromWorkingDir(const char *childName, const char *parentName);
