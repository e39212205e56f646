/*
 * Runs GUI tests on a private X server. XDisplay starts Xvfb, reads the display number the server
 * reports through a pipe, and points this process's environment at it. It can then start openbox
 * and wait until it frames windows. Both children are tied to the test by a parent-death signal,
 * and the destructor ends them. XConnection is a small xcb client for finding client windows and
 * reading their parents, offsets, titles, atom lists and pixels. runOnOwnDisplay sets these up in
 * order: server, QApplication, window manager, then the test body.
 */
#include "gui/support/XDisplay.h"

#include "support/WaitLimit.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Where a started program is told the display number it took.
constexpr int DisplayNumberFd = 3;

// Starts a program that ends with the test: should the test die before it
// can stop it, the program is sent signal `onDeath`. `reportFd`, when not
// -1, becomes the program's descriptor DisplayNumberFd.
pid_t spawn(const QList<QByteArray> &arguments, int reportFd, int onDeath)
{
    // Built before fork, so the child allocates nothing; the pointers borrow the byte arrays of
    // `arguments`.
    std::vector<char *> argv;
    for (const QByteArray &argument : arguments)
        argv.push_back(const_cast<char *>(argument.constData()));
    argv.push_back(nullptr);
    // Taken before fork so the child can tell whether its parent died before the death signal was
    // armed.
    const pid_t parent = ::getpid();
    // The parent gets the child's pid, or -1 when fork fails; start treats a negative m_server as
    // failure.
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Only calls that are safe between fork and exec from here on.
    ::prctl(PR_SET_PDEATHSIG, onDeath);
    // If the parent is already gone, prctl came too late and no signal would ever arrive, so the
    // child exits instead.
    if (::getppid() != parent)
        ::_exit(127);
    // The program's output goes to /dev/null rather than into the test's.
    const int quiet = ::open("/dev/null", O_RDWR);
    if (quiet >= 0) {
        ::dup2(quiet, STDIN_FILENO);
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
    }
    // The pipe was made O_CLOEXEC; dup2 gives descriptor 3 without that flag, so only this copy
    // survives exec.
    if (reportFd >= 0)
        ::dup2(reportFd, DisplayNumberFd);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

// Does nothing for pid <= 0, so it can be called again, or after a failed spawn.
void stop(pid_t &pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // Waits out EINTR so the child is reaped; setting -1 turns later calls into no-ops.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// xcb replies are allocated with malloc and released with free; Reply<T> owns one.
struct FreeDeleter
{
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

} // namespace

// The manager is a client of the server, so it is ended first.
XDisplay::~XDisplay()
{
    stop(m_manager);
    stop(m_server);
}

bool XDisplay::start()
{
    // Xvfb gets the write end and reports on it; this process reads the other end.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("no pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // The server writes the number it took once it takes connections. A
    // fixed size and resolution make the windows' fonts those of the
    // offscreen tests.
    m_server = spawn({ "Xvfb", "-displayfd", QByteArray::number(DisplayNumberFd), "-screen", "0", "1280x1024x24",
                       "-dpi", "96", "-nolisten", "tcp", "-noreset" },
                     report[1], SIGTERM);
    ::close(report[1]);
    QByteArray number;
    QDeadlineTimer deadline(TestSupport::WaitLimitMs);
    // Reads until the newline that ends the number, or until the shared wait limit runs out.
    while (!number.endsWith('\n') && !deadline.hasExpired()) {
        pollfd wait { report[0], POLLIN, 0 };
        // At least 1 ms: a zero timeout would return 0 at once and end the loop through the break
        // below.
        const int ready = ::poll(&wait, 1, int(qMax<qint64>(1, deadline.remainingTime())));
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero means the deadline passed; a negative value is an error other than EINTR.
        if (ready <= 0)
            break;
        char buffer[16];
        const ssize_t got = ::read(report[0], buffer, sizeof buffer);
        // End of file: the server closed its end, exited, or never ran, without writing a number.
        if (got <= 0)
            break;
        number.append(buffer, got);
    }
    ::close(report[0]);
    // Drops the newline; for example "99\n" becomes "99", and m_name becomes ":99".
    number = number.trimmed();
    // A negative m_server means fork failed. An empty number covers both a timeout and an exec
    // failure.
    if (m_server < 0 || number.isEmpty()) {
        m_error = QStringLiteral("Xvfb did not start (is the package xvfb installed?)");
        stop(m_server);
        return false;
    }
    // These must be set before QApplication is built, because Qt picks its platform and display
    // then.
    m_name = ':' + number;
    ::setenv("DISPLAY", m_name.constData(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // There is no desktop session behind the server; looking for its bus
    // would start a helper for the display.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    return true;
}

bool XDisplay::startWindowManager()
{
    // openbox reports nothing, so no descriptor is passed; readiness is found by polling the
    // display.
    m_manager = spawn({ "openbox", "--sm-disable" }, -1, SIGTERM);
    XConnection connection(m_name);
    QDeadlineTimer deadline(TestSupport::WaitLimitMs);
    // A window manager takes the screen's WM_S0 selection early in its
    // start; it is done starting once it frames a window that is mapped.
    bool owned = false;
    while (connection.isValid() && !deadline.hasExpired()) {
        // Once the selection is seen as owned, it is not asked for again.
        owned = owned || connection.selectionOwned("WM_S0");
        // A window mapped while it starts may go unframed: each try uses a
        // new one.
        if (owned && connection.framesNewWindow(QDeadlineTimer(qMin<qint64>(500, deadline.remainingTime()))))
            return true;
        int status = 0;
        // If openbox has already exited, it is reaped here, and -1 keeps stop from signalling a
        // pid that is no longer its own.
        if (::waitpid(m_manager, &status, WNOHANG) == m_manager) {
            m_manager = -1;
            break;
        }
        QThread::msleep(10);
    }
    // Reached after a timeout, a lost connection, or the manager's exit.
    m_error = QStringLiteral("openbox did not take the screen (is the package openbox installed?)");
    stop(m_manager);
    return false;
}

void XDisplay::holdWindowManager(bool held) const
{
    // SIGSTOP freezes the manager until a later call with false sends SIGCONT; this does nothing
    // when no manager runs.
    if (m_manager > 0)
        ::kill(m_manager, held ? SIGSTOP : SIGCONT);
}

XConnection::XConnection(const QByteArray &display)
{
    int screenNumber = 0;
    // xcb_connect fills screenNumber from the display name; for example, ":1" gives screen 0.
    m_connection = xcb_connect(display.constData(), &screenNumber);
    // An errored connection is still kept, since it must be disconnected; m_root is not set here,
    // and isValid checks it.
    if (xcb_connection_has_error(m_connection))
        return;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (screens.rem)
        m_root = screens.data->root;
}

XConnection::~XConnection()
{
    if (m_connection)
        xcb_disconnect(m_connection);
}

bool XConnection::isValid() const
{
    return m_connection && !xcb_connection_has_error(m_connection) && m_root;
}

quint32 XConnection::atom(const char *name) const
{
    // only_if_exists is 0, so the server creates an atom it does not know yet; 0 is returned only
    // when the request fails.
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name),
                              nullptr));
    return reply ? reply->atom : 0;
}

QByteArray XConnection::property(quint32 window, quint32 property, quint32 type) const
{
    // Asks for up to 1 << 16 units of 32 bits. A missing property gives a null array and a present
    // but empty one an empty array, which title tells apart.
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(m_connection, xcb_get_property(m_connection, 0, window, property, type, 0, 1 << 16),
                               nullptr));
    if (!reply || reply->type == XCB_NONE)
        return QByteArray();
    const char *value = static_cast<const char *>(xcb_get_property_value(reply.get()));
    return QByteArray(value, xcb_get_property_value_length(reply.get()));
}

