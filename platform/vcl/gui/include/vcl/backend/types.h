// The Qt back-end's part of the class library's headers: the Qt types that
// its members name, declared only, so that form code never includes Qt.
#pragma once

class QAction;
class QImage;
class QMenu;
class QTimer;
class QWidget;

// Whether an event handler runs now (a modal dialog of one included).
[[nodiscard]] bool InEventHandler();
