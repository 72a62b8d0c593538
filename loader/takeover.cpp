// Drive takeover and section [DiskInfo] of the settings file:
//
//   [DiskInfo]
//   0=C:;\Device\HarddiskVolume1    every local letter (not a driver drive)
//   1=D:;\Device\CdRom0             with the definition in force
//
// A takeover attaches the volume's own device path (no "\??\" prefix) to a
// driver device; at its own letter an empty definition is laid over the
// volume's first, so that the letter is free for MountAtLetter.
#include "takeover.h"

#include <cstring>

#include <tarnproto.h>
#include <vcl/inifiles.h>
#include <windows.h>

#include "attach_record.h"
#include "command_line.h"
#include "drive_scan.h"
#include "fields.h"
#include "globals.h"
#include "install.h"
#include "messages.h"
#include "mount_io.h"
#include "run_report.h"
#include "settings.h"
#include "text.h"

// Attaches a local volume's own device to the driver and keeps a record of the letter definitions
// so that one can be laid back later. TakeOverCommand installs the driver first, then saves
// [DiskInfo] while the volume's definition is still in force, and only then calls TakeOverVolume.
// The outcome reaches the exit status through NoteDone or NoteFailed, not through the return
// value, which is true either way. RestoreDiskInfo reads the same section back for one letter.
bool TakeOverCommand(const char* volumeText, const char* letterText)
{
    InstallDriver(NeededDeviceCount());
    if (SetSettingsPath())
        SaveDiskInfo(SettingsPath);
    if (TakeOverVolume(volumeText, letterText))
        NoteDone();
    else
        NoteFailed();
    return true;
}

bool SaveDiskInfo(const char* path)
{
    TIniFile ini(path);
    if (ini.SectionExists("DiskInfo"))
        ini.EraseSection("DiskInfo");
    // Counts written lines only, so the keys stay consecutive although letters are skipped.
    int n = 0;
    for (char l = kFirstScannedLetter; l <= kLastScannedLetter; ++l) {
        if (!IsLocalDriveType(l))
            continue;
        char definition[kDefinitionSize];
        ReadLetterDefinition(l, definition, sizeof definition);
        if (IsDriverDefinition(definition))
            continue;
        // The extra bytes leave room for the "C:;" in front of the definition.
        char value[kDefinitionSize + 8];
        FormatText(value, sizeof value, "%c:;%s", l, definition);
        ini.WriteString("DiskInfo", std::to_string(n), value);
        ++n;
    }
    return true;
}

bool TakeOverVolume(const char* volumeText, const char* letterText)
{
    const bool sameLetter = std::strcmp(volumeText, letterText) == 0;
    char volume[3] = {};
    CopyText(volume, sizeof volume, volumeText);

    char definition[kDefinitionSize];
    if (!ReadLetterDefinition(volume[0], definition, sizeof definition) && volume[0] != '\0') {
        // The attach below still fails with its boxes; the line says why.
        ReasonLine("%s: no local volume to take over (no volume at this letter)", volumeText);
    } else if (volume[0] == '\0' || IsDriverDefinition(definition)) {
        ReasonLine("%s: no local volume to take over%s", volumeText,
                   volume[0] == '\0' ? "" : " (it is a drive of the driver)");
        return false;
    }

    // The record is sized by the definition's length, so the definition has to be read before
    // this.
    RecordBuffer record = RecordBuffer::ForVolume(std::strlen(definition));
    if (!record.Valid())
        return false;

    // The size must be asked for while the letter still leads to the volume; once the empty
    // definition below covers it, "C:\" no longer resolves.
    char root[8];
    FormatText(root, sizeof root, "%s\\", volume);
    ULARGE_INTEGER available = {}, total = {}, free = {};
    (void)GetDiskFreeSpaceExA(root, &available, &total, &free);
    record.FillVolume(static_cast<std::int64_t>(total.QuadPart), definition);
    std::uint32_t device = FirstFreeDevice();

    // This stacks an empty definition on top and leaves the volume's own one beneath it.
    // LetterIsFree counts such a letter as free; without this step MountAtLetter would answer -1,
    // letter in use.
    if (sameLetter)
        DefineDosDeviceA(DDD_RAW_TARGET_PATH, volume, "");

    int r = MountAtLetter(device, record.Record(), letterText[0]);
    record.Zero();
    if (r != 0) {
        // Has to come before ShowMessage, because the next message box uses up the mark.
        ReasonAlreadyGiven();  // with MountAtLetter's own box
        char text[kMessageSize];
        FormatText(text, sizeof text, kMsgMountFailedFormat, volume, letterText[0], MountReason(r));
        ShowMessage(text);
    }
    return r == 0;
}

// Upper-cases device in place, so the caller must pass a writable buffer. The result is false only
// when the file or section is absent; true does not mean that a line matched.
bool RestoreDiskInfo(const char* path, char* device)
{
    if (!FileExists(path))
        return false;
    TIniFile ini(path);
    if (!ini.SectionExists("DiskInfo"))
        return false;
    AnsiUpper(device);

    TStringList lines;
    ini.ReadSectionValues("DiskInfo", lines);
    for (int i = 0; i < lines.Count(); ++i) {
        char value[kDefinitionSize + 8] = {};
        char letter[kPathSize] = {};
        char target[kDefinitionSize] = {};
        GetField(lines[i].c_str(), value, 2, '=', sizeof value);
        GetField(value, letter, 1, ';', sizeof letter);
        GetField(value, target, 2, ';', sizeof target);

        char volumePath[kPathSize + 8];
        FormatText(volumePath, sizeof volumePath, "\\\\.\\%s", letter);
        HANDLE h = CreateFileA(volumePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               0, nullptr);
        // A letter whose volume opens already has a working definition, so nothing is stacked on
        // it.
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            continue;
        }
        AnsiUpper(letter);
        // With device "c:", upper-cased to "C:", the line "0=C:;\Device\HarddiskVolume1" matches
        // and its target is defined again. The target is a native object path, hence the raw flag.
        if (std::strcmp(letter, device) == 0)
            DefineDosDeviceA(DDD_RAW_TARGET_PATH, device, target);
    }
    return true;
}
