#include "app/Startup.h"

#include "app/QLicenseAgreement.h"
#include "app/QOutlookMainPage.h"
#include "platform/RegularFileHead.h"
#include "worker/Bundle.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QTemporaryFile>
#include <QThread>
#include <QWindow>

#include <cstdio>

QString AgreementMarkerPath = QStringLiteral("/var/tmp/MailvaneAgreementFile");

void InstallFonts()
{
    // The forms place every text in a fixed box sized for Lucida Grande on
    // the Mac, where a point is a pixel; here a point is a third larger, so
    // the usual fallback faces overflow their boxes. A narrow face with
    // Arial Narrow's metrics fits them.
    const QString face = QStringLiteral("Lucida Grande");
    QFont::insertSubstitutions(face, { QStringLiteral("Liberation Sans Narrow"), QStringLiteral("Liberation Sans") });
    // Lucida Grande is also the Mac's application font, which the forms'
    // sized fonts and plain labels inherit; the desktop's size is kept.
    QFont font = QApplication::font();
    font.setFamily(face);
    QApplication::setFont(font);
}

void SetBundlePaths()
{
    // Without a Resources folder the path stays that of Contents.
    QDir dir(QCoreApplication::applicationDirPath());
    dir.cdUp();
    dir.cd(QStringLiteral("Resources"));
    const QString path = dir.absolutePath();
    LinkPlistPath = path + QStringLiteral("/MailvaneForMacLink.plist");
    ResourcesPath = path;
}

bool AgreementMarkerAccepted()
{
    // Every user shares the marker's folder, so whatever stands at its path
    // may have been planted there; anything but a regular file counts as
    // not accepted. "Agree" with CR LF is the longest first line that can
    // decide, so no more is read.
    constexpr qint64 decidingBytes = 7;
    QByteArray line;
    if (!Platform::readRegularFileHead(AgreementMarkerPath, decidingBytes, &line))
        return false;
    const int end = line.indexOf('\n');
    if (end >= 0)
        line.truncate(end);
    if (line.endsWith('\r'))
        line.chop(1);
    return line == "Agree";
}

bool WriteAgreementMarker()
{
    // The marker's folder is writable by everyone: a link planted at its path
    // must not redirect the write. A new file created exclusively beside it
    // and renamed over it replaces whatever stands there, link included.
    const QFileInfo marker(AgreementMarkerPath);
    QTemporaryFile file(marker.absolutePath() + QLatin1Char('/') + marker.fileName() + QStringLiteral(".XXXXXX"));
    if (!file.open())
        return false;
    if (file.write("Agree\r\n") != 7 || !file.flush())
        return false;
    // Other users of the machine read the same marker.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    file.close();
    if (std::rename(QFile::encodeName(file.fileName()).constData(),
                    QFile::encodeName(marker.absoluteFilePath()).constData())
        != 0)
        return false;
    file.setAutoRemove(false);
    return true;
}

void HoldOnScreen(QWidget *window, std::chrono::milliseconds pause)
{
    // Long enough for a busy desktop to map a window, short enough that a
    // window that never shows does not hold up the start.
    constexpr std::chrono::milliseconds ExposeBound(500);
    // Everything but the window system's events waits: input, timers and
    // sockets are left for the event loop.
    constexpr QEventLoop::ProcessEventsFlags drawingOnly =
        QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers | QEventLoop::X11ExcludeTimers;
    // How often the window system is asked while it maps the window.
    constexpr unsigned long PollMs = 5;

    const QDeadlineTimer end(pause);
    const QDeadlineTimer exposeEnd(std::min(ExposeBound, pause));
    const QWindow *handle = window->windowHandle();
    while (handle && !handle->isExposed() && !exposeEnd.hasExpired()) {
        QCoreApplication::processEvents(drawingOnly);
        if (!handle->isExposed())
            QThread::msleep(PollMs);
    }
    // Once more, so that what the expose drew reaches the window system.
    QCoreApplication::processEvents(drawingOnly);
    const qint64 rest = end.remainingTime();
    if (rest > 0)
        QThread::msleep(static_cast<unsigned long>(rest));
}

bool SettleAgreement()
{
    if (AgreementMarkerAccepted())
        return true;

    // The dialog stays, hidden, until the program ends.
    auto *agreement = new QLicenseAgreement;
    agreement->setModal(true);
    if (agreement->exec() != QDialog::Accepted)
        return false;
    if (!agreement->AgreeButton->isChecked())
        return false;
    // A marker that cannot be written only means the agreement shows again
    // at the next start.
    WriteAgreementMarker();
    return true;
}

int RunMailvane()
{
    InstallFonts();
    SetBundlePaths();
    if (!SettleAgreement())
        return 0;
    new QOutlookMainPage;
    return QApplication::exec();
}
