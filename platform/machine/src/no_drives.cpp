// no_drives.cpp - the linked describer of a machine built without a product:
// it knows no drive, so "drives --json" shows no image for any letter.
#include "drive_describer.h"

namespace tarn::machine {

const DriveDescriber& LinkedDriveDescriber() {
  static const NoDriveDescriber none;
  return none;
}

}  // namespace tarn::machine
