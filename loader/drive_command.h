// The command runner of the eject and mount forms and of the saved mounts.
#pragma once

// Installs the driver, then either ejects every letter of the ";"-separated
// list in text, or mounts the image at path from the first letter of text
// on (unless a driver drive already shows it). Always true.
bool RunDriveCommand(const char* text, const char* path, bool eject);
