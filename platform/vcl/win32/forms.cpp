// TForm, TScreen and TApplication over real windows: a form is a top-level
// window of the library's own class whose procedure hands the commands and
// notifications of its controls to them; the application runs the message
// loop with the dialog manager, so Tab moves through the tab order.
#include "vcl/forms.h"

#include <commctrl.h>

namespace {

// Runs forms as top-level windows, and the message loop that serves them. Run offers each message
// to the dialog manager first; WindowProc passes what comes from a control to that control's
// Command or Notify. Destroying the main form's window posts WM_QUIT, which ends Run, and
// ProcessMessages notes it in terminated_ if it meets it first. Client sizes are turned into outer
// sizes by ResizeClient, and SetGeometry then stores them and moves the window.
constexpr char kFormClass[] = "TarnVclForm";

// Called by each form's constructor and by Initialize; the flag lets only the first success
// register the class. After a failure it stays false, so the next call tries again.
void RegisterFormClass() {
  static bool registered = false;
  if (registered) return;
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = TForm::WindowProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  // Windows takes a system colour as a class brush only as its index plus one.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kFormClass;
  registered = RegisterClassExA(&wc) != 0;
}

struct BorderStyles {
  DWORD style;
  DWORD exStyle;
};

BorderStyles StylesOf(TFormBorderStyle border) {
  constexpr DWORD kCaption = WS_CAPTION | WS_SYSMENU;
  switch (border) {
    case bsNone: return {WS_POPUP, 0};
    case bsSingle: return {kCaption | WS_MINIMIZEBOX | WS_MAXIMIZEBOX, 0};
    case bsDialog: return {kCaption, WS_EX_DLGMODALFRAME};
    case bsToolWindow: return {kCaption, WS_EX_TOOLWINDOW};
    case bsSizeToolWin: return {kCaption | WS_THICKFRAME, WS_EX_TOOLWINDOW};
    case bsSizeable:
    default: return {WS_OVERLAPPEDWINDOW, 0};
  }
}

std::string ExecutablePath() {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // n is 0 on failure and equals the buffer size when the path was cut short; both give an empty
  // string, not a partial path.
  return std::string(path, n < sizeof path ? n : 0);
}

TApplication applicationObject;
TScreen screenObject;

}  // namespace

TApplication* Application = &applicationObject;
TScreen* Screen = &screenObject;

TForm::TForm(TComponent* Owner)
    : TWinControl(Owner, kFormClass, WS_OVERLAPPEDWINDOW, WS_EX_CONTROLPARENT),
      Caption([this] { return text_; }, [this](const std::string& v) { SetText(v); }),
      ClientWidth([this] { return static_cast<int>(ClientRect().right); },
                  [this](const int& v) { ResizeClient(v, ClientRect().bottom); }),
      ClientHeight([this] { return static_cast<int>(ClientRect().bottom); },
                   [this](const int& v) { ResizeClient(ClientRect().right, v); }),
      BorderStyle([this] { return border_; },
                  [this](const TFormBorderStyle& v) {
                    // The client size must be read before the frame changes: a form with a 300 by
                    // 200 client area gets that area back inside the new border, and its outer
                    // size changes instead.
                    const RECT client = ClientRect();
                    border_ = v;
                    ApplyBorder();
                    ResizeClient(client.right, client.bottom);
                  }) {
  RegisterFormClass();
  // TControl starts out visible; a form stays hidden until it is shown.
  visible_ = false;
  width_ = 320;
  height_ = 240;
  style_ = StylesOf(border_).style;
  exStyle_ = StylesOf(border_).exStyle | WS_EX_CONTROLPARENT;
  CreateHandle(nullptr);
}

TForm::~TForm() {
  // This runs while the object is still a whole TForm. Afterwards the application forgets the
  // form, so mainForm_ does not point at a destroyed object.
  DestroyComponents();
  if (Application) Application->FormDestroyed(this);
}

void TForm::Show() {
  visible_ = true;
  if (hwnd_) {
    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
  }
}

void TForm::Close() {
  if (hwnd_) PostMessageA(hwnd_, WM_CLOSE, 0, 0);
}

void TForm::DoCreate() {
  if (OnCreate) VclDispatch([this] { OnCreate(this); });
}

RECT TForm::ClientRect() const {
  RECT r{0, 0, 0, 0};
  if (hwnd_) GetClientRect(hwnd_, &r);
  return r;
}

