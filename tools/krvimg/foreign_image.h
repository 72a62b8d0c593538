// Disk images of other programs' container formats, which convert must not
// take for raw disks: recognised by their magic, refused with the way to
// convert them, or converted to a raw image through qemu-img.
#pragma once

#include <string>

// "qcow2", "vpc" (VHD), "vhdx", "vmdk" or "vdi" (qemu-img's format names)
// when the file at fd starts (or, for a fixed VHD, ends) with that format's
// magic; "" for anything else, a raw image or an ISO 9660 file included.
[[nodiscard]] std::string ForeignFormatOf(int fd);

// The name users know a qemu-img format by ("VHD" for vpc, ...).
[[nodiscard]] std::string FormatTitle(const std::string& format);

// Runs "qemu-img convert [-p] -f format -O raw in out" with this process's
// standard error (its messages and its progress show as they are). 0 when
// it succeeded, else the "krvimg: ..." line is printed and 1 returned.
[[nodiscard]] int QemuImgToRaw(const std::string& format, const std::string& in, const std::string& out,
                               bool progress);
