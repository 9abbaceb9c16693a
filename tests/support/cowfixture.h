// Test fixtures for COW disk files: a builder that lays out a file byte by byte on its
// own (not through the library's encoder), a spy over the COW file layer that records
// transfers and injects failures or a crash, a recorder of the message callbacks, and a
// scripted parent disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cowdisk/cowfile.h"
#include "disk/disk.h"
#include "msg/msg.h"

namespace zt {

// 512 bytes that name their sector: the sector number and the tag in the first eight
// bytes, then a pattern derived from both. Different tags give different data.
std::vector<uint8_t> SectorPattern(uint32_t tag, uint64_t sector);

// Expected contents of sectors first .. first + count - 1, one pattern each.
std::vector<uint8_t> Pattern(uint32_t tag, uint64_t first, uint32_t count);

void PutLe32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value);
uint32_t GetLe32(const std::vector<uint8_t> &bytes, size_t offset);

// Builds a COW file in memory the way the format lays it out: header in sectors 0-3,
// root directory at rootDirOffset, then tables and grains appended in the order stored.
class CowBuilder {
 public:
  // A root disk of cylinders x heads x sectors.
  static CowBuilder Root(uint32_t cylinders, uint32_t heads, uint32_t sectors, uint32_t granularity = 32);
  // A child of the parent named so, with that parent's generation and capacity.
  static CowBuilder Child(const std::string &parentName, uint32_t parentGeneration, uint32_t capacity,
                          uint32_t granularity = 32);

  CowBuilder &Generation(uint32_t generation);
  // Overwrites any 32-bit header field after the layout was made.
  CowBuilder &Field(size_t offset, uint32_t value);

  // Stores the grain holding virtual sector s, with one SectorPattern(tag, ...) per
  // sector; a table is appended first when the root entry is empty.
  CowBuilder &StoreGrain(uint64_t s, uint32_t tag);
  // The same with the given contents (granularity x 512 bytes).
  CowBuilder &StoreGrainBytes(uint64_t s, const std::vector<uint8_t> &contents);

  // Points a map entry anywhere (for damaged files).
  CowBuilder &SetRootEntry(uint32_t r, uint32_t fileSector);
  CowBuilder &SetTableEntry(uint32_t r, uint32_t t, uint32_t fileSector);

  uint32_t RootEntry(uint32_t r) const;
  uint32_t TableEntry(uint32_t r, uint32_t t) const;
  uint32_t EndSector() const { return static_cast<uint32_t>(bytes_.size() / 512); }
  uint32_t Capacity() const { return capacity_; }
  uint32_t Generation() const { return GetLe32(bytes_, 1060); }

  std::vector<uint8_t> &Bytes() { return bytes_; }
  // Writes the file (truncating); returns the path.
  std::string Write(const std::string &path) const;

 private:
  CowBuilder(uint32_t flags, uint32_t capacity, uint32_t granularity);
  void AppendSectors(uint32_t n);

  uint32_t capacity_ = 0;
  uint32_t granularity_ = 32;
  uint32_t rootDirOffset_ = 4;
  uint32_t numRootEntries_ = 0;
  std::vector<uint8_t> bytes_;
};

// One positioned transfer seen by the spy.
struct FileCall {
  bool write;
  uint64_t offset;
  size_t length;
};

// Replaces the COW file layer's system calls while it lives; one at a time. Calls are
// counted from 1 in the order they happen.
class FileSpy {
 public:
  FileSpy();
  ~FileSpy();
  FileSpy(const FileSpy &) = delete;
  FileSpy &operator=(const FileSpy &) = delete;

  // The nth write (read) and the times - 1 after it fail with err, moving no byte.
  void FailWrite(int nth, int err, int times = 1);
  void FailRead(int nth, int err, int times = 1);
  // The process ends with _exit(code) right after the nth write went to the file.
  void CrashAfterWrite(int nth, int code = 77);
  // fn runs right after the nth write went to the file.
  void AfterWrite(int nth, std::function<void()> fn);
  // Every sync from the nth on fails with err, syncing nothing.
  void FailSync(int nth, int err);
  // The syncs asked for so far, failed ones included.
  int Syncs() const { return syncs_; }

  const std::vector<FileCall> &Calls() const { return calls_; }
  int Reads() const;
  int Writes() const;
  // Forgets the calls so far; the failure and crash counts start again too.
  void Clear();

 private:
  friend struct FileSpyAccess;
  const COWFileOps *previous_ = nullptr;
  std::vector<FileCall> calls_;
  int writes_ = 0;
  int reads_ = 0;
  int failWriteFrom_ = 0, failWriteTo_ = 0, failWriteErr_ = 0;
  int failReadFrom_ = 0, failReadTo_ = 0, failReadErr_ = 0;
  int crashAfter_ = 0, crashCode_ = 0;
  int afterWrite_ = 0;
  std::function<void()> afterWriteFn_;
  int syncs_ = 0, failSyncFrom_ = 0, failSyncErr_ = 0;
};

// Records the message callbacks while it lives and answers questions and hints from
// queues (the default answers when a queue is empty).
class MsgRecorder {
 public:
  struct Post {
    MsgSeverity severity;
    std::string id;
    std::string text;
  };
  struct Progress {
    int percent;
    std::string text;
  };
  MsgRecorder();
  ~MsgRecorder();
  MsgRecorder(const MsgRecorder &) = delete;
  MsgRecorder &operator=(const MsgRecorder &) = delete;

  // Posts the pending message (if any) and returns its text; "" when none was pending.
  // Empties the message buffer.
  std::string TakePending();

  std::vector<Post> posts;
  std::vector<std::string> questions;
  std::vector<std::string> hints;  // "id: text"
  std::vector<Progress> progress;

  std::vector<int> questionAnswers;  // consumed front first
  int defaultQuestionAnswer = 0;
  std::vector<int> hintAnswers;
  int defaultHintAnswer = 0;
  // Runs before a question is answered (for example to free space before a Retry).
  std::function<void()> onQuestion;

 private:
  MsgCallbacks saved_{};
};

// A parent disk whose sector data is SectorPattern(tag, s); it records every read and
// write and may clip ranges. Its Disk is closed (and freed) by the child that owns it.
class ScriptedParent {
 public:
  struct Range {
    uint32_t first;
    uint32_t count;
  };
  ScriptedParent(const std::string &name, uint32_t capacity, uint32_t generation, uint32_t tag, bool writable);
  ~ScriptedParent();
  ScriptedParent(const ScriptedParent &) = delete;
  ScriptedParent &operator=(const ScriptedParent &) = delete;

  Disk *disk = nullptr;  // null once closed
  uint32_t tag;
  bool closed = false;
  std::vector<Range> reads;
  std::vector<Range> writes;
  std::vector<std::vector<uint8_t>> written;  // the data of each write
  // Installed as Disk.clipRange when set: gives the allowed part of (start, count).
  std::function<Range(uint32_t start, uint32_t count, bool forWrite)> clip;
  // Non-zero: Disk.read (Disk.write) fails with it.
  int readResult = 0;
  int writeResult = 0;

  void EnableClip();
};

// Descriptors this process has open (for leak checks).
int OpenDescriptorCount();

}  // namespace zt
