// Message boxes as real Qt dialogs while the window runs. The platform's
// MessageBoxA calls the hook set here, except when a test records the boxes.
#include "message_dialog.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <vector>

#include <windows.h>
#include <tarnwin32.h>

namespace {

// The title that the system gives a box shown without a caption.
constexpr char kDefaultTitle[] = "Error";

QMessageBox::Icon IconOf(UINT type) {
  switch (type & MB_ICONMASK) {
    case MB_ICONHAND: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONEXCLAMATION: return QMessageBox::Warning;
    case MB_ICONASTERISK: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

struct ButtonAnswer {
  QMessageBox::StandardButton button;
  int answer;
};

// The buttons of each box type, in the order Windows shows them.
std::vector<ButtonAnswer> ButtonsOf(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_ABORTRETRYIGNORE:
      return {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
    case MB_YESNOCANCEL:
      return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_YESNO: return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
    case MB_RETRYCANCEL: return {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
    default: return {{QMessageBox::Ok, IDOK}};
  }
}

int WINAPI ShowMessageDialog(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  if (!QApplication::instance()) return 0;  // no window system: the caller sees a failure
  QMessageBox box;
  box.setWindowTitle(QString::fromUtf8(caption ? caption : kDefaultTitle));
  // The program's texts carry paths, which may hold "<" or "&": never markup.
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromUtf8(text ? text : ""));
  box.setIcon(IconOf(type));
  std::vector<ButtonAnswer> buttons = ButtonsOf(type);
  QMessageBox::StandardButtons set;
  for (const auto& b : buttons) set |= b.button;
  box.setStandardButtons(set);
  unsigned defaultIndex = (type & MB_DEFBUTTON3) ? 2 : (type & MB_DEFBUTTON2) ? 1 : 0;
  if (defaultIndex < buttons.size()) box.setDefaultButton(buttons[defaultIndex].button);
  // The close box answers as Windows does: Cancel where there is one, the
  // only button of an OK box, else nothing to close with.
  for (const auto& b : buttons) {
    if (b.answer == IDCANCEL || buttons.size() == 1) box.setEscapeButton(b.button);
  }
  box.exec();
  auto clicked = box.standardButton(box.clickedButton());
  for (const auto& b : buttons) {
    if (b.button == clicked) return b.answer;
  }
  return buttons.size() == 1 ? IDOK : IDCANCEL;
}

}  // namespace

void InstallMessageDialogs() { TarnSetMessageBoxHook(&ShowMessageDialog); }

void ShowErrorDialog(const std::string& text, const std::string& title) {
  MessageBoxA(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONSTOP);
}