QList<quint32> XConnection::clientWindows() const
{
    // Every window of a Qt program carries WM_CLASS; a window manager's
    // frames do not, and are looked into.
    const quint32 wmClass = atom("WM_CLASS");
    QList<quint32> found;
    QList<quint32> look { m_root };
    // Breadth-first search to depth 4. A window with WM_CLASS is collected and not searched
    // further; the children of other windows, such as frames, are searched in the next round.
    for (int depth = 0; depth < 4 && !look.isEmpty(); ++depth) {
        QList<quint32> next;
        for (quint32 window : look) {
            Reply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr));
            if (!tree)
                continue;
            const xcb_window_t *children = xcb_query_tree_children(tree.get());
            for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
                if (!property(children[i], wmClass, XCB_ATOM_STRING).isEmpty())
                    found.append(children[i]);
                else
                    next.append(children[i]);
            }
        }
        look = next;
    }
    return found;
}

quint32 XConnection::parent(quint32 window) const
{
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr));
    // Returns 0 when the query fails.
    return tree ? tree->parent : 0;
}

bool XConnection::isViewable(quint32 window) const
{
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

QPoint XConnection::offsetIn(quint32 window, quint32 ancestor) const
{
    Reply<xcb_translate_coordinates_reply_t> reply(
        xcb_translate_coordinates_reply(m_connection, xcb_translate_coordinates(m_connection, window, ancestor, 0, 0),
                                        nullptr));
    // Where the window's origin lies in the ancestor's coordinates, for example a client's offset
    // inside its frame; a failed query gives (0, 0).
    return reply ? QPoint(reply->dst_x, reply->dst_y) : QPoint();
}

QString XConnection::title(quint32 window) const
{
    const QByteArray name = property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
    if (!name.isNull())
        return QString::fromUtf8(name);
    // Used only when _NET_WM_NAME is absent; WM_NAME is read as Latin-1.
    return QString::fromLatin1(property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING));
}

