// The reasons of failed system calls in words.
#include "reasons.h"

#include "text.h"

// Win32 error codes become short phrases here. A code with words of its own yields a string
// literal and leaves the caller's buffer untouched, while any other code is formatted into that
// buffer, so the result must not outlive it. OpenFailureReason looks at the path first and hands
// the remaining cases to ErrorReason.
const char* ErrorReason(DWORD error, char* buffer, std::size_t size)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return "file not found";
    case ERROR_PATH_NOT_FOUND:
        return "folder not found";
    case ERROR_ACCESS_DENIED:
        return "access denied";
    case ERROR_PRIVILEGE_NOT_HELD:
        return "access denied: needs administrator rights";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return "sharing violation: the image is in use by another drive or program";
    case ERROR_WRITE_PROTECT:
        return "read-only file system (mount it with --read-only)";
    case ERROR_DIRECTORY:
        return "the file is a folder";
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return "invalid file name";
    case ERROR_FILENAME_EXCED_RANGE:
        return "the path is too long";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return "out of memory";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return "no space left on the disk";
    case ERROR_NOT_READY:
        return "the device is not ready";
    case ERROR_BUSY:
        return "the device is busy (already holds an image)";
    case ERROR_INVALID_PARAMETER:
        return "refused by the driver (invalid request)";
    case ERROR_FILE_INVALID:
        return "the file is not a usable image";
    default:
        // A code without a case, such as 1460, comes out as "error 1460".
        FormatText(buffer, size, "error %lu", static_cast<unsigned long>(error));
        return buffer;
    }
}

const char* OpenFailureReason(const char* path, DWORD error, char* buffer, std::size_t size)
{
    DWORD attributes = GetFileAttributesA(path);
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so without the first
    // test a missing path would be called a folder.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return "the file is a folder";
    return ErrorReason(error, buffer, size);
}
