// Pool blocks with their tags and owners (pool.cpp).
#pragma once

#include <cstddef>
#include <string>

#include "ntddk.h"

namespace tarn::kernel {

struct DriverImage;

[[nodiscard]] void* PoolAllocate(POOL_TYPE type, size_t size, ULONG tag, DriverImage* owner);
void PoolFree(void* p, ULONG tag, bool checkTag);
size_t PoolReportLeaks(DriverImage* driver, bool release);  // logs the blocks; frees them when release
[[nodiscard]] size_t PoolBlocksOf(DriverImage* driver);
std::string TagText(ULONG tag);
constexpr ULONG kKernelTag = 0x6E726154;  // "Tarn"

}  // namespace tarn::kernel
