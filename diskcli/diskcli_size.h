// Disk sizes as the user writes them (bytes with K, M or G suffixes, or C/H/S) and the
// exact cylinder/head/sector geometry a new disk of that size gets.
#pragma once

#include <cstdint>

struct DiskCliGeometry {
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;  // per track
};

// Limits of the geometry chosen for a size: the ATA ones.
constexpr uint32_t DISKCLI_MAX_CYLINDERS = 65535;
constexpr uint32_t DISKCLI_MAX_HEADS = 16;
constexpr uint32_t DISKCLI_MAX_SECTORS = 63;

// Parses a size: decimal digits, then nothing (bytes), or K, M or G (binary units, case
// ignored, an optional trailing "B" or "iB"). The size must be a whole, non-zero number
// of 512-byte sectors that fits in 32 bits of sectors. True with the sector count.
bool DiskCli_ParseSize(const char *text, uint32_t *sectorsOut);

// Parses "C/H/S" (three positive decimal numbers) whose product fits in 32 bits.
bool DiskCli_ParseGeometry(const char *text, DiskCliGeometry *geometry);

// The exact geometry of a capacity: the largest sectors per track (63 down to 1), then
// the largest head count (16 down to 1), that divide the capacity with at most 65535
// cylinders. False when the capacity has no such geometry.
bool DiskCli_GeometryFor(uint32_t capacity, DiskCliGeometry *geometry);
