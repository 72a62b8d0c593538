// The reasons of failed system calls in words, for the reason lines that
// the command forms print beside their message boxes.
#pragma once

#include <windows.h>

// "file not found", "access denied", "sharing violation: ...", ... for a
// Win32 error code; "error N" for one without words of its own.
[[nodiscard]] const char* ErrorReason(DWORD error, char* buffer, std::size_t size);

// The reason an open of path failed with error: ErrorReason, except that a
// folder is named as one.
[[nodiscard]] const char* OpenFailureReason(const char* path, DWORD error, char* buffer, std::size_t size);
