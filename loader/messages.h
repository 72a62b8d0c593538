// The front-end's message texts, exactly as the user sees them (UTF-8, the
// machine's ANSI code page).
#pragma once

// Mounting an image.
inline constexpr char kMsgOpenImageError[] = "Open DISK/IMG Error !";
inline constexpr char kMsgReadError[] = "Read Error";
// Shown when neither sector 0 nor sector 1 ends in the boot signature; the text means "wrong disk
// file format".
inline constexpr char kMsgBadDiskFormat[] = "错误的磁盘文件格式";
// Takes the image path, the letter and the text from MountReason.
inline constexpr char kMsgMountFailedFormat[] = "加载:%s到%c：错误:%s";
// Takes the device number, the letter and the bare MountAtLetter result; primary and GPT
// partitions get a reason text instead.
inline constexpr char kMsgLogicalFailedFormat[] = "P NUm:%d,Dev:%c,Err:%d";
inline constexpr char kMsgLetterInUseFormat[] = "err: Create %s";
inline constexpr char kMsgDefineFailedFormat[] = "Err: DefineDosDevice %c %s";
inline constexpr char kMsgDefinedLetterMissingFormat[] = "Err: DefineDosDevice  Create %s";
inline constexpr char kMsgAttachRefused[] = "DeviceIoControl";
// The path is cut at 200 bytes to leave room for the rest in ShowOpenFailure's 512-byte buffer.
inline constexpr char kMsgDamagedContainerFormat[] =
    "%.200s: the KRVMDISK container is damaged (its header or table 0 cannot be right); nothing mounted. "
    "\"krvimg check\" shows where.";
// Reasons that follow kMsgMountFailedFormat, for -1 … -4.
inline constexpr const char* kMountReasons[4] = {"盘符占用", "创建盘符错误", "创建的盘符不存在",
                                                 "Mount 盘符错误"};
// Our own, for what the walk refuses to follow.
inline constexpr char kMsgPathTooLongFormat[] = "Image path too long (%zu bytes, at most %zu): %.64s...";
// Partitions mounted before the loop was met stay mounted.
inline constexpr char kMsgChainLoopFormat[] =
    "Extended partition chain loops back to sector %llu: the rest of the chain is ignored";
// The limit also bounds the depth of MountLogicalPartitions, which calls itself for each link and
// keeps the image open at each level.
inline constexpr char kMsgChainTooLongFormat[] =
    "Extended partition chain longer than %d links: the rest of the chain is ignored";
// Takes the entry counted from 1, the boot record's image sector, then two ranges whose last
// sectors are inclusive.
inline constexpr char kMsgLogicalOutsideFormat[] =
    "Logical partition in entry %d of the boot record at sector %llu (sectors %llu to %llu) lies outside its "
    "extended partition (sectors %llu to %llu): not mounted";
// Chosen only after the extended partition's bounds have passed.
inline constexpr char kMsgLogicalPastEndFormat[] =
    "Logical partition in entry %d of the boot record at sector %llu (sectors %llu to %llu) lies past the end of "
    "the image (%llu sectors): not mounted";
inline constexpr char kMsgPrimaryPastEndFormat[] =
    "Primary partition in entry %d of the boot record at sector %llu (sectors %llu to %llu) lies past the end of "
    "the image (%llu sectors): not mounted";
inline constexpr char kMsgBadLetterFormat[] = "Drive letter \"%.8s\" is not a letter from A to Z: nothing mounted";
// Takes the primary's reason, the backup's LBA and its reason; the LBA is 0 when the disk has no
// room for a backup.
inline constexpr char kMsgGptNoHeaderFormat[] =
    "GUID partition table: the header at sector 1 (%s) and the backup header at sector %llu (%s) are both "
    "unusable: nothing mounted";
// A warning only: the mount goes on with the backup's entries.
inline constexpr char kMsgGptBackupUsedFormat[] =
    "GUID partition table: the header at sector 1 is damaged (%s); the backup header at sector %llu is used";
// Entries count from 1, and the sectors are disk LBAs, without the image's lead sector.
inline constexpr char kMsgGptEntryOutsideFormat[] =
    "GUID partition table entry %llu (sectors %llu to %llu) lies outside the usable sectors %llu to %llu: not "
    "mounted";
inline constexpr char kMsgGptEntryPastEndFormat[] =
    "GUID partition table entry %llu (sectors %llu to %llu) lies past the end of the image (%llu sectors): not "
    "mounted";
// The second entry number names the earlier entry that keeps the sectors.
inline constexpr char kMsgGptEntryOverlapFormat[] =
    "GUID partition table entry %llu (sectors %llu to %llu) overlaps entry %llu: not mounted";

// Ejecting from the command line.
inline constexpr char kMsgUnmountErrorFormat[] = "UnMOunt Err:%d";
inline constexpr char kMsgEjectListFullFormat[] =
    "Too many drives to eject: %d beyond the first 86 are ignored";

// Driver installation.
inline constexpr char kMsgSetPath64False[] = "Set Path 64 False";
inline constexpr char kMsgIsNull[] = "Is NULL";
inline constexpr char kMsgNoFindResource[] = "No Find Resource";

// The reason text for a MountAtLetter result, or "" for other values.
[[nodiscard]] inline const char* MountReason(int r)
{
    // Codes run down from -1 while the array runs up from 0: -1 gives index 0 and -4 gives index
    // 3. The range test keeps 0 and other values out of the array.
    return r <= -1 && r >= -4 ? kMountReasons[-r - 1] : "";
}
