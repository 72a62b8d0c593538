// Saves a part of the X screen as PNG, for the README's screenshots of the
// real window: window_screen_grab OUT.png [X Y WIDTH HEIGHT]
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 6) {
        std::fprintf(stderr, "usage: window_screen_grab OUT.png [X Y WIDTH HEIGHT]\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "window_screen_grab: no screen\n");
        return 1;
    }
    QPixmap shot = argc == 6 ? screen->grabWindow(0, std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                                                  std::atoi(argv[5]))
                             : screen->grabWindow(0);
    // Written under a temporary name, renamed when whole.
    std::string out = argv[1];
    std::string tmp = out + ".tmp.png";
    if (shot.isNull() || !shot.save(QString::fromStdString(tmp), "PNG") || std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::fprintf(stderr, "window_screen_grab: cannot write %s\n", out.c_str());
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
