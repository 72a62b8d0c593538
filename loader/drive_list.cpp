// The drive list model of the main window.
#include "drive_list.h"

DriveListModel DriveList;

void DriveListModel::EndUpdate()
{
    // Only closing the outermost bracket reports a change; an unmatched call does nothing, so
    // updating_ cannot go negative.
    if (updating_ > 0 && --updating_ == 0)
        Changed();
}

void DriveListModel::Add(std::string caption, std::string imageName)
{
    rows_.push_back({std::move(caption), std::move(imageName), false});
    Changed();
}

void DriveListModel::Clear()
{
    rows_.clear();
    Changed();
}

void DriveListModel::Changed()
{
    // Calling an empty std::function would throw.
    if (updating_ == 0 && listener_)
        listener_();
}
