// version_info.cpp: the version block of an executable file, read from the
// file's "tarn_rsrc" section through the file API (so any file the machine
// can open works, on any of its volumes).
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "elf_section.h"
#include "resource_format.h"
#include "status_map.h"

using namespace tarn::win32;

namespace {

// The file's version block; empty with the last error set when it has none.
std::vector<uint8_t> ReadVersionBlock(LPCSTR path) {
  if (path == nullptr) return FailWith(ERROR_INVALID_PARAMETER, std::vector<uint8_t>{});
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return {};
  const uint64_t file_size = static_cast<uint64_t>(size.QuadPart);
  ReadAt read = [h](uint64_t offset, void* buffer, size_t n) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return false;
    size_t got = 0;
    while (got < n) {
      DWORD chunk = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(n - got, 1u << 20));
      if (!ReadFile(h, static_cast<uint8_t*>(buffer) + got, want, &chunk, nullptr) || chunk == 0) return false;
      got += chunk;
    }
    return true;
  };
  SectionPlace place;
  switch (FindElfSection(read, file_size, rsrc::kSectionName, &place)) {
    // As on Windows: no executable at all, an executable without a resource
    // section, and (below) a resource section without a version block.
    case ElfResult::kNotElf: return FailWith(ERROR_BAD_EXE_FORMAT, std::vector<uint8_t>{});
    case ElfResult::kNoSection: return FailWith(ERROR_RESOURCE_DATA_NOT_FOUND, std::vector<uint8_t>{});
    case ElfResult::kFound: break;
  }
  if (place.size > (64u << 20)) return FailWith(ERROR_RESOURCE_DATA_NOT_FOUND, std::vector<uint8_t>{});
  std::vector<uint8_t> section(place.size);
  if (place.size && !read(place.offset, section.data(), section.size()))
    return FailWith(ERROR_RESOURCE_DATA_NOT_FOUND, std::vector<uint8_t>{});
  auto dir = rsrc::ParseSection(section);
  if (!dir) return FailWith(ERROR_RESOURCE_DATA_NOT_FOUND, std::vector<uint8_t>{});
  const rsrc::Entry* e = rsrc::FindEntry(*dir, rsrc::kVersionType, rsrc::kVersionName);
  if (e == nullptr) return FailWith(ERROR_RESOURCE_TYPE_NOT_FOUND, std::vector<uint8_t>{});
  uint32_t block_size = 0;
  if (!rsrc::VersionBlockSizeValid({section.data() + e->offset, e->size}, e->size, &block_size))
    return FailWith(ERROR_RESOURCE_DATA_NOT_FOUND, std::vector<uint8_t>{});
  return std::vector<uint8_t>(section.begin() + e->offset, section.begin() + e->offset + block_size);
}

}  // namespace

extern "C" DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle) *lpdwHandle = 0;
  const auto block = ReadVersionBlock(lptstrFilename);
  if (block.empty()) return 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(block.size());
}

extern "C" BOOL WINAPI GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData) {
  if (lpData == nullptr || dwLen == 0) return Fail(ERROR_INVALID_PARAMETER);
  auto block = ReadVersionBlock(lptstrFilename);
  if (block.empty()) return FALSE;
  const DWORD n = static_cast<DWORD>(std::min<size_t>(dwLen, block.size()));
  // A cut copy says so in its own size field, so that VerQueryValueA never
  // looks past what was copied.
  if (n >= 8 && n < block.size()) std::memcpy(block.data() + 4, &n, 4);
  std::memcpy(lpData, block.data(), n);
  return TRUE;
}

extern "C" BOOL WINAPI VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
  if (lplpBuffer) *lplpBuffer = nullptr;
  if (puLen) *puLen = 0;
  if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const auto* block = static_cast<const uint8_t*>(pBlock);
  uint32_t size = 0;
  if (!rsrc::VersionBlockSizeValid({block, 8}, 0x7FFFFFFF, &size)) return Fail(ERROR_RESOURCE_DATA_NOT_FOUND);
  uint32_t offset = 0, length = 0;
  if (!rsrc::QueryVersionValue(block, size, lpSubBlock, &offset, &length)) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  *lplpBuffer = const_cast<uint8_t*>(block + offset);
  if (puLen) *puLen = length;
  return TRUE;
}
