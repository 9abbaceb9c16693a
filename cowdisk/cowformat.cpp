/*
 * Converts the COW header between its fixed byte layout and COWDiskHeader one field at a time, so
 * struct padding never reaches the file. Decoding reads the bytes from offset 32 twice, as
 * geometry and as parent name, whatever the flags say. Encoding writes just one of the two, chosen
 * by the root flag.
 */
#include "cowdisk/cowformat.h"

#include <cstring>

namespace {

// Copies a fixed text field, cut so that it always ends in a NUL.
void DecodeText(const uint8_t *field, size_t size, char *out) {
  // The field's last byte is never copied: 60 bytes give at most 59 characters.
  memcpy(out, field, size - 1);
  out[size - 1] = '\0';
}

void EncodeText(const char *text, size_t size, uint8_t *field) {
  // Stores no NUL itself: the rest of the field must already be zero, which the header encoder's
  // memset ensures.
  size_t len = strnlen(text, size - 1);
  memcpy(field, text, len);
}

}  // namespace

void COWDisk_DecodeHeader(const uint8_t *b, COWDiskHeader *h, bool *parentNameTerminated) {
  h->magic = Bytes_Le32(b + COWDISK_OFF_MAGIC);
  h->version = Bytes_Le32(b + COWDISK_OFF_VERSION);
  h->flags = Bytes_Le32(b + COWDISK_OFF_FLAGS);
  h->capacity = Bytes_Le32(b + COWDISK_OFF_CAPACITY);
  h->granularity = Bytes_Le32(b + COWDISK_OFF_GRANULARITY);
  h->rootDirOffset = Bytes_Le32(b + COWDISK_OFF_ROOTDIROFFSET);
  h->numRootEntries = Bytes_Le32(b + COWDISK_OFF_NUMROOTENTRIES);
  h->endSector = Bytes_Le32(b + COWDISK_OFF_ENDSECTOR);
  // In a child these three values are the first 12 bytes of the parent's name, so check the flags
  // before using them.
  h->cylinders = Bytes_Le32(b + COWDISK_OFF_CYLINDERS);
  h->heads = Bytes_Le32(b + COWDISK_OFF_HEADS);
  h->sectors = Bytes_Le32(b + COWDISK_OFF_SECTORS);
  DecodeText(b + COWDISK_OFF_PARENTFILENAME, COWDISK_PARENTNAME_SIZE, h->parentFileName);
  // Searches the raw field, since the decoded copy always ends in a NUL. A name filling all 1024
  // bytes gives false.
  if (parentNameTerminated != nullptr) {
    *parentNameTerminated = memchr(b + COWDISK_OFF_PARENTFILENAME, 0, COWDISK_PARENTNAME_SIZE) != nullptr;
  }
  h->parentGeneration = Bytes_Le32(b + COWDISK_OFF_PARENTGENERATION);
  h->generation = Bytes_Le32(b + COWDISK_OFF_GENERATION);
  DecodeText(b + COWDISK_OFF_SHORTTEXT, COWDISK_SHORTTEXT_SIZE, h->shortText);
  DecodeText(b + COWDISK_OFF_LONGTEXT, COWDISK_LONGTEXT_SIZE, h->longText);
}

void COWDisk_EncodeHeader(const COWDiskHeader *h, uint8_t *b) {
  // Clears exactly 1636 bytes, so a commit mark, which starts at offset 1636, is left alone.
  memset(b, 0, COWDISK_HEADER_SIZE);
  Bytes_PutLe32(b + COWDISK_OFF_MAGIC, h->magic);
  Bytes_PutLe32(b + COWDISK_OFF_VERSION, h->version);
  Bytes_PutLe32(b + COWDISK_OFF_FLAGS, h->flags);
  Bytes_PutLe32(b + COWDISK_OFF_CAPACITY, h->capacity);
  Bytes_PutLe32(b + COWDISK_OFF_GRANULARITY, h->granularity);
  Bytes_PutLe32(b + COWDISK_OFF_ROOTDIROFFSET, h->rootDirOffset);
  Bytes_PutLe32(b + COWDISK_OFF_NUMROOTENTRIES, h->numRootEntries);
  Bytes_PutLe32(b + COWDISK_OFF_ENDSECTOR, h->endSector);
  // The two share offset 32, so writing both would corrupt one of them.
  if ((h->flags & COWDISK_FLAG_ROOT) != 0) {
    Bytes_PutLe32(b + COWDISK_OFF_CYLINDERS, h->cylinders);
    Bytes_PutLe32(b + COWDISK_OFF_HEADS, h->heads);
    Bytes_PutLe32(b + COWDISK_OFF_SECTORS, h->sectors);
  } else {
    EncodeText(h->parentFileName, COWDISK_PARENTNAME_SIZE, b + COWDISK_OFF_PARENTFILENAME);
  }
  Bytes_PutLe32(b + COWDISK_OFF_PARENTGENERATION, h->parentGeneration);
  Bytes_PutLe32(b + COWDISK_OFF_GENERATION, h->generation);
  EncodeText(h->shortText, COWDISK_SHORTTEXT_SIZE, b + COWDISK_OFF_SHORTTEXT);
  EncodeText(h->longText, COWDISK_LONGTEXT_SIZE, b + COWDISK_OFF_LONGTEXT);
}

bool COWDisk_IsCOWHeader(const uint8_t *bytes, size_t length) {
  // The length is tested first, so a short buffer is never read.
  return length >= COWDISK_HEADER_SIZE && Bytes_Le32(bytes + COWDISK_OFF_MAGIC) == COWDISK_MAGIC &&
         Bytes_Le32(bytes + COWDISK_OFF_VERSION) == COWDISK_VERSION;
}
