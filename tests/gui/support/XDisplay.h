#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QString>

#include <sys/types.h>

#include <functional>

class QDeadlineTimer;
struct xcb_connection_t;

// An X server of the test's own, for the tests that read back what a window
// shows on a real screen: an Xvfb on a display number it finds free itself,
// and on request the openbox window manager on it. Tests side by side each
// get their own; both programs end with the object, or with the test if it
// dies first.
class XDisplay
{
public:
    XDisplay() = default;
    ~XDisplay();
    XDisplay(const XDisplay &) = delete;
    XDisplay &operator=(const XDisplay &) = delete;

    // Starts the server and points this process at it (DISPLAY, and the xcb
    // platform for Qt); call it before the application object exists.
    // False with error() set when the server does not come up.
    bool start();
    // Starts openbox and waits until it manages the screen.
    bool startWindowManager();
    // Stops the window manager where it stands, or lets it go on: held, it
    // maps no window, as a busy desktop's window manager is late to.
    void holdWindowManager(bool held) const;

    // ":N"
    const QByteArray &name() const { return m_name; }
    const QString &error() const { return m_error; }

private:
    pid_t m_server = -1;
    pid_t m_manager = -1;
    QByteArray m_name;
    QString m_error;
};

// A connection of the test's own to the X server, apart from Qt's, so that
// it can look at the screen from any thread, even while the program's own
// thread is busy.
class XConnection
{
public:
    explicit XConnection(const QByteArray &display);
    ~XConnection();
    XConnection(const XConnection &) = delete;
    XConnection &operator=(const XConnection &) = delete;

    bool isValid() const;
    quint32 root() const { return m_root; }

    quint32 atom(const char *name) const;
    // The top-level windows of the programs on the screen, as they were
    // created (beneath the frames a window manager puts around them).
    QList<quint32> clientWindows() const;
    // The window's parent: a window manager's frame around it, or the root.
    quint32 parent(quint32 window) const;
    bool isViewable(quint32 window) const;
    // Where the window's top left corner lies in `ancestor`.
    QPoint offsetIn(quint32 window, quint32 ancestor) const;
    // The window's _NET_WM_NAME, else its WM_NAME, as the server holds it.
    QString title(quint32 window) const;
    // The atoms of a property of atom type, such as _NET_WM_WINDOW_TYPE.
    QList<quint32> atoms(quint32 window, const char *property) const;
    // What the server shows of the window, with its children; a null image
    // when the window is not viewable.
    QImage grab(quint32 window) const;
    // Maps a small window of its own and waits until a window manager puts
    // its frame around it; removes it again.
    bool framesNewWindow(const QDeadlineTimer &deadline) const;
    // Whether anyone owns the selection, such as WM_S0 of a window manager.
    bool selectionOwned(const char *selection) const;

private:
    QByteArray property(quint32 window, quint32 property, quint32 type) const;

    xcb_connection_t *m_connection = nullptr;
    quint32 m_root = 0;
};

// The whole of a test program that looks at a real screen: starts an X
// server of its own, the application object on it and openbox, then hands
// the display to `run`, whose result is the exit code.
int runOnOwnDisplay(int argc, char **argv, const std::function<int(const XDisplay &)> &run);
