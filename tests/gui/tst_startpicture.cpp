#include "app/QOutlookMainPage.h"
#include "app/Startup.h"
#include "gui/support/XDisplay.h"
#include "support/WaitLimit.h"
#include "worker/Bundle.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// What the screen showed of the start picture's window while it was there.
struct Watched
{
    int captures = 0;
    int showingPicture = 0;
    QImage last;
    bool lastShowsPicture = false;
};

// Whether the screen shows the picture, up to the rounding of a colour.
bool showsPicture(const QImage &shown, const QImage &picture)
{
    if (shown.size() != picture.size())
        return false;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb a = shown.pixel(x, y);
            const QRgb b = picture.pixel(x, y);
            if (qAbs(qRed(a) - qRed(b)) > 2 || qAbs(qGreen(a) - qGreen(b)) > 2 || qAbs(qBlue(a) - qBlue(b)) > 2)
                return false;
        }
    }
    return true;
}

// Whether the program's own thread sleeps: the start-up pauses by sleeping,
// and it sleeps nowhere before it has shown the picture.
bool programThreadSleeps()
{
    QFile state(QStringLiteral("/proc/self/task/%1/syscall").arg(::getpid()));
    if (!state.open(QIODevice::ReadOnly))
        return false;
    const long call = state.readLine().split(' ').value(0).toLong();
    return call == SYS_clock_nanosleep || call == SYS_nanosleep;
}

} // namespace

// The start picture on a desktop: a window manager maps the window some
// while after the program shows it, and the program's thread is held for
// the pause. Here the window manager is held until the program has shown
// the picture and gone to sleep, so that it maps the window late whatever
// the speed of the run. What the screen shows of the window during the
// pause is read from the X server by a thread of the test's own.
class TstStartPicture : public QObject
{
    Q_OBJECT

public:
    explicit TstStartPicture(const XDisplay &display)
        : m_display(display)
    {
    }

private Q_SLOTS:
    void initTestCase();
    void pictureShowsDuringPause();

private:
    const XDisplay &m_display;
    QTemporaryDir m_dir;
};

void TstStartPicture::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    RootVersionPreferencesPath = m_dir.filePath(QStringLiteral("root-preferences.conf"));
    ResourcesPath = QStringLiteral(MAILVANE_SOURCE_DIR "/resources/bundle/Resources");
    LinkPlistPath = ResourcesPath + QStringLiteral("/MailvaneForMacLink.plist");
}

void TstStartPicture::pictureShowsDuringPause()
{
    const QImage picture = QImage(QStringLiteral(":/images/img_Main.png")).convertToFormat(QImage::Format_RGB32);
    QVERIFY(!picture.isNull());

    Watched watched;
    std::atomic<bool> pauseOver { false };
    std::atomic<bool> watching { false };
    std::thread watcher([&] {
        XConnection x(m_display.name());
        if (!x.isValid())
            return;
        const quint32 splashType = x.atom("_NET_WM_WINDOW_TYPE_SPLASH");
        watching = true;
        bool held = true;
        while (!pauseOver) {
            for (quint32 window : x.clientWindows()) {
                if (!x.atoms(window, "_NET_WM_WINDOW_TYPE").contains(splashType))
                    continue;
                if (held && programThreadSleeps()) {
                    m_display.holdWindowManager(false);
                    held = false;
                }
                const QImage shown = x.grab(window);
                if (shown.isNull())
                    continue;
                ++watched.captures;
                watched.lastShowsPicture = showsPicture(shown, picture);
                watched.showingPicture += watched.lastShowsPicture;
                watched.last = shown;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    QDeadlineTimer deadline(TestSupport::WaitLimitMs);
    while (!watching && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The constructor shows the picture, holds it for the pause, hides it
    // and shows the main window.
    std::unique_ptr<QOutlookMainPage> page;
    if (watching) {
        m_display.holdWindowManager(true);
        page = std::make_unique<QOutlookMainPage>();
    }
    pauseOver = true;
    watcher.join();
    m_display.holdWindowManager(false);

    QVERIFY2(watching, "no connection to the test's X server");
    QVERIFY2(watched.captures > 0, "the start picture's window was never on the screen");
    // Once drawn, the picture stays to the end of the pause.
    if (!watched.lastShowsPicture) {
        const QString saved = QStringLiteral(MAILVANE_BINARY_DIR "/window-grabs/start-picture-shown.png");
        QDir().mkpath(QFileInfo(saved).path());
        watched.last.save(saved);
        QFAIL(qPrintable(QStringLiteral("the screen showed the picture in %1 of %2 looks, not in the last, kept "
                                        "as %3")
                             .arg(watched.showingPicture)
                             .arg(watched.captures)
                             .arg(saved)));
    }
}

int main(int argc, char **argv)
{
    return runOnOwnDisplay(argc, argv, [&](const XDisplay &display) {
        TstStartPicture test(display);
        QTEST_SET_MAIN_SOURCE_PATH
        return QTest::qExec(&test, argc, argv);
    });
}

#include "tst_startpicture.moc"
