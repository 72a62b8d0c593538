// Views left mounted by a machine that died: found in the host's mount table
// (not by a look at the folder, which the kernel may answer from its
// attribute cache for a minute after the machine's death) and taken off.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tarn::hostview {

// The number of tarnvale FUSE mounts stacked at folder.
[[nodiscard]] int ViewMountsAt(const std::filesystem::path& folder);

// Lazily unmounts every dead view at folder, top down; a live one (another
// machine's, answering) is left alone, with what lies under it. A view is
// dead when its file system answers a statfs, which no cache answers, with
// "not connected".
void ClearDeadViews(const std::filesystem::path& folder, const std::function<void(const std::string&)>& log);

}  // namespace tarn::hostview
