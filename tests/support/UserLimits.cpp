/*
 * Scoped system settings for tests of resource failures, plus a rerun of the current test row as
 * the user nobody. AppendOnlyFolder, FileSizeLimit, ThreadLimit and SmallFileSystem each apply
 * their setting in the constructor, record whether that worked, and undo it in the destructor only
 * in that case. ThreadLimit also starts a probe thread to find out whether its limit holds.
 * rerunRowAsNobody starts this test binary again under setpriv for the current row, in a scratch
 * home owned by nobody.
 */
#include "support/UserLimits.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

namespace TestSupport {

bool canRunAsNobody()
{
    return !QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty();
}

bool rerunRowAsNobody(QByteArray *output)
{
    const passwd *nobody = ::getpwnam("nobody");
    const group *nogroup = ::getgrnam("nogroup");
    QTemporaryDir scratch;
    // When any of these is missing, the row is not rerun and output holds the reason instead.
    if (!nobody || !nogroup || !scratch.isValid()) {
        *output = "no user nobody, no group nogroup or no scratch folder";
        return false;
    }
    // The test's own home and the build folder belong to root; the copy
    // writes only below a folder that it owns.
    const auto giveToNobody = [&](const QString &path) {
        return ::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nogroup->gr_gid) == 0;
    };
    const QString config = scratch.filePath(QStringLiteral("config"));
    const QString runtime = scratch.filePath(QStringLiteral("runtime"));
    if (!QDir().mkpath(config) || !QDir().mkpath(runtime)
        || !QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
        || !giveToNobody(scratch.path()) || !giveToNobody(config) || !giveToNobody(runtime)) {
        *output = "the scratch folder cannot be given to nobody";
        return false;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : environment.keys()) {
        if (name.startsWith(QLatin1String("XDG_")))
            environment.remove(name);
    }
    environment.insert(QStringLiteral("HOME"), scratch.path());
    environment.insert(QStringLiteral("TMPDIR"), scratch.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);

    const QString function = QString::fromLatin1(QTest::currentTestFunction());
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory(scratch.path());
    // Stdout and stderr are merged, so output holds the child's whole log for the test to show.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("setpriv"),
                { QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                  QCoreApplication::applicationFilePath(), function + QLatin1Char(':') + tag });
    const bool ended = child.waitForFinished(-1);
    *output = child.readAll();
    // A nonzero exit, a crash or an unfinished wait ends the check before any PASS line is looked
    // at.
    if (!ended || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return false;
    // A copy that skipped the row also ends well; only its PASS line counts.
    const QByteArray passed = "::" + function.toLatin1() + '(' + tag.toLatin1() + ')';
    for (const QByteArray &line : output->split('\n')) {
        if (line.startsWith("PASS   : ") && line.endsWith(passed))
            return true;
    }
    return false;
}

namespace {

bool runChattr(const QString &flag, const QString &path, QString *error)
{
    QProcess chattr;
    chattr.start(QStringLiteral("chattr"), { flag, path });
    if (!chattr.waitForFinished(-1) || chattr.exitStatus() != QProcess::NormalExit || chattr.exitCode() != 0) {
        *error = QStringLiteral("chattr %1 failed: %2")
                     .arg(flag,
                          chattr.error() == QProcess::FailedToStart
                              ? QStringLiteral("it is not installed")
                              : QString::fromLocal8Bit(chattr.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}

} // namespace

AppendOnlyFolder::AppendOnlyFolder(const QString &path)
    : m_path(path)
{
    m_set = runChattr(QStringLiteral("+a"), m_path, &m_error);
}

AppendOnlyFolder::~AppendOnlyFolder()
{
    // The flag is cleared only when this object set it, and a failure to clear it is not reported.
    QString ignored;
    if (m_set)
        runChattr(QStringLiteral("-a"), m_path, &ignored);
}

FileSizeLimit::FileSizeLimit(rlim_t limit)
{
    if (::getrlimit(RLIMIT_FSIZE, &m_saved) != 0)
        return;
    rlimit limited = m_saved;
    limited.rlim_cur = limit;
    // Ignoring SIGXFSZ makes a write over the limit fail with EFBIG rather than end the test
    // process; the previous handler is kept to put back.
    m_handler = std::signal(SIGXFSZ, SIG_IGN);
    m_set = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    if (m_set)
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_handler);
}

ThreadLimit::ThreadLimit()
{
    // If the limit cannot be read, m_set stays false and the destructor changes nothing.
    if (::getrlimit(RLIMIT_NPROC, &m_saved) != 0) {
        m_error = QStringLiteral("no thread limit here");
        return;
    }
    rlimit one = m_saved;
    // RLIMIT_NPROC counts every process and thread of the real user, so a soft limit of one is
    // already reached and new threads are refused.
    one.rlim_cur = 1;
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) {
        m_error = QStringLiteral("the thread limit cannot be set");
        return;
    }
    // Set before the probe, so the destructor puts the saved limit back even when the probe shows
    // it does not hold.
    m_set = true;
    pthread_t probe {};
    // A thread that starts means the limit is not enforced for this user, as for root; the thread
    // is joined and m_holds stays false.
    if (::pthread_create(
            &probe, nullptr, [](void *) -> void * { return nullptr; }, nullptr)
        == 0) {
        ::pthread_join(probe, nullptr);
        m_error = QStringLiteral("the thread limit does not hold for this user");
        return;
    }
    // m_holds becomes true only here, after the probe thread was refused.
    m_holds = true;
}

ThreadLimit::~ThreadLimit()
{
    if (m_set)
        ::setrlimit(RLIMIT_NPROC, &m_saved);
}

SmallFileSystem::SmallFileSystem(const QString &path, qint64 size)
    : m_path(QFile::encodeName(path))
{
    if (!QDir().mkpath(path)) {
        m_error = QStringLiteral("%1 cannot be made").arg(path);
        return;
    }
    // tmpfs reads size as bytes: a size of 65536 gives the options size=65536,mode=0755.
    const QByteArray options = "size=" + QByteArray::number(size) + ",mode=0755";
    // Mounting needs the privilege to mount; setuid bits and device files on the new file system
    // have no effect.
    m_set = ::mount("tmpfs", m_path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0;
    if (!m_set)
        m_error = QStringLiteral("a tmpfs cannot be mounted on %1: %2").arg(path, qt_error_string(errno));
}

SmallFileSystem::~SmallFileSystem()
{
    // MNT_DETACH unmounts even while files on it are still open; the folder made by mkpath stays
    // in place.
    if (m_set)
        ::umount2(m_path.constData(), MNT_DETACH);
}

} // namespace TestSupport
