/*
 * Test helpers that find corpus files and tools, read and write whole files, read a mailbox back
 * through a Python script, reset the worker's global conversion state and rerun one test row as
 * the user nobody. The rerun starts this same test binary under setpriv, with its own home and
 * runtime folders, and counts only its PASS line. AppendOnlyFolder and FileSizeLimit apply a
 * system setting in the constructor and undo it in the destructor, and only when applying it
 * worked.
 */
#include "support/TestSupport.h"

#include "worker/ConversionState.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace TestSupport {

QString corpusPath(const QString &relative)
{
    const QString path = QStringLiteral(MAILVANE_CORPUS_DIR "/") + relative;
    return QFileInfo::exists(path) ? path : QString();
}

QString toolsDir()
{
    const QByteArray fromEnv = qgetenv("MAILVANE_TOOLS_DIR");
    if (!fromEnv.isEmpty())
        return QString::fromLocal8Bit(fromEnv);
    return QStringLiteral(MAILVANE_BINARY_DIR "/tools");
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened and an empty file both give an empty array.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size() && file.flush();
}

QStringList filesBelow(const QString &root)
{
    QStringList files;
    // Hidden and system files count too; paths are relative to root and sorted, so two trees can
    // be compared as lists.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

QJsonArray readMailBack(const QString &path, QString *error)
{
    // error must point to a string: it is set on each failure and cleared on success.
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) {
        *error = QStringLiteral("python3 is not installed");
        return QJsonArray();
    }
    QProcess reader;
    // The script gets the mailbox path and must print a JSON array on stdout; on failure its
    // stderr becomes the error text.
    reader.start(python, { QStringLiteral(MAILVANE_SOURCE_DIR "/tests/support/mail_readback.py"), path });
    // No time limit of its own: CTest's ends a reader that hangs.
    if (!reader.waitForFinished(-1) || reader.exitStatus() != QProcess::NormalExit || reader.exitCode() != 0) {
        *error = QStringLiteral("the reader failed: ") + QString::fromLocal8Bit(reader.readAllStandardError());
        return QJsonArray();
    }
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(reader.readAllStandardOutput(), &parse);
    // Valid JSON that is not an array, such as an object, is rejected like a parse error.
    if (parse.error != QJsonParseError::NoError || !document.isArray()) {
        *error = QStringLiteral("the reader's output is not a JSON list: ") + parse.errorString();
        return QJsonArray();
    }
    error->clear();
    return document.array();
}

void resetConversionState()
{
    // Clears the global paths, counter, run flags and collected lines and paths, so a test sees
    // nothing left from the conversion of the test before it.
    SourcePath.clear();
    DestinationPath.clear();
    IdentityCounter = 0;
    ConversionRunning = false;
    StopRequested = false;
    ConversionAborted = false;
    MessageLines.clear();
    EmlxPaths.clear();
    EmlxPartPaths.clear();
}

bool canRunAsNobody()
{
    // Only the presence of setpriv is checked; whether the process may switch users shows up in
    // rerunRowAsNobody.
    return !QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty();
}

bool rerunRowAsNobody(QByteArray *output)
{
    const passwd *nobody = ::getpwnam("nobody");
    const group *nogroup = ::getgrnam("nogroup");
    QTemporaryDir scratch;
    // The scratch folder is removed when scratch leaves scope, which is after the child has ended.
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
    // The runtime folder gets mode 0700, as the XDG base directory rules ask of XDG_RUNTIME_DIR;
    // all three folders then go to nobody:nogroup.
    if (!QDir().mkpath(config) || !QDir().mkpath(runtime)
        || !QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
        || !giveToNobody(scratch.path()) || !giveToNobody(config) || !giveToNobody(runtime)) {
        *output = "the scratch folder cannot be given to nobody";
        return false;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Every inherited XDG_ variable is dropped so that none still points into root's folders; only
    // the four set below reach the child.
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
    child.setProcessChannelMode(QProcess::MergedChannels);
    // QTest runs a single data row when given function:tag, so the child repeats only the current
    // row, with real and effective ids of nobody and no supplementary groups.
    child.start(QStringLiteral("setpriv"),
                { QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"),
                  QCoreApplication::applicationFilePath(), function + QLatin1Char(':') + tag });
    const bool ended = child.waitForFinished(-1);
    *output = child.readAll();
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
    // A chattr that cannot start is reported as not installed; otherwise the message is its
    // trimmed stderr.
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
    // On failure m_error keeps chattr's message and m_set stays false, so the destructor leaves
    // the folder alone.
    m_set = runChattr(QStringLiteral("+a"), m_path, &m_error);
}

AppendOnlyFolder::~AppendOnlyFolder()
{
    QString ignored;
    if (m_set)
        runChattr(QStringLiteral("-a"), m_path, &ignored);
}

FileSizeLimit::FileSizeLimit(rlim_t limit)
{
    if (::getrlimit(RLIMIT_FSIZE, &m_saved) != 0)
        return;
    rlimit limited = m_saved;
    // Only the soft limit is lowered and the hard one stays, so the destructor may raise the soft
    // limit back.
    limited.rlim_cur = limit;
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process;
    // the old handler is kept for the destructor.
    m_handler = std::signal(SIGXFSZ, SIG_IGN);
    m_set = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    if (m_set)
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_handler);
}

} // namespace TestSupport
