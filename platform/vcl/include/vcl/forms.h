// Forms: TForm (a top-level window), TScreen, and the application object
// that owns the message loop, the main form, the title and the standard
// exception display.
#pragma once

#include <string>
#include <string_view>

#include "vcl/controls.h"
#include "vcl/sysutils.h"

enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };

class TForm : public TWinControl {
 public:
  explicit TForm(TComponent* Owner);
  ~TForm() override;

  Property<std::string> Caption;
  Property<int> ClientWidth;
  Property<int> ClientHeight;
  Property<TFormBorderStyle> BorderStyle;
  TNotifyEvent OnCreate;

  void Show();
  // Closes the window; closing the main form ends the program.
  void Close();

  // Fires OnCreate once the form is fully built; the application object
  // calls it after the form's global reference is set.
  void DoCreate();


 protected:
  void SetGeometry(int left, int top, int width, int height) override;

 private:
  void ApplyBorder();
  void ResizeClient(int width, int height);
  TFormBorderStyle border_ = bsSizeable;

#include "vcl/backend/form_members.h"
};

class TScreen : public TComponent {
 public:
  TScreen();
  ReadOnlyProperty<int> Width;
  ReadOnlyProperty<int> Height;
};

class TApplication : public TComponent {
 public:
  TApplication();
  ~TApplication() override;

  // Starts the window system (once per process). The Qt back-end also
  // routes the platform's message boxes to real dialogs and loads Qt's own
  // translations for the language of the executable's version block; the
  // Win32 one registers the form's window class and the common controls.
  void Initialize();
  // Creates a form; the first one becomes the main form. The reference is
  // set before the form's OnCreate runs, as handlers reached from there may
  // already use the global.
  template <class F>
  void CreateForm(F*& Reference) {
    F* form = new F(this);
    Reference = form;
    if (!mainForm_) mainForm_ = form;
    form->DoCreate();
  }
  // Runs the message loop until the main form closes or Terminate is
  // called. Returns at once when Terminate was called before.
  void Run();
  void Terminate();
  [[nodiscard]] bool Terminated() const { return terminated_; }
  void ProcessMessages();

  Property<std::string> Title;
  ReadOnlyProperty<std::string> ExeName;
  [[nodiscard]] TForm* MainForm() const { return mainForm_; }

  // The standard exception display: a message box with the exception's
  // message (a full stop added when it ends in none) and the application
  // title, error icon, OK only.
  void ShowException(const Exception* E);
  void ShowExceptionMessage(std::string_view message);
  // Shows the exception being handled; call it inside a catch block.
  void HandleException(TObject* Sender);

 private:
  friend class TForm;
  friend void DoneApplication();
  void FormDestroyed(TForm* form);

  TForm* mainForm_ = nullptr;
  bool terminated_ = false;
  bool titleSet_ = false;
  std::string title_;

#include "vcl/backend/application_members.h"
};

extern TApplication* Application;
extern TScreen* Screen;

// The end of a program's window mode: destroys the forms the application
// owns, then the window system that Initialize started (which then gives
// back its caches). Call it once, after Run, while the program's globals
// still exist.
void DoneApplication();

// The application title that the library derives from an executable path:
// the file name without its folder, cut before its first ".", every
// character after the first in lower case.
[[nodiscard]] std::string DefaultApplicationTitle(std::string_view exePath);

// Why the window system cannot show a window here, "" when it can: Qt needs
// a display (DISPLAY, WAYLAND_DISPLAY) that answers, or a platform chosen by
// QT_QPA_PLATFORM, and aborts the process without one (display_check.cpp);
// on Windows it always can.
[[nodiscard]] std::string VclDisplayProblem();