void TForm::ApplyBorder() {
  const BorderStyles styles = StylesOf(border_);
  style_ = styles.style;
  exStyle_ = styles.exStyle | WS_EX_CONTROLPARENT;
  if (!hwnd_) return;
  // The call replaces the whole style word, so WS_VISIBLE has to be put back for a form that is
  // showing.
  SetWindowLongPtrA(hwnd_, GWL_STYLE, style_ | (visible_ ? WS_VISIBLE : 0));
  SetWindowLongPtrA(hwnd_, GWL_EXSTYLE, exStyle_);
  // Windows keeps the old frame metrics until SWP_FRAMECHANGED makes it work them out again; the
  // zeros are ignored because of the NOMOVE and NOSIZE flags.
  SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
}

// The outer size that gives the client area asked for, with this border.
void TForm::ResizeClient(int width, int height) {
  // The rectangle grows outward from the client area, so left and top can turn negative. With a
  // border of 8 on both sides, a width of 300 becomes -8 to 308, and right minus left gives 316.
  // style_ and exStyle_ must already be those of the wanted border.
  RECT r{0, 0, width, height};
  AdjustWindowRectEx(&r, style_, FALSE, exStyle_);
  SetGeometry(left_, top_, r.right - r.left, r.bottom - r.top);
}

void TForm::SetGeometry(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  if (hwnd_) SetWindowPos(hwnd_, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CALLBACK TForm::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      // lParam holds the control's window; it is 0 for commands from menus and accelerators, which
      // go to the default procedure.
      if (lParam != 0) {
        if (TControl* control = TControl::FromHandle(reinterpret_cast<HWND>(lParam))) {
          control->Command(HIWORD(wParam));
          return 0;
        }
      }
      break;
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lParam);
      if (TControl* control = TControl::FromHandle(header->hwndFrom)) return control->Notify(header);
      break;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY: {
      auto* form = static_cast<TForm*>(TControl::FromHandle(hwnd));
      // Only the main form ends the loop; other forms can close while the program goes on.
      if (form && Application->MainForm() == form) PostQuitMessage(0);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcA(hwnd, message, wParam, lParam);
}

TScreen::TScreen()
    : TComponent(nullptr),
      Width([] { return GetSystemMetrics(SM_CXSCREEN); }),
      Height([] { return GetSystemMetrics(SM_CYSCREEN); }) {}

// Until Title is set, each read derives it from the executable's path. titleSet_ is separate from
// the text, so setting an empty title also counts as set.
TApplication::TApplication()
    : TComponent(nullptr),
      Title([this] { return titleSet_ ? title_ : DefaultApplicationTitle(ExecutablePath()); },
            [this](const std::string& v) {
              title_ = v;
              titleSet_ = true;
            }),
      ExeName([] { return ExecutablePath(); }) {}

TApplication::~TApplication() = default;

void TApplication::Initialize() {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  RegisterFormClass();
}

void TApplication::Run() {
  if (terminated_ || !mainForm_) return;
  mainForm_->Show();
  MSG msg;
  // GetMessageA gives 0 for WM_QUIT and -1 for an error, and both end the loop. terminated_ is
  // tested first because ProcessMessages may already have taken the WM_QUIT off the queue.
  while (!terminated_ && GetMessageA(&msg, nullptr, 0, 0) > 0) {
    // Read anew for each message, as handling the last one may have destroyed the main form.
    HWND main = mainForm_ ? mainForm_->Handle() : nullptr;
    // A message the dialog manager has handled is already dispatched and must not be dispatched
    // again.
    if (main && IsDialogMessageA(main, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  terminated_ = true;
}

void TApplication::Terminate() {
  terminated_ = true;
  PostQuitMessage(0);
}

void TApplication::ProcessMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // PeekMessageA has removed the WM_QUIT, so the flag is what tells Run to stop.
    if (msg.message == WM_QUIT) {
      terminated_ = true;
      return;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

void TApplication::ShowException(const Exception* E) { ShowExceptionMessage(E ? E->Message() : std::string()); }

void TApplication::ShowExceptionMessage(std::string_view message) {
  std::string text(message);
  // "Disk full" is shown as "Disk full."; an empty message stays empty.
  if (!text.empty() && text.back() != '.') text += '.';
  const std::string title = Title.Get();
  MessageBoxA(mainForm_ ? mainForm_->Handle() : nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

void TApplication::HandleException(TObject*) {
  try {
    // Rethrows the exception being handled to find its type, so this must be called from within a
    // catch block; with none active, the program would end in std::terminate.
    throw;
  } catch (const Exception& e) {
    ShowException(&e);
  } catch (...) {
    ShowExceptionMessage("");
  }
}

void TApplication::FormDestroyed(TForm* form) {
  if (mainForm_ == form) mainForm_ = nullptr;
}

void DoneApplication() {
  Application->DestroyComponents();
  Application->mainForm_ = nullptr;
}

std::string VclDisplayProblem() { return ""; }
