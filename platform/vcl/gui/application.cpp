// The application object: window system start, message loop, title,
// executable name, and the standard exception display.
#include <QApplication>
#include <QScreen>

#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "vcl/forms.h"
#include "message_dialog.h"
#include "translations.h"

#include <tarnwin32.h>
#include <windows.h>

namespace {

// The program's own path as the platform names it (GetModuleFileNameA).
std::string ExecutablePath() {
  char buffer[4096];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  if (n > 0 && n < sizeof buffer) return std::string(buffer, n);
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Qt keeps references to argc and argv for the life of the application.
int qtArgc = 1;
char qtArgv0[] = "tarnvale";
char* qtArgv[] = {qtArgv0, nullptr};

// The window system started by Initialize; DoneApplication ends it.
std::unique_ptr<QApplication> ownedQt;

TApplication applicationObject;
TScreen screenObject;

}  // namespace

TApplication* Application = &applicationObject;
TScreen* Screen = &screenObject;

TApplication::TApplication()
    : TComponent(nullptr),
      Title(
          [this] { return titleSet_ ? title_ : DefaultApplicationTitle(ExecutablePath()); },
          [this](const std::string& v) {
            title_ = v;
            titleSet_ = true;
          }),
      ExeName([] { return ExecutablePath(); }) {}

TApplication::~TApplication() = default;

void TApplication::Initialize() {
  if (!QApplication::instance()) ownedQt = std::make_unique<QApplication>(qtArgc, qtArgv);
  QApplication::setQuitOnLastWindowClosed(false);
  // Qt's buttons and file dialog speak the program's language, as a Windows
  // in that language shows its system dialogs.
  (void)InstallQtTranslations(ExecutablePath());
  // The platform's GetSystemMetrics reports the screen the window is on.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    TarnSetScreenSize(screen->geometry().width(), screen->geometry().height());
  }
  InstallMessageDialogs();
}

void TApplication::Run() {
  if (terminated_ || !QApplication::instance()) return;
  if (mainForm_) mainForm_->Show();
  running_ = true;
  QApplication::exec();
  running_ = false;
}

void TApplication::Terminate() {
  terminated_ = true;
  if (running_) QApplication::exit(0);
}

void TApplication::ProcessMessages() {
  if (QApplication::instance()) QApplication::processEvents();
}

void TApplication::ShowExceptionMessage(std::string_view message) {
  std::string text(message);
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  ShowErrorDialog(text, Title.Get());
}

void TApplication::ShowException(const Exception* E) { ShowExceptionMessage(E ? E->Message() : ""); }

void TApplication::HandleException(TObject* Sender) {
  try {
    throw;
  } catch (const Exception& e) {
    ShowException(&e);
  } catch (const std::exception& e) {
    ShowExceptionMessage(e.what());
  } catch (...) {
    ShowExceptionMessage("");
  }
}

void TApplication::Done() {
  DestroyComponents();
  mainForm_ = nullptr;
  ownedQt.reset();
}

void DoneApplication() { Application->Done(); }

void TApplication::FormDestroyed(TForm* form) {
  if (mainForm_ == form) mainForm_ = nullptr;
}

namespace {
int dispatchDepth = 0;
}  // namespace

void VclDispatch(const std::function<void()>& handler) {
  ++dispatchDepth;
  try {
    handler();
  } catch (...) {
    Application->HandleException(nullptr);
  }
  --dispatchDepth;
}

bool InEventHandler() { return dispatchDepth > 0; }
