// Forms of the Win32 back-end: TForm (a top-level window), TScreen, and the
// application object that owns the message loop, the main form, the title
// and the standard exception display.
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
  void DoCreate();

  // The window procedure of every form: hands commands and notifications
  // to the control they come from.
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  void SetGeometry(int left, int top, int width, int height) override;

 private:
  void ApplyBorder();
  void ResizeClient(int width, int height);
  [[nodiscard]] RECT ClientRect() const;
  TFormBorderStyle border_ = bsSizeable;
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

  // Registers the form's window class and the common controls.
  void Initialize();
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

  void ShowException(const Exception* E);
  void ShowExceptionMessage(std::string_view message);
  void HandleException(TObject* Sender);

 private:
  friend class TForm;
  friend void DoneApplication();
  void FormDestroyed(TForm* form);

  TForm* mainForm_ = nullptr;
  bool terminated_ = false;
  bool titleSet_ = false;
  std::string title_;
};

extern TApplication* Application;
extern TScreen* Screen;

void DoneApplication();

[[nodiscard]] std::string DefaultApplicationTitle(std::string_view exePath);

// Why the window system cannot show a window here: on Windows it always can
// ("").
[[nodiscard]] std::string VclDisplayProblem();
