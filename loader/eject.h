// Ejecting a driver drive: detach the image, dismount, remove the letter.
#pragma once

// 0 done; -1 the volume cannot be opened; -2 it cannot be locked (in use);
// -3 the driver refused the detach (empty device or no driver drive);
// -6 removing the letter's definition failed.
[[nodiscard]] int EjectDrive(char letter);
