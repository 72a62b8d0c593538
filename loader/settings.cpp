// Section [Auto] of the settings file:
//
//   [Auto]
//   0=E:;D:\images\disk.img      row number = drive letter ; image path
//
// Saved from the drive list's driver drives; each line is mounted again
// through RunDriveCommand unless its letter is a driver drive already.
#include "settings.h"

#include <vcl/inifiles.h>
#include <windows.h>

#include "drive_command.h"
#include "drive_list.h"
#include "drive_scan.h"
#include "fields.h"
#include "globals.h"
#include "mount_io.h"
#include "text.h"

// Keeps driver drives across runs by writing the drive list's rows to section [Auto] and feeding
// each stored line back to RunDriveCommand. SetSettingsPath builds the shared SettingsPath, and
// FileExists, which is false for a folder, lets loading stop early when there is no file.
bool FileExists(const char* path)
{
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool SetSettingsPath()
{
    char directory[kPathSize] = {};
    DWORD n = GetCurrentDirectoryA(sizeof directory, directory);
    // GetCurrentDirectoryA returns 0 on failure and the needed size when the buffer is too small,
    // so both mean that directory holds no usable path.
    if (n == 0 || n >= sizeof directory ||
        !FormatText(SettingsPath, sizeof SettingsPath, "%s\\autorun.ini", directory)) {
        SettingsPath[0] = '\0';
        ShowMessage("Current directory too long for the settings file: autorun.ini is not used");
        return false;
    }
    return true;
}

void SaveAutoMounts(const char* path)
{
    TIniFile ini(path);
    // Without the erase, rows of a longer earlier list would survive and be mounted again: five
    // rows saved before and two now would leave keys 2 to 4 behind.
    if (ini.SectionExists("Auto"))
        ini.EraseSection("Auto");
    for (int r = 0; r < DriveList.Count(); ++r) {
        const DriveListRow& row = DriveList.Row(r);
        if (row.caption.empty() || row.imageName.empty())
            continue;
        char first[kPathSize] = {};
        char rest[kPathSize] = {};
        GetField(row.imageName.c_str(), first, 1, ':', sizeof first);
        GetField(row.imageName.c_str(), rest, 2, ':', sizeof rest);
        std::size_t firstLength = std::char_traits<char>::length(first);
        char last = firstLength > 0 ? first[firstLength - 1] : ' ';
        char value[kDefinitionSize];
        FormatText(value, sizeof value, "%c:;%c:%s", row.caption[0], last, rest);
        ini.WriteString("Auto", std::to_string(r), value);
    }
}

void LoadAutoMounts(const char* path)
{
    if (!FileExists(path))
        return;
    TIniFile ini(path);
    if (!ini.SectionExists("Auto"))
        return;
    TStringList lines;
    ini.ReadSectionValues("Auto", lines);
    for (int i = 0; i < lines.Count(); ++i) {
        char value[kPathSize] = {};
        char letter[kPathSize] = {};
        char imagePath[kPathSize] = {};
        GetField(lines[i].c_str(), value, 2, '=', sizeof value);
        GetField(value, letter, 1, ';', sizeof letter);
        GetField(value, imagePath, 2, ';', sizeof imagePath);
        char definition[kDefinitionSize] = {};
        // QueryDosDeviceA returns 0 for an undefined letter, so that one is mounted; a letter the
        // driver already serves is skipped.
        if (letter[0] != '\0' && QueryDosDeviceA(letter, definition, sizeof definition) != 0 &&
            IsDriverDefinition(definition))
            continue;
        RunDriveCommand(letter, imagePath, false);
    }
}
