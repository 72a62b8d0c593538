// The Qt back-end's display check: whether the display that the
// environment names can be opened, before Qt is started (Qt aborts the
// process when it cannot open one).
#include "vcl/forms.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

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

} // namespace

// Why the display named in the environment cannot be opened, "" when it
// can (or when only the window system can tell: a remote X display, a
// platform named in QT_QPA_PLATFORM). Qt itself aborts the process there.
std::string VclDisplayProblem()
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

