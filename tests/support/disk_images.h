// Test images built with real tools (sfdisk, mkfs, mtools), and raw access
// to the bytes of host files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run_program.h"
#include "temp_dir.h"

// A sparse file of the given size with the sfdisk script applied.
bool MakeSfdiskImage(const std::string& path, std::uint64_t bytes, const std::string& script);

// Copies the first `bytes` bytes of `from` to `to` one sector later, after
// a zero lead sector; `to` gets the size of `from` plus 512 (sparse).
bool MakeLeadSectorCopy(const std::string& from, const std::string& to, std::uint64_t bytes);

// Reads / writes bytes of a host file.
std::vector<std::uint8_t> ReadFileBytes(const std::string& path, std::uint64_t offset, std::size_t length);
bool WriteFileBytes(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes);

// Makes a file system with mkfs (e.g. "mkfs.vfat", "mkfs.ext4 -F -q") on a
// partition-sized scratch file, optionally copies a file onto a FAT one
// with mcopy, and writes it into image at startSector.
// Copies `sectors` sectors of image from startSector into a file of their
// own at `to` (a partition for fsck, debugfs and the like).
bool CopyPartition(const std::string& image, std::uint64_t startSector, std::uint64_t sectors, const std::string& to);

bool PutFileSystem(const std::string& image, std::uint64_t startSector, std::uint64_t sectors,
                   const std::string& mkfs, const std::string& fatFileName = "",
                   const std::string& fatFileText = "");
