// The commit of a child disk into its parent, as both programs run it (a leftover redo
// log folded into its disk, and `zelvar-disk commit`): the locks, the order of the file
// steps, the deletion of the child and the stop signals held meanwhile.
#pragma once

// Folds the child COW disk childName into its parent, opened by the name parentName
// (the name the child records, or another name of the same file), then deletes the child
// unless keepChild; a kept child shows the same data over the parent's new generation.
//
// The parent is opened for writing under its write lock, the child over it and under its
// own write lock. The child is deleted only once every sector it stores has reached the
// parent and the parent's file is synced, and while its write lock is still held; the
// locks are released last. Every step of the commit itself is a safe point to stop at:
// what it leaves opens and can be committed again (COWDisk_Commit).
//
// From before the first lock until the last is released the stop signals (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1; an ignored one stays ignored) are held: the first
// one prints "The commit goes on; the stop comes once it is done." and any number of them
// take effect once, each with the action it had before, when the commit has ended.
//
// True when the commit went through and the child was deleted (or kept). False with the
// reason pending: the parent or the child could not be opened or locked ("Disk \"%s\"
// isn't writable..." for a parent that opens only for reading), or the commit failed
// (the child is kept, "The changes in \"%s\" could not all be committed to %s; it is
// kept."), or only the deletion failed ("Committed into %s, but cannot remove \"%s\":
// %s.").
bool Disk_CommitChild(const char *childName, const char *parentName, bool keepChild);
