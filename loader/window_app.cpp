// The window mode: the application object, the main form Form1 and its
// message loop. An exception that escapes them is shown by the
// application's standard exception display; then the program returns 0.
// Without a display that can be opened it says so and returns 1 before
// anything is done.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vcl/forms.h>
#include <vcl/sysutils.h>

#include "Unit1.h"
#include "startup.h"

namespace {

constexpr char kNoDisplayAdvice[] = "set DISPLAY, run it under xvfb-run, or set QT_QPA_PLATFORM=offscreen";

bool SocketAnswers(const std::string& path, bool abstract)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t skip = abstract ? 1 : 0;
    if (path.size() + skip >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path + skip, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + skip + path.size());
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

// Why the display named in the environment cannot be opened, "" when it
// can (or when only the window system can tell: a remote X display, a
// platform named in QT_QPA_PLATFORM). Qt itself aborts the process there.
std::string DisplayProblem()
{
    auto value = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v != nullptr ? v : "");
    };
    if (!value("QT_QPA_PLATFORM").empty())
        return "";
    const std::string x = value("DISPLAY");
    const std::string wayland = value("WAYLAND_DISPLAY");
    if (x.empty() && wayland.empty())
        return "no display";
    if (!wayland.empty()) {
        const std::string runtime = value("XDG_RUNTIME_DIR");
        const std::string path = wayland[0] == '/' ? wayland : runtime + "/" + wayland;
        if (SocketAnswers(path, false))
            return "";
        if (x.empty())
            return "WAYLAND_DISPLAY=" + wayland + " cannot be opened";
    }
    // [host]:number[.screen]; a local one is a socket of the X server.
    const std::size_t colon = x.rfind(':');
    const std::string host = colon == std::string::npos ? "" : x.substr(0, colon);
    if (colon == std::string::npos || (!host.empty() && host != "unix"))
        return "";
    const std::string number = x.substr(colon + 1, x.find('.', colon) - colon - 1);
    const std::string socket = "/tmp/.X11-unix/X" + number;
    if (SocketAnswers(socket, true) || SocketAnswers(socket, false))
        return "";
    return "DISPLAY=" + x + " cannot be opened";
}

} // namespace

int RunWindowMode()
{
    const std::string problem = DisplayProblem();
    if (!problem.empty()) {
        std::fprintf(stderr, "tarnvale: no display for the window (%s): %s\n", problem.c_str(), kNoDisplayAdvice);
        return 1;
    }
    try {
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->Run();
    } catch (const Exception& e) {
        Application->ShowException(&e);
    } catch (...) {
        const Exception e("");
        Application->ShowException(&e);
    }
    // The forms and the window system go while the front-end's globals
    // that the form observes still exist.
    DoneApplication();
    return 0;
}
