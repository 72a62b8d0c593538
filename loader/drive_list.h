// The drive list: the rows that the main window's list view shows, one per
// letter that can carry an image. Filled by FillDriveList; read by the
// driver installation (debug mode) and by the save of [Auto]. In command
// mode it stays empty.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct DriveListRow {
    std::string caption;    // "%c:" and five ideographic spaces
    std::string imageName;  // the image a driver drive shows, else empty
    bool selected = false;
};

class DriveListModel {
public:
    void BeginUpdate() { ++updating_; }
    void EndUpdate();
    void Add(std::string caption, std::string imageName);
    void Clear();
    [[nodiscard]] int Count() const { return static_cast<int>(rows_.size()); }
    [[nodiscard]] const DriveListRow& Row(int i) const { return rows_.at(static_cast<std::size_t>(i)); }
    [[nodiscard]] DriveListRow& Row(int i) { return rows_.at(static_cast<std::size_t>(i)); }
    // Called after every change outside an update bracket (the window redraws).
    void OnChange(std::function<void()> listener) { listener_ = std::move(listener); }

private:
    void Changed();

    std::vector<DriveListRow> rows_;
    int updating_ = 0;
    std::function<void()> listener_;
};

// The list of the main window.
extern DriveListModel DriveList;