QList<quint32> XConnection::atoms(quint32 window, const char *name) const
{
    const QByteArray value = property(window, atom(name), XCB_ATOM_ATOM);
    QList<quint32> list;
    // Each atom is 4 bytes in the order xcb delivers; a trailing partial value is ignored.
    for (qsizetype i = 0; i + 4 <= value.size(); i += 4) {
        quint32 atom;
        std::memcpy(&atom, value.constData() + i, 4);
        list.append(atom);
    }
    return list;
}

QImage XConnection::grab(quint32 window) const
{
    // Only windows in the viewable map state are grabbed; any failure gives a null image.
    if (!isViewable(window))
        return QImage();
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
    if (!geometry)
        return QImage();
    Reply<xcb_get_image_reply_t> image(
        xcb_get_image_reply(m_connection,
                            xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width,
                                          geometry->height, ~0u),
                            nullptr));
    if (!image)
        return QImage();
    // Depths 24 and 32 both come as 32 bits a pixel, blue first on this
    // machine; what the screen shows is the colour, whatever the alpha.
    const xcb_setup_t *setup = xcb_get_setup(m_connection);
    int bitsPerPixel = 0;
    // Looks up the bits per pixel that the server uses for the image's depth.
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
        if (formats.data->depth == image->depth)
            bitsPerPixel = formats.data->bits_per_pixel;
    }
    const int length = xcb_get_image_data_length(image.get());
    const int stride = geometry->width * 4;
    // The length check ensures the buffer holds height rows of width * 4 bytes, as the stride
    // assumes.
    if (bitsPerPixel != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST
        || length < stride * geometry->height)
        return QImage();
    // copy() is needed because the wrapped buffer belongs to the reply, which is freed when
    // `image` leaves scope.
    return QImage(xcb_get_image_data(image.get()), geometry->width, geometry->height, stride, QImage::Format_RGB32)
        .copy();
}

bool XConnection::framesNewWindow(const QDeadlineTimer &deadline) const
{
    const xcb_window_t window = xcb_generate_id(m_connection);
    // A 16 x 16 throwaway window directly under the root; a manager that frames it reparents it
    // away from the root.
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, m_root, 0, 0, 16, 16, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(m_connection, window);
    // Without the flush, the requests could still sit in the client's buffer while parent() is
    // polled.
    xcb_flush(m_connection);
    bool framed = false;
    while (!framed && !deadline.hasExpired()) {
        framed = parent(window) != m_root;
        if (!framed)
            QThread::msleep(10);
    }
    // Destroyed whether or not it was framed, so no probe window is left behind.
    xcb_destroy_window(m_connection, window);
    xcb_flush(m_connection);
    return framed;
}

bool XConnection::selectionOwned(const char *selection) const
{
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner(m_connection, atom(selection)), nullptr));
    // Owned means some client holds the selection, such as a window manager holding WM_S0.
    return reply && reply->owner != XCB_NONE;
}

// Returns 1 after printing the error when a step fails, and otherwise run's result.
int runOnOwnDisplay(int argc, char **argv, const std::function<int(const XDisplay &)> &run)
{
    XDisplay display;
    if (!display.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(display.error()));
        return 1;
    }
    // Built after start has set DISPLAY. It is destroyed before `display`, so Qt disconnects
    // before the server is stopped.
    QApplication app(argc, argv);
    if (!display.startWindowManager()) {
        std::fprintf(stderr, "%s\n", qPrintable(display.error()));
        return 1;
    }
    return run(display);
}
