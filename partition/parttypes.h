// The built-in type-name tables of the partition listing: MBR type bytes and BSD
// disklabel fstypes, each in its fixed order and ended by a pair whose name is null.
#pragma once

struct PartTypeName {
  int id;
  const char *name;
};

extern const PartTypeName biosPartitionTypes[75];
extern const PartTypeName bsdPartitionTypes[17];
