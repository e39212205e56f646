/*
 * Tests the update installer piece by piece: zip unpacking, bundle signatures and manifests, the
 * tree copy, permissions, the sign-bundle tool, the two-rename swap, refusals that must write
 * nothing, memory limits, installations that overlap, lock waits and clean-up of leftovers.
 * initTestCase makes one signing key that every case shares, and init gives each case a fresh
 * folder under m_root, so makeInstalled, makePackage and path all work inside that folder. The
 * same executable also plays two other roles: with MAILVANE_HELD_INSTALLATION set it only runs a
 * held installation and exits, and with MAILVANE_CHILD_PACKAGE set the named test row only
 * installs for its parent and reports. Cases that replace the installer's swap calls with
 * SetSwapCalls set them back to {} afterwards, so later cases use the real ones.
 */
#include "support/CreationWatch.h"
#include "support/TestFiles.h"
#include "support/UpdatePackage.h"
#include "support/WaitLimit.h"
#include "update/BundleInstaller.h"
#include "update/BundleSignature.h"
#include "update/ZipUnpacker.h"
#include "worker/FileOperations.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

using UpdatePackage::Entry;

namespace {

// Set in a copy of this test that installs one package for its parent and
// tells what that took: the package, the installed bundle, and how many
// bytes of address space more than it already holds the installation may
// take.
const QString ChildPackage = qEnvironmentVariable("MAILVANE_CHILD_PACKAGE");
// Path of the installed bundle to install over; like ChildPackage it is empty in the parent, where
// none of these variables is set.
const QString ChildInstalled = qEnvironmentVariable("MAILVANE_CHILD_INSTALLED");
// toLongLong gives 0 when the variable is missing or not a number; only the copy reads it, in
// installForParent.
const qint64 ChildAddressSpace = qEnvironmentVariable("MAILVANE_CHILD_ADDRESS_SPACE").toLongLong();

// What an installation in a copy of this test did.
struct ChildInstallation
{
    // True only when the copy finished within the wait, exited normally and returned 0, so a crash
    // or a failed check in the copy leaves it false.
    bool ended = false; // on its own, without a crash, and well
    // Set from the copy's line "child installed 1" or "child installed 0".
    bool installed = false;
    QString error;
    // Stays -1 when no "child growth" line came back, which the check growth >= 0 then rejects.
    qint64 growth = -1; // bytes by which its resident memory rose at its peak
    QByteArray output;
    // The installed bundle as it was, and nothing left in the download folder.
    bool leftAlone = false;
};

// A field of /proc/self/status in bytes, or -1.
qint64 statusBytes(const QByteArray &field)
{
    // The file of the calling process, so in the copy it measures the copy and not its parent.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line reads like "VmHWM:   5120 kB"; after the name and colon, trimmed gives "5120 kB", its
    // first word 5120, and 5120 * 1024 = 5242880 bytes.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong() * 1024;
    }
    // Also reached when the field is absent, so a caller cannot tell that apart from an unreadable
    // file.
    return -1;
}

// Set in the copy of this program that a case starts to install a package,
// held where it would swap the new bundle in: the package, the download
// folder, the installed bundle and the offered version, one a line.
const QString HeldInstallation = qEnvironmentVariable("MAILVANE_HELD_INSTALLATION");

// In that copy: installs, and says so, once a line comes on its standard
// input; it is killed, or its input closed, to end it without a swap.
[[noreturn]] void runHeldInstallation()
{
    // The four lines HeldCopy::start joins, in its order: package, download folder, installed
    // bundle, offered version; value gives an empty string for a missing one.
    const QStringList arguments = HeldInstallation.split(QLatin1Char('\n'));
    // Only the exchange call is replaced; the empty second member keeps the default rename. The
    // replacement tells the parent it has reached the swap, then blocks on its standard input.
    BundleInstaller::SetSwapCalls({ [](const QByteArray &first, const QByteArray &second, int *reason) {
                                       std::printf("held\n");
                                       std::fflush(stdout);
                                       char line[16];
                                       // fgets returns null once the input is closed, so the copy
                                       // ends with status 1 before swapping, leaving its work
                                       // folders behind.
                                       if (!std::fgets(line, sizeof line, stdin))
                                           ::_exit(1);
                                       // Once a line has come, the real exchange is made with the
                                       // same paths and reason pointer, so the installation goes
                                       // on as it would have.
                                       return Platform::exchangePaths(first, second, reason);
                                   },
                                    {} });
    QString version;
    QString error;
    // Runs on the main thread of the copy; the swap call above is reached only if the package
    // passes every check before the swap.
    const bool installed = BundleInstaller::InstallPackage(arguments.value(0), arguments.value(1), arguments.value(2),
                                                           arguments.value(3), &version, &error);
    // HeldCopy::release looks for exactly these two forms: "installed" or a line starting
    // "refused: ".
    std::printf("%s\n", installed ? "installed" : qPrintable(QStringLiteral("refused: ") + error));
    // ::_exit does not flush stdio buffers, so the flush is needed for the parent to see the line.
    std::fflush(stdout);
    ::_exit(0);
}

// A copy of this program installing a package, held at its swap.
class HeldCopy
{
public:
    // Kills a copy that is still running, held or not, so no case leaves behind a process waiting
    // at its swap.
    ~HeldCopy()
    {
        // Waiting after the kill reaps the process before QProcess is destroyed.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(TestSupport::WaitLimitMs);
        }
    }

    // True once the copy waits at its swap.
    bool start(const QString &package, const QString &downloads, const QString &installed, const QString &version)
    {
        // The whole environment is copied so the copy runs as this test does; the added variable
        // makes the copy's initTestCase take the held role instead of running tests.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("MAILVANE_HELD_INSTALLATION"),
                           QStringList { package, downloads, installed, version }.join(QLatin1Char('\n')));
        m_process.setProcessEnvironment(environment);
        // No arguments are needed: QTest runs initTestCase first, and runHeldInstallation exits
        // from it before any test function runs.
        m_process.start(QCoreApplication::applicationFilePath(), QStringList());
        // False when the copy ended before its swap, for instance by refusing the package, or when
        // the wait limit passed.
        return waitFor("held\n");
    }

    // Lets the swap go on; true once the copy has ended and said how.
    bool release()
    {
        // Any line lets the copy's fgets return; the text itself is not read.
        m_process.write("go\n");
        // waitFor fails on a refusal, since "installed" never comes, but the copy has then ended
        // with "refused: " in its output, which also counts as having said how.
        return waitFor("installed\n") || m_output.contains("refused: ");
    }

    // True when the copy ended within the wait limit after the kill.
    bool kill()
    {
        m_process.kill();
        return m_process.waitForFinished(TestSupport::WaitLimitMs);
    }

    const QByteArray &output() const { return m_output; }

private:
    // Collects the standard output into m_output until the line shows up or the copy stops;
    // qWaitFor processes events between tries, which lets QProcess read.
    bool waitFor(const QByteArray &line)
    {
        const bool ended = QTest::qWaitFor(
            [&] {
                m_output += m_process.readAllStandardOutput();
                return m_output.contains(line) || m_process.state() == QProcess::NotRunning;
            },
            TestSupport::WaitLimitMs);
        // Output written just before the copy ended may come after the last poll, so it is read
        // once more.
        m_output += m_process.readAllStandardOutput();
        // Requires the line too: a copy that ended without printing it is not taken as having
        // reached it.
        return ended && m_output.contains(line);
    }

    // Its destructor kills a copy still running when the case ends, whatever path the case took to
    // get there.
    QProcess m_process;
    // Everything the copy printed since start; never cleared, so "held" from start stays in it
    // during release.
    QByteArray m_output;
};

} // namespace

// The pieces of an installation on their own: unpacking, signatures, the
// copy and the signing tool.
class TstBundleInstaller : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once; in the held copy it is also the entry point that never returns.
    void initTestCase();
    // Gives each test a fresh case folder, so the fixed names path builds never meet an earlier
    // test's files.
    void init();

    void unpackKeepsModesAndLinks();
    void unpackRefuses_data();
    void unpackRefuses();
    void verifyNamesTheFault_data();
    void verifyNamesTheFault();
    void copyKeepsWhatTheBundleIs();
    void permissionsForAll();
    void signingTool();
    void signingRefuses_data();
    void signingRefuses();
    void signatureNamesIdentity();
    void swapFallback_data();
    void swapFallback();
    void installRefusesBeforeWriting_data();
    void installRefusesBeforeWriting();
    void hostileDirectoryRefused_data();
    void hostileDirectoryRefused();
    void failedAllocationRefusesPackage();
    void signingReplacesItsFiles_data();
    void signingReplacesItsFiles();
    void installationsInTurn_data();
    void installationsInTurn();
    void lockHeldElsewhereEndsTheWait();
    void userFoldersSurviveCleanUp_data();
    void userFoldersSurviveCleanUp();

private:
    // A name inside the current case's folder; init must have run first, since m_case is empty
    // before that.
    QString path(const QString &name) const { return m_case->filePath(name); }
    // The installed bundle "old" 1.0.0.0 at apps/Mailvane.app, signed; its
    // manifest as it is on disk goes to *manifest.
    bool makeInstalled(QString *installed, QByteArray *manifest);
    // Uses lstat, so a link reports its own mode; gives 0 when the path cannot be read, which
    // fails every mode and type check.
    static mode_t modeOf(const QString &path);
    // Contents/Up -> .. and Contents/L -> Up/../Mailvane.app/Contents/MacOS:
    // each stays inside on its own, the second leaves through the first.
    static void linkOutThroughAnother(const QString &bundle);
    // Installs the package that writePackage writes at the path it is given
    // over the bundle of makeInstalled, in a copy of this test that runs the
    // current row, on a thread of its own as the download dialog does, with
    // no more than addressSpace bytes of address space to spare.
    ChildInstallation installInChild(const std::function<bool(const QString &)> &writePackage, qint64 addressSpace);
    // The copy's side of it.
    static void installForParent();
    // A package of the signed bundle with that marker and version.
    bool makePackage(const QString &zipPath, const QByteArray &marker, const QByteArray &version);
    // Every name beside the installed bundle, sorted.
    static QStringList namesIn(const QString &folder);
    // Each file and link under path, with its contents or target.
    static QStringList treeOf(const QString &path);

    // Holds the signing key and every case folder; it is removed with everything under it when the
    // test object ends.
    QTemporaryDir m_root;
    // Replaced in init; the QTemporaryDir being replaced removes the previous case's folder as it
    // is destroyed.
    std::unique_ptr<QTemporaryDir> m_case;
    // Path of the key file, which holds the private seed in hex; UpdatePackage::sign and
    // signWithTool take it.
    QString m_key;
    // The public key of that seed; every BuildManifest and VerifyBundle in the cases is checked
    // against it.
    QByteArray m_publicKey;
};

void TstBundleInstaller::initTestCase()
{
    // In a copy started by HeldCopy the held role replaces the test run: runHeldInstallation never
    // returns.
    if (!HeldInstallation.isEmpty())
        runHeldInstallation();
    QVERIFY(m_root.isValid());
    m_key = m_root.filePath(QStringLiteral("release.key"));
    QVERIFY(UpdatePackage::newKey(m_key));
    // The key file is hex text, possibly ending in a newline, so it is trimmed before decoding to
    // the raw seed.
    const QByteArray seed = QByteArray::fromHex(TestSupport::readFile(m_key).trimmed());
    m_publicKey = BundleSignature::PublicKeyOfSeed(seed);
    // A wrong size here would make every later signature check fail for a reason unrelated to the
    // case.
    QCOMPARE(m_publicKey.size(), BundleSignature::PublicKeySize);
}

void TstBundleInstaller::init()
{
    // QTemporaryDir replaces the trailing XXXXXX with random characters, so each case gets a
    // distinct folder under m_root.
    m_case = std::make_unique<QTemporaryDir>(m_root.filePath(QStringLiteral("case-XXXXXX")));
    QVERIFY(m_case->isValid());
}

bool TstBundleInstaller::makeInstalled(QString *installed, QByteArray *manifest)
{
    *installed = path(QStringLiteral("apps/Mailvane.app"));
    QString error;
    if (!UpdatePackage::makeBundle(*installed, "old", "1.0.0.0") || !UpdatePackage::sign(m_key, *installed))
        return false;
    *manifest = BundleSignature::BuildManifest(*installed, m_publicKey, &error);
    return !manifest->isEmpty();
}

ChildInstallation TstBundleInstaller::installInChild(const std::function<bool(const QString &)> &writePackage,
                                                     qint64 addressSpace)
{
    ChildInstallation result;
    QString installed;
    QByteArray before;
    const QString downloads = path(QStringLiteral("downloads"));
    const QString package = downloads + QStringLiteral("/Mailvane.zip");
    // Any step failing returns with ended still false, so the calling case fails on its first
    // check and shows this text.
    if (!makeInstalled(&installed, &before) || !QDir().mkpath(downloads) || !writePackage(package)) {
        result.output = "the package or the installed bundle could not be made";
        return result;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MAILVANE_CHILD_PACKAGE"), package);
    environment.insert(QStringLiteral("MAILVANE_CHILD_INSTALLED"), installed);
    // Bytes in decimal; the copy reads it back with toLongLong into ChildAddressSpace.
    environment.insert(QStringLiteral("MAILVANE_CHILD_ADDRESS_SPACE"), QString::number(addressSpace));
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps address space of its own, so the copy is given
    // a largest allocation instead.
    environment.insert(
        QStringLiteral("ASAN_OPTIONS"),
        environment.value(QStringLiteral("ASAN_OPTIONS"))
            + QStringLiteral(":allocator_may_return_null=1:max_allocation_size_mb=%1").arg(addressSpace >> 20));
#endif
    QProcess child;
    child.setProcessEnvironment(environment);
    // The argument "function:tag" makes QTest in the copy run only the current row, which finds
    // ChildPackage set and calls installForParent.
    child.start(QCoreApplication::applicationFilePath(),
                { QString::fromLatin1(QTest::currentTestFunction()) + QLatin1Char(':')
                  + QString::fromLatin1(QTest::currentDataTag()) });
    // Waits without limit; the memory limit in the copy is what keeps it from running away.
    result.ended = child.waitForFinished(-1) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    // Both streams are kept so a failed QVERIFY in the copy shows in the parent's message.
    result.output = child.readAllStandardOutput() + child.readAllStandardError();
    // Prefixes are fixed: "child growth " is 13 characters and "child error " 12, matching the mid
    // offsets.
    for (const QByteArray &line : result.output.split('\n')) {
        // Only a line ending in " 1" counts as installed.
        if (line.startsWith("child installed "))
            result.installed = line.endsWith(" 1");
        else if (line.startsWith("child growth "))
            result.growth = line.mid(13).toLongLong();
        else if (line.startsWith("child error "))
            result.error = QString::fromUtf8(line.mid(12));
    }
    QString error;
    // Needs the installed bundle's manifest unchanged and the download folder empty, hidden
    // entries included, so the package must be gone too even though it was refused.
    result.leftAlone = BundleSignature::BuildManifest(installed, m_publicKey, &error) == before
        && QDir(downloads).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    return result;
}

void TstBundleInstaller::installForParent()
{
    // The peak is measured from here on.
    QFile peak(QStringLiteral("/proc/self/clear_refs"));
    // Writing "5" to clear_refs resets the peak resident size, VmHWM, to the current one, so the
    // peak read later belongs to the installation alone.
    QVERIFY(peak.open(QIODevice::WriteOnly) && peak.write("5") == 1);
    peak.close();
    // Resident size right after the reset; growth is the peak minus this.
    const qint64 before = statusBytes("VmRSS");
    rlimit saved {};
    // Kept to restore the limit after the installation, before printing.
    QCOMPARE(::getrlimit(RLIMIT_AS, &saved), 0);
#ifndef __SANITIZE_ADDRESS__
    // The soft limit is the address space already taken plus the allowance, for example 500 MB
    // held plus 1 << 30 gives about 1.5 GB; the hard limit stays so the soft one can be raised
    // again.
    const rlimit limited { rlim_t(statusBytes("VmSize") + ChildAddressSpace), saved.rlim_max };
    QCOMPARE(::setrlimit(RLIMIT_AS, &limited), 0);
#endif
    bool installed = false;
    QString version;
    QString error;
    // A thread of its own, as the download dialog uses; its stack also counts against the limit.
    std::unique_ptr<QThread> installer(QThread::create([&] {
        installed = BundleInstaller::InstallPackage(ChildPackage, QFileInfo(ChildPackage).absolutePath(),
                                                    ChildInstalled, QStringLiteral("1.0.0.1"), &version, &error);
    }));
    installer->start();
    installer->wait();
    // Restored before printf, so printing cannot fail for want of address space.
    QCOMPARE(::setrlimit(RLIMIT_AS, &saved), 0);
    // Three lines that installInChild parses by their prefixes; the error comes last, as UTF-8.
    std::printf("child installed %d\nchild growth %lld\nchild error %s\n", installed ? 1 : 0,
                statusBytes("VmHWM") - before, error.toUtf8().constData());
    std::fflush(stdout);
}

void TstBundleInstaller::linkOutThroughAnother(const QString &bundle)
{
    // Contents/Up is "..", which is the bundle's root, so on its own it stays inside.
    QVERIFY(QFile::link(QStringLiteral(".."), bundle + QStringLiteral("/Contents/Up")));
    // Through Up this resolves to the bundle root, then ".." to the folder holding the bundle,
    // then back into a Mailvane.app there, which need not be this bundle.
    QVERIFY(QFile::link(QStringLiteral("Up/../Mailvane.app/Contents/MacOS"), bundle + QStringLiteral("/Contents/L")));
}

bool TstBundleInstaller::makePackage(const QString &zipPath, const QByteArray &marker, const QByteArray &version)
{
    // Each marker gets its own release folder, so two packages made in one case do not share one
    // bundle.
    const QString release =
        path(QStringLiteral("release-") + QString::fromLatin1(marker) + QStringLiteral("/Mailvane.app"));
    // Fails at the first step that fails; the zip's folder is made before the zip is written.
    return UpdatePackage::makeBundle(release, marker, version) && UpdatePackage::sign(m_key, release)
        && QDir().mkpath(QFileInfo(zipPath).path())
        && UpdatePackage::writeZip(zipPath, UpdatePackage::entriesOf(release, "Mailvane.app"));
}

QStringList TstBundleInstaller::namesIn(const QString &folder)
{
    // System also lists entries such as broken links; sorting makes lists comparable with
    // QCOMPARE.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    names.sort();
    return names;
}

QStringList TstBundleInstaller::treeOf(const QString &path)
{
    QStringList tree;
    // Every entry at any depth, hidden ones included.
    QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        // Names relative to path, so a tree taken twice of the same folder compares equal; each
        // starts with "/".
        const QString name = entry.filePath().mid(path.size());
        // Tested before isDir, since isDir follows links and a link to a folder would otherwise
        // show as a folder.
        if (entry.isSymLink())
            tree << name + QStringLiteral(" -> ") + entry.symLinkTarget();
        else if (entry.isDir())
            tree << name + QLatin1Char('/');
        else
            tree << name + QStringLiteral(": ") + QString::fromUtf8(TestSupport::readFile(entry.filePath()));
    }
    // The iterator's order is not fixed, so the list is sorted before any comparison.
    tree.sort();
    return tree;
}

mode_t TstBundleInstaller::modeOf(const QString &path)
{
    struct stat st;
    // Any failure, a missing path included, gives 0.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode;
}

void TstBundleInstaller::unpackKeepsModesAndLinks()
{
    // The last name has a leading "./" and a doubled slash; the test expects it at
    // Contents/Resources/a b.txt, with the space kept.
    const QList<Entry> entries {
        { "Mailvane.app/", {}, Entry::Folder, 0755 },
        { "Mailvane.app/Contents/MacOS/Mailvane", "#!/bin/sh\n", Entry::File, 0755 },
        { "Mailvane.app/Contents/Info.plist", "<plist/>", Entry::File, 0644 },
        { "Mailvane.app/Contents/Current", "MacOS", Entry::Link, 0777 },
        { "./Mailvane.app//Contents/Resources/a b.txt", "spaced", Entry::File, 0600 },
    };
    // writeZip stores each entry with the mode given in its fourth member.
    QVERIFY(UpdatePackage::writeZip(path(QStringLiteral("p.zip")), entries));
    QVERIFY(QDir().mkdir(path(QStringLiteral("out"))));
    QString error;
    QVERIFY2(ZipUnpacker::Unpack(path(QStringLiteral("p.zip")), path(QStringLiteral("out")), &error),
             qPrintable(error));

    const QString app = path(QStringLiteral("out/Mailvane.app"));
    // The mask keeps the permission bits, setuid, setgid and sticky, and drops the file type bits.
    QCOMPARE(modeOf(app + QStringLiteral("/Contents/MacOS/Mailvane")) & 07777, mode_t(0755));
    QCOMPARE(modeOf(app + QStringLiteral("/Contents/Info.plist")) & 07777, mode_t(0644));
    QVERIFY(S_ISLNK(modeOf(app + QStringLiteral("/Contents/Current"))));
    // symLinkTarget gives the resolved absolute path, so the stored relative target "MacOS" shows
    // as the folder inside the unpacked bundle.
    QCOMPARE(QFileInfo(app + QStringLiteral("/Contents/Current")).symLinkTarget(),
             app + QStringLiteral("/Contents/MacOS"));
    QCOMPARE(TestSupport::readFile(app + QStringLiteral("/Contents/Resources/a b.txt")), QByteArray("spaced"));
}

void TstBundleInstaller::unpackRefuses_data()
{
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<QString>("reason");
    // Written over the sizes the zip declares; the rows' comments show it applies to each entry,
    // so three entries at 0x30000000 (768 MB) claim 2304 MB.
    QTest::addColumn<qint64>("declaredSize"); // -1: as written

    const Entry folder { "Mailvane.app/Contents/", {}, Entry::Folder, 0755 };
    // Contents/../../x leaves the bundle folder through its parents.
    QTest::newRow("dotdot-in-the-middle")
        << QList<Entry> { folder, { "Mailvane.app/Contents/../../x", "x", Entry::File, 0644 } } << "outside the folder"
        << qint64(-1);
    QTest::newRow("absolute") << QList<Entry> { { "/x", "x", Entry::File, 0644 } } << "outside the folder"
                              << qint64(-1);
    QTest::newRow("absolute-link-target")
        << QList<Entry> { folder, { "Mailvane.app/Contents/L", "/etc", Entry::Link, 0777 } } << "points outside"
        << qint64(-1);
    // The link resolves inside the unpacking folder but to another top folder than the bundle.
    QTest::newRow("link-to-another-top-folder") << QList<Entry> {
        folder, { "Other/", {}, Entry::Folder, 0755 }, { "Mailvane.app/Contents/L", "../../Other", Entry::Link, 0777 }
    } << "points outside" << qint64(-1);
    // Each link alone stays inside; followed one after the other they leave it.
    QTest::newRow("chain-of-links-leaves")
        << QList<Entry> { { "Mailvane.app/a/b/", {}, Entry::Folder, 0755 },
                          { "Mailvane.app/a/up", "..", Entry::Link, 0777 },
                          { "Mailvane.app/a/b/far", "../up/../..", Entry::Link, 0777 } }
        << "points outside" << qint64(-1);
    QTest::newRow("dangling-link") << QList<Entry> { folder,
                                                     { "Mailvane.app/Contents/L", "nothing", Entry::Link, 0777 } }
                                   << "to nothing" << qint64(-1);
    QTest::newRow("top-level-link") << QList<Entry> { { "Mailvane.app", "/", Entry::Link, 0777 } } << "points outside"
                                    << qint64(-1);
    // The third entry is written through the link L, which is Contents itself, so the unpacker
    // sees Contents/x a second time.
    QTest::newRow("written-through-a-link") << QList<Entry> { folder,
                                                              { "Mailvane.app/Contents/L", ".", Entry::Link, 0777 },
                                                              { "Mailvane.app/Contents/L/x", "x", Entry::File, 0644 } }
                                            << "twice" << qint64(-1);
    // "./x" names the same file as "x", so the two entries collide.
    QTest::newRow("same-name-twice") << QList<Entry> { { "Mailvane.app/x", "1", Entry::File, 0644 },
                                                       { "Mailvane.app/./x", "2", Entry::File, 0644 } }
                                     << "twice" << qint64(-1);

    // 65536 bytes of data; declaring 10 claims less than the entry holds, and 65537 more.
    const QList<Entry> big { { "Mailvane.app/big", QByteArray(65536, 'A'), Entry::File, 0644 } };
    QTest::newRow("more-data-than-declared") << big << "does not hold the size it declares" << qint64(10);
    QTest::newRow("less-data-than-declared") << big << "does not hold the size it declares" << qint64(65537);
    QList<Entry> many;
    // 4096 entries of 64 bytes; with each declaring 0xFFFFFFF0 bytes, about 4 GB, the sum is about
    // 17.6 TB.
    for (int i = 0; i < 4096; ++i)
        many.append({ "Mailvane.app/f" + QByteArray::number(i), QByteArray(64, 'A'), Entry::File, 0644 });
    // Some 17 TB claimed: more than any test machine has free.
    QTest::newRow("sizes-beyond-free-space") << many << "are free in" << qint64(0xFFFFFFF0u);
    // Three small entries that claim 768 MB each, true or not.
    const QList<Entry> three { { "Mailvane.app/a", "a", Entry::File, 0644 },
                               { "Mailvane.app/b", "b", Entry::File, 0644 },
                               { "Mailvane.app/c", "c", Entry::File, 0644 } };
    // 3 × 768 MB = 2304 MB, well past the 1024 MB cap.
    QTest::newRow("sizes-beyond-the-cap") << three << "more than the 1024 MB an update may take" << qint64(0x30000000);
    // Two bytes past the cap: not told as the cap itself.
    QTest::newRow("sizes-just-past-the-cap") << QList<Entry> { three.at(0), three.at(1) }
                                             << "would unpack to 1025 MB, more than the 1024 MB" << qint64(0x20000001);

    // Folders and empty files declare nothing, but each takes a block.
    struct statvfs space;
    // The block size of the file system that holds the case folders sets how many entries make up
    // 1 GB.
    QCOMPARE(::statvfs(QFile::encodeName(m_root.path()).constData(), &space), 0);
    QList<Entry> empty;
    // One entry per block of 1 GB plus one: with 4096-byte blocks that is 262145 entries, past
    // 100000, so the directory row's reason is chosen; with 64 KB blocks it is 16385, under it, so
    // the size cap's.
    for (quint64 i = 0; i <= (quint64(1) << 30) / space.f_frsize; ++i) {
        // Odd numbers make folders, even ones empty files, so both kinds are counted.
        if (i % 2)
            empty.append({ "Mailvane.app/d" + QByteArray::number(i) + '/', {}, Entry::Folder, 0755 });
        else
            empty.append({ "Mailvane.app/f" + QByteArray::number(i), {}, Entry::File, 0644 });
    }
    // Past 100,000 entries, their directory is refused before their sizes count.
    QTest::newRow("empty-entries-beyond-the-cap")
        << empty
        << (empty.size() > 100000 ? QStringLiteral("is refused: the directory of its entries")
                                  : QStringLiteral("more than the 1024 MB an update may take"))
        << qint64(-1);
    // Wherever the bundle lies, this link leads out of it before it comes back.
    QTest::newRow("link-out-and-back-in")
        << QList<Entry> { folder, { "Mailvane.app/Contents/Back", "../../Mailvane.app/Contents", Entry::Link, 0777 } }
        << "points outside" << qint64(-1);
    // Each target on its own stays inside; through the first, the second
    // leads out of the bundle and back into whatever bundle of that name
    // stands beside it.
    QTest::newRow("link-out-through-another")
        << QList<Entry> { folder,
                          { "Mailvane.app/Contents/MacOS/", {}, Entry::Folder, 0755 },
                          { "Mailvane.app/Contents/Up", "..", Entry::Link, 0777 },
                          { "Mailvane.app/Contents/L", "Up/../Mailvane.app/Contents/MacOS", Entry::Link, 0777 } }
        << "points outside" << qint64(-1);
}

void TstBundleInstaller::unpackRefuses()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(QString, reason);
    QFETCH(qint64, declaredSize);

    // libzip takes minutes to write a great many entries in the sanitizer build.
    if (entries.size() > 10000)
        QVERIFY(UpdatePackage::writeStoredZip(path(QStringLiteral("p.zip")), entries));
    else
        QVERIFY(UpdatePackage::writeZip(path(QStringLiteral("p.zip")), entries));
    // -1 leaves the sizes the writer recorded.
    if (declaredSize >= 0)
        QVERIFY(UpdatePackage::declareSize(path(QStringLiteral("p.zip")), quint32(declaredSize)));
    QVERIFY(QDir().mkdir(path(QStringLiteral("out"))));
    QString error;
    // Unpack has to fail and name the reason the row expects.
    QVERIFY(!ZipUnpacker::Unpack(path(QStringLiteral("p.zip")), path(QStringLiteral("out")), &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    // Neither the case folder nor the root above it may gain the file x that escaping rows try to
    // write.
    QVERIFY(!QFile::exists(path(QStringLiteral("x"))));
    QVERIFY(!QFile::exists(m_root.filePath(QStringLiteral("x"))));
}

void TstBundleInstaller::verifyNamesTheFault_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    // The reason is matched as a part of the error, so the bundle's path in front of it does not
    // matter.
    QTest::newRow("file-missing") << "missing"
                                  << "lacks Contents/Info.plist, which its signature lists.";
    QTest::newRow("link-retargeted") << "retarget"
                                     << "changed after it was signed: Contents/Current differs.";
    QTest::newRow("file-became-link") << "file-to-link"
                                      << "changed after it was signed: Contents/Info.plist differs.";
    QTest::newRow("extra-empty-folder") << "folder"
                                        << "holds Contents/Plugins, which its signature does not list.";
    QTest::newRow("extra-file-in-signature-folder")
        << "signature-folder"
        << "holds Contents/_CodeSignature/Extra, which its signature does not list.";
    QTest::newRow("signature-flipped") << "flip"
                                       << "is not valid.";
    QTest::newRow("manifest-edited-to-match") << "edit-manifest"
                                              << "is not valid.";
    QTest::newRow("special-file") << "fifo"
                                  << "neither a file, a folder nor a link.";
    QTest::newRow("version-raised-after-signing") << "version"
                                                  << "changed after it was signed: Contents/Info.plist differs.";
}

void TstBundleInstaller::verifyNamesTheFault()
{
    // fault picks what is changed after signing; reason is the end of the error VerifyBundle must
    // give.
    QFETCH(QString, fault);
    QFETCH(QString, reason);

    const QString app = path(QStringLiteral("Mailvane.app"));
    QVERIFY(UpdatePackage::makeBundle(app, "new"));
    QVERIFY(UpdatePackage::sign(m_key, app));
    QString error;
    // The untouched bundle must verify first, so the later failure comes from the fault alone.
    QVERIFY2(BundleSignature::VerifyBundle(app, m_publicKey, &error), qPrintable(error));

    const QString manifest = app + QStringLiteral("/Contents/_CodeSignature/Manifest");
    if (fault == QLatin1String("missing")) {
        QVERIFY(QFile::remove(app + QStringLiteral("/Contents/Info.plist")));
    } else if (fault == QLatin1String("retarget")) {
        QVERIFY(QFile::remove(app + QStringLiteral("/Contents/Current")));
        QVERIFY(QFile::link(QStringLiteral("Resources"), app + QStringLiteral("/Contents/Current")));
    } else if (fault == QLatin1String("file-to-link")) {
        QVERIFY(QFile::remove(app + QStringLiteral("/Contents/Info.plist")));
        // A link at the name of a signed file differs even though the file it leads to exists.
        QVERIFY(QFile::link(QStringLiteral("/etc/passwd"), app + QStringLiteral("/Contents/Info.plist")));
    } else if (fault == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(app + QStringLiteral("/Contents/Plugins")));
    } else if (fault == QLatin1String("signature-folder")) {
        QVERIFY(TestSupport::writeFile(app + QStringLiteral("/Contents/_CodeSignature/Extra"), "x"));
    } else if (fault == QLatin1String("flip")) {
        QByteArray signature = TestSupport::readFile(app + QStringLiteral("/Contents/_CodeSignature/Signature"));
        // Flips the lowest bit of one byte of the signature, leaving its size unchanged.
        signature[10] = char(signature.at(10) ^ 1);
        QVERIFY(TestSupport::writeFile(app + QStringLiteral("/Contents/_CodeSignature/Signature"), signature));
    } else if (fault == QLatin1String("edit-manifest")) {
        // The content changes and the manifest is rebuilt to match it, so the files agree with the
        // manifest but the signature, made over the old manifest, no longer does.
        QVERIFY(TestSupport::writeFile(app + QStringLiteral("/Contents/Resources/marker.txt"), "evil"));
        QVERIFY(TestSupport::writeFile(manifest, BundleSignature::BuildManifest(app, m_publicKey, &error)));
    } else if (fault == QLatin1String("fifo")) {
        // A named pipe is neither file, folder nor link, which verification refuses on its own
        // ground.
        QCOMPARE(::mkfifo(QFile::encodeName(app + QStringLiteral("/Contents/pipe")).constData(), 0644), 0);
    } else if (fault == QLatin1String("version")) {
        const QString plist = app + QStringLiteral("/Contents/Info.plist");
        // Raising the version changes Info.plist, so the change is reported as a differing file.
        QVERIFY(TestSupport::writeFile(plist, TestSupport::readFile(plist).replace("1.0.0.0", "9.0.0.0")));
    }
    // error from the earlier calls is overwritten here by the failing verification.
    QVERIFY(!BundleSignature::VerifyBundle(app, m_publicKey, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
}

void TstBundleInstaller::copyKeepsWhatTheBundleIs()
{
    const QString from = path(QStringLiteral("from.app"));
    QVERIFY(UpdatePackage::makeBundle(from, "copied"));
    QVERIFY(QDir().mkpath(from + QStringLiteral("/Contents/Empty")));
    // A link leading out of the bundle to nothing; the copy must keep it as a link and not try to
    // follow it.
    QVERIFY(QFile::link(QStringLiteral("../../outside"), from + QStringLiteral("/Contents/Dangling")));
    const QString executable = from + QStringLiteral("/Contents/MacOS/Mailvane");
    // 0750 is not the mode the bundle was made with, so the copy must carry the mode itself.
    QCOMPARE(::chmod(QFile::encodeName(executable).constData(), 0750), 0);
    const QByteArray finderInfo(32, 'F');
    // Some file systems keep no user attributes; the result is remembered so only the attribute
    // check is skipped.
    const bool attributes = ::setxattr(QFile::encodeName(executable).constData(), "user.com.apple.FinderInfo",
                                       finderInfo.constData(), size_t(finderInfo.size()), 0)
        == 0;
    // Taken before the copy, which must give the copied file the same modification time.
    const QDateTime mtime = QFileInfo(executable).lastModified();

    const QString to = path(QStringLiteral("to.app"));
    QString error;
    QVERIFY2(BundleInstaller::CopyTree(from, to, &error), qPrintable(error));

    // Equal manifests mean the same names, kinds, contents and link targets on both sides.
    QCOMPARE(BundleSignature::BuildManifest(to, m_publicKey, &error),
             BundleSignature::BuildManifest(from, m_publicKey, &error));
    QCOMPARE(modeOf(to + QStringLiteral("/Contents/MacOS/Mailvane")) & 07777, mode_t(0750));
    QVERIFY(S_ISLNK(modeOf(to + QStringLiteral("/Contents/Dangling"))));
    QVERIFY(QFileInfo(to + QStringLiteral("/Contents/Empty")).isDir());
    QCOMPARE(QFileInfo(to + QStringLiteral("/Contents/MacOS/Mailvane")).lastModified(), mtime);
    // The skip comes after the other checks, so those still count where attributes are not kept.
    if (!attributes)
        QSKIP("this file system keeps no user extended attributes");
    QByteArray copied(64, '\0');
    const ssize_t size = ::getxattr(QFile::encodeName(to + QStringLiteral("/Contents/MacOS/Mailvane")).constData(),
                                    "user.com.apple.FinderInfo", copied.data(), size_t(copied.size()));
    // A failed getxattr returns -1, which gives an empty array and so a failed comparison.
    QCOMPARE(copied.left(size < 0 ? 0 : size), finderInfo);

    // A copy never goes over something already there.
    QVERIFY(!BundleInstaller::CopyTree(from, to, &error));
    QVERIFY2(error.startsWith(QStringLiteral("Could not create ")), qPrintable(error));
}

void TstBundleInstaller::permissionsForAll()
{
    const QString app = path(QStringLiteral("Mailvane.app"));
    QVERIFY(UpdatePackage::makeBundle(app, "x"));
    const QString resource = app + QStringLiteral("/Contents/Resources/marker.txt");
    // 04666 sets setuid and write for everyone; SetPermissions must bring it to 0755 like
    // everything else.
    QCOMPARE(::chmod(QFile::encodeName(resource).constData(), 04666), 0);
    // 0700 shuts others out of the folder, which SetPermissions must open to 0755.
    QCOMPARE(::chmod(QFile::encodeName(app + QStringLiteral("/Contents/Resources")).constData(), 0700), 0);
    // Taken with lstat, so it is the link's own mode, which SetPermissions must leave alone.
    const mode_t linkBefore = modeOf(app + QStringLiteral("/Contents/Current"));

    QString error;
    QVERIFY2(BundleInstaller::SetPermissions(app, &error), qPrintable(error));
    for (const QString &name :
         { QString(), QStringLiteral("/Contents"), QStringLiteral("/Contents/Resources"),
           QStringLiteral("/Contents/Resources/marker.txt"), QStringLiteral("/Contents/MacOS/Mailvane") })
        QCOMPARE(modeOf(app + name) & 07777, mode_t(0755));
    QCOMPARE(modeOf(app + QStringLiteral("/Contents/Current")), linkBefore);
}

void TstBundleInstaller::signingTool()
{
    const QString tool = TestSupport::toolsDir() + QStringLiteral("/sign-bundle");
    const QString key = path(QStringLiteral("new.key"));
    QProcess process;
    // --new-key writes a new key file and prints its public key in hex.
    process.start(tool, { QStringLiteral("--new-key"), key });
    QVERIFY(process.waitForFinished(-1));
    QCOMPARE(process.exitCode(), 0);
    const QByteArray printed = process.readAllStandardOutput().trimmed();
    // The key file is readable by its owner only.
    QCOMPARE(modeOf(key) & 07777, mode_t(0600));
    QCOMPARE(printed,
             BundleSignature::PublicKeyOfSeed(QByteArray::fromHex(TestSupport::readFile(key).trimmed())).toHex());

    // An existing key is never overwritten.
    const QByteArray keyBytes = TestSupport::readFile(key);
    process.start(tool, { QStringLiteral("--new-key"), key });
    QVERIFY(process.waitForFinished(-1));
    // An existing key is refused with exit status 1 and its bytes stay the same.
    QCOMPARE(process.exitCode(), 1);
    QCOMPARE(TestSupport::readFile(key), keyBytes);

    const QString app = path(QStringLiteral("Mailvane.app"));
    QVERIFY(UpdatePackage::makeBundle(app, "x"));
    // With a key and a bundle the tool signs the bundle.
    process.start(tool, { key, app });
    QVERIFY(process.waitForFinished(-1));
    QCOMPARE(process.exitCode(), 0);
    QString error;
    // SignerKey reads the key the signature names, which must be the one printed when the key was
    // made.
    QCOMPARE(BundleSignature::SignerKey(app, &error).toHex(), printed);
    QVERIFY2(BundleSignature::VerifyBundle(app, QByteArray::fromHex(printed), &error), qPrintable(error));

    // Signing again after a change makes the bundle valid again.
    QVERIFY(TestSupport::writeFile(app + QStringLiteral("/Contents/Resources/marker.txt"), "y"));
    // The changed marker no longer matches the manifest, so the bundle is invalid until it is
    // signed again.
    QVERIFY(!BundleSignature::VerifyBundle(app, QByteArray::fromHex(printed), &error));
    process.start(tool, { key, app });
    QVERIFY(process.waitForFinished(-1));
    QCOMPARE(process.exitCode(), 0);
    QVERIFY2(BundleSignature::VerifyBundle(app, QByteArray::fromHex(printed), &error), qPrintable(error));

    process.start(tool, { QStringLiteral("--bogus") });
    QVERIFY(process.waitForFinished(-1));
    // An unknown option gives exit status 2, apart from the 1 of a refused key.
    QCOMPARE(process.exitCode(), 2);
}

void TstBundleInstaller::signingRefuses_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");

    // reason is the start of the tool's error, naming the link that is refused.
    QTest::newRow("link-to-a-system-folder") << "system"
                                             << "The link Contents/Shared in";
    QTest::newRow("link-up-and-out") << "up"
                                     << "The link Contents/Resources/Up in";
    QTest::newRow("link-to-nothing") << "dangling"
                                     << "The link Contents/Gone in";
    // Inside the bundle where it is signed, elsewhere where it is installed.
    QTest::newRow("absolute-link-inside") << "absolute"
                                          << "The link Contents/Program in";
    QTest::newRow("link-out-and-back-in") << "out-and-back"
                                          << "The link Contents/Resources/Back in";
    QTest::newRow("link-out-through-another") << "out-through-another"
                                              << "The link Contents/L in";
    QTest::newRow("signature-folder-a-link") << "signature-folder-link"
                                             << "Contents/_CodeSignature is a link.";
    QTest::newRow("no-identifier") << "no-identifier"
                                   << "names no CFBundleIdentifier";
    QTest::newRow("version-not-a-number") << "letters"
                                          << "The CFBundleVersion \"1.0 beta\"";
    QTest::newRow("version-too-long") << "long"
                                      << "The CFBundleVersion \"1.0.0.1.123456789.123456789.1234\"";
}

// A bundle that every installation would refuse is not signed.
void TstBundleInstaller::signingRefuses()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);

    const QString app = path(QStringLiteral("Mailvane.app"));
    // Faults in Info.plist go into makeBundle; the others are links added after it.
    QByteArray version = "1.0.0.1";
    QByteArray identifier = UpdatePackage::Identifier;
    if (fault == QLatin1String("no-identifier"))
        identifier.clear();
    else if (fault == QLatin1String("letters"))
        version = "1.0 beta";
    else if (fault == QLatin1String("long"))
        version = "1.0.0.1.123456789.123456789.1234";
    QVERIFY(UpdatePackage::makeBundle(app, "x", version, identifier));
    if (fault == QLatin1String("system"))
        QVERIFY(QFile::link(QStringLiteral("/usr/share"), app + QStringLiteral("/Contents/Shared")));
    else if (fault == QLatin1String("up"))
        QVERIFY(QFile::link(QStringLiteral("../../.."), app + QStringLiteral("/Contents/Resources/Up")));
    else if (fault == QLatin1String("dangling"))
        QVERIFY(QFile::link(QStringLiteral("Nowhere"), app + QStringLiteral("/Contents/Gone")));
    else if (fault == QLatin1String("absolute"))
        QVERIFY(QFile::link(app + QStringLiteral("/Contents/MacOS"), app + QStringLiteral("/Contents/Program")));
    else if (fault == QLatin1String("out-and-back"))
        QVERIFY(QFile::link(QStringLiteral("../../../Mailvane.app/Contents"),
                            app + QStringLiteral("/Contents/Resources/Back")));
    else if (fault == QLatin1String("out-through-another"))
        linkOutThroughAnother(app);
    else if (fault == QLatin1String("signature-folder-link"))
        QVERIFY(QFile::link(QStringLiteral("Resources"), app + QStringLiteral("/Contents/_CodeSignature")));

    QByteArray output;
    // 1 is the tool's status for a refused bundle.
    QCOMPARE(UpdatePackage::signWithTool(m_key, app, &output), 1);
    QVERIFY2(output.contains(reason.toUtf8()), output.constData());
    // With _CodeSignature a link to Resources, files written through it would land in Resources,
    // so they must not be there either; otherwise no signature folder may have been made.
    if (fault == QLatin1String("signature-folder-link")) {
        QVERIFY(!QFileInfo::exists(app + QStringLiteral("/Contents/Resources/Manifest")));
        QVERIFY(!QFileInfo::exists(app + QStringLiteral("/Contents/Resources/Signature")));
    } else {
        QVERIFY(!QFileInfo::exists(app + QStringLiteral("/Contents/_CodeSignature")));
    }
}

void TstBundleInstaller::signatureNamesIdentity()
{
    const QString app = path(QStringLiteral("Mailvane.app"));
    // An identifier with a space, to show how the manifest writes it.
    QVERIFY(UpdatePackage::makeBundle(app, "x", "2.10.0.7", "com.example.other mail"));
    QVERIFY(UpdatePackage::sign(m_key, app));

    QString error;
    BundleSignature::Identity signedIdentity;
    // The identity is read from the signature without checking the bundle against it.
    QCOMPARE(BundleSignature::SignerKey(app, &error, &signedIdentity), m_publicKey);
    QCOMPARE(signedIdentity.identifier, QStringLiteral("com.example.other mail"));
    QCOMPARE(signedIdentity.version, QStringLiteral("2.10.0.7"));
    BundleSignature::Identity verified;
    QVERIFY2(BundleSignature::VerifyBundle(app, m_publicKey, &error, &verified), qPrintable(error));
    QCOMPARE(verified.identifier, signedIdentity.identifier);
    QCOMPARE(verified.version, signedIdentity.version);
    const QByteArray manifest = TestSupport::readFile(app + QStringLiteral("/Contents/_CodeSignature/Manifest"));
    // The space is written as %20, and identifier and version are lines of their own in the
    // manifest.
    QVERIFY2(manifest.contains("\nidentifier com.example.other%20mail\nversion 2.10.0.7\n"), manifest.constData());
}

void TstBundleInstaller::swapFallback_data()
{
    // Renames are numbered in the order they are called: 1 moves the installed bundle out, 2 moves
    // the new one in, 3 moves the old one back.
    QTest::addColumn<QList<int>>("failingRenames"); // counted from 1
    QTest::addColumn<QString>("installedMarker");
    QTest::addColumn<QString>("reason");

    // No rename fails: the new bundle is installed and there is no error.
    QTest::newRow("two-renames") << QList<int>() << "new" << QString();
    QTest::newRow("second-rename-fails") << QList<int> { 2 } << "old"
                                         << "Could not install";
    // The second rename fails and so does its undo; no bundle stays at the installed name, and the
    // error must tell where the old one is.
    QTest::newRow("second-rename-and-undo-fail")
        << QList<int> { 2, 3 } << QString() << "The installed program was kept at ";
}

// Where names cannot be exchanged in one step, two renames take the new
// bundle into place; when the second fails, the installed program stays or
// the error says where it lies.
void TstBundleInstaller::swapFallback()
{
    QFETCH(QList<int>, failingRenames);
    QFETCH(QString, installedMarker);
    QFETCH(QString, reason);

    const QString apps = path(QStringLiteral("apps"));
    QString installed;
    QByteArray before;
    QVERIFY(makeInstalled(&installed, &before));
    QString error;
    const QString release = path(QStringLiteral("release/Mailvane.app"));
    QVERIFY(UpdatePackage::makeBundle(release, "new", "1.0.0.1"));
    QVERIFY(UpdatePackage::sign(m_key, release));
    const QString package = path(QStringLiteral("downloads/Mailvane.zip"));
    QVERIFY(QDir().mkpath(path(QStringLiteral("downloads"))));
    QVERIFY(UpdatePackage::writeZip(package, UpdatePackage::entriesOf(release, "Mailvane.app")));

    int renames = 0;
    int exchanges = 0;
    // The exchange always reports Unsupported with EINVAL, which makes the installer fall back to
    // renames; the count shows it was tried exactly once.
    BundleInstaller::SetSwapCalls({ [&exchanges](const QByteArray &, const QByteArray &, int *reason) {
                                       ++exchanges;
                                       *reason = EINVAL;
                                       return Platform::ExchangeResult::Unsupported;
                                   },
                                    [&renames, failingRenames](const QByteArray &from, const QByteArray &to) {
                                        if (failingRenames.contains(++renames))
                                            return EIO;
                                        return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
                                    } });
    QString version;
    const bool ok = BundleInstaller::InstallPackage(package, path(QStringLiteral("downloads")), installed,
                                                    QStringLiteral("1.0.0.1"), &version, &error);
    // Reset before any check, since a failing QCOMPARE returns from the function and would leave
    // the replaced calls in force for later cases.
    BundleInstaller::SetSwapCalls({});

    QCOMPARE(exchanges, 1);
    // Out to the holding folder, the new one in, and back when that failed.
    QCOMPARE(renames, failingRenames.isEmpty() ? 2 : 3);
    QCOMPARE(ok, reason.isEmpty());
    QVERIFY2(error.contains(reason), qPrintable(error));
    // The download folder is emptied whether the installation succeeded or not.
    QCOMPARE(QDir(path(QStringLiteral("downloads"))).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             true);
    const QStringList beside = QDir(apps).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // Where a bundle stays at the installed name, nothing may be left beside it and its marker
    // tells which one it is.
    if (!installedMarker.isEmpty()) {
        QCOMPARE(beside, QStringList { QStringLiteral("Mailvane.app") });
        QCOMPARE(UpdatePackage::marker(installed), installedMarker.toUtf8());
        if (ok)
            QCOMPARE(version, QStringLiteral("1.0.0.1"));
        else
            QCOMPARE(BundleSignature::BuildManifest(installed, m_publicKey, &error), before);
        return;
    }
    // Neither name could be restored: the old program lies where the error says.
    const QString kept = error.mid(error.indexOf(reason) + reason.size());
    QVERIFY(!QFileInfo::exists(installed));
    QCOMPARE(BundleSignature::BuildManifest(kept, m_publicKey, &error), before);
    QCOMPARE(QDir(QFileInfo(kept).path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList { QStringLiteral("Previous") });
}

void TstBundleInstaller::installRefusesBeforeWriting_data()
{
    QTest::addColumn<QString>("fault");
    // Extra entries, 20000 of them, put before the checks so a refusal cannot depend on reading
    // them first.
    QTest::addColumn<QString>("extra"); // many "folders" or "files" the signature does not list
    QTest::addColumn<QString>("reason");

    QTest::newRow("many-folders") << QString() << "folders"
                                  << "Contents/Resources/x0, which its signature does not list.";
    QTest::newRow("many-empty-files") << QString() << "files"
                                      << "Contents/Resources/x0, which its signature does not list.";
    QTest::newRow("many-folders-unsigned") << "unsigned"
                                           << "folders"
                                           << "is not signed.";
    // Signed with a fresh key that is not m_publicKey.
    QTest::newRow("many-folders-other-signer") << "other-signer"
                                               << "folders"
                                               << "is not signed by the maker of this program.";
    QTest::newRow("entry-beside-the-bundle")
        << "beside" << QString() << "holds Other.app/x, which its signature does not list.";
    QTest::newRow("file-larger-than-signed")
        << "larger" << QString() << "was changed after it was signed: Contents/Resources/marker.txt differs.";
    QTest::newRow("folder-where-a-file-was-signed")
        << "folder" << QString() << "was changed after it was signed: Contents/Resources/marker.txt differs.";
    // One byte appended to the signature file, after signing.
    QTest::newRow("signature-file-too-large") << "long-signature" << QString() << "is larger than 64 bytes.";
    // Signed as it is: sign-bundle refuses such a bundle.
    QTest::newRow("link-out-through-another")
        << "out-through-another" << QString() << "its link \"Mailvane.app/Contents/L\" points outside the bundle";
}

// A package that its signature does not vouch for, whole, makes nothing on
// the disk: not a folder of unpacking, not a copy.
void TstBundleInstaller::installRefusesBeforeWriting()
{
    QFETCH(QString, fault);
    QFETCH(QString, extra);
    QFETCH(QString, reason);

    const QString apps = path(QStringLiteral("apps"));
    QString installed;
    QByteArray before;
    QVERIFY(makeInstalled(&installed, &before));
    QString error;
    const QString release = path(QStringLiteral("release/Mailvane.app"));
    QVERIFY(UpdatePackage::makeBundle(release, "new", "1.0.0.1"));
    // other-signer signs with a new key; out-through-another uses signAsIs, since the tool would
    // refuse that bundle; unsigned signs nothing.
    if (fault == QLatin1String("other-signer")) {
        QVERIFY(UpdatePackage::newKey(path(QStringLiteral("other.key"))));
        QVERIFY(UpdatePackage::sign(path(QStringLiteral("other.key")), release));
    } else if (fault == QLatin1String("out-through-another")) {
        linkOutThroughAnother(release);
        QVERIFY(UpdatePackage::signAsIs(m_key, release));
    } else if (fault != QLatin1String("unsigned")) {
        QVERIFY(UpdatePackage::sign(m_key, release));
    }

    QList<Entry> entries = UpdatePackage::entriesOf(release, "Mailvane.app");
    // The signed files are changed only in the package's entries, after signing, so the release
    // folder still verifies.
    for (Entry &entry : entries) {
        if (entry.name == "Mailvane.app/Contents/Resources/marker.txt" && fault == QLatin1String("larger"))
            entry.data = "newer";
        else if (entry.name == "Mailvane.app/Contents/Resources/marker.txt" && fault == QLatin1String("folder"))
            entry = { entry.name + '/', {}, Entry::Folder, 0755 };
        else if (entry.name == "Mailvane.app/Contents/_CodeSignature/Signature"
                 && fault == QLatin1String("long-signature"))
            entry.data += 'x';
    }
    // An entry outside Mailvane.app, at the top of the package.
    if (fault == QLatin1String("beside"))
        entries.append({ "Other.app/x", "x", Entry::File, 0644 });
    // Runs only for rows that name extra entries.
    for (int i = 0; !extra.isEmpty() && i < 20000; ++i) {
        const QByteArray name = "Mailvane.app/Contents/Resources/x" + QByteArray::number(i);
        if (extra == QLatin1String("folders"))
            entries.append({ name + '/', {}, Entry::Folder, 0755 });
        else
            entries.append({ name, {}, Entry::File, 0644 });
    }
    const QString downloads = path(QStringLiteral("downloads"));
    QVERIFY(QDir().mkpath(downloads));
    const QString package = downloads + QStringLiteral("/Mailvane.zip");
    // Stored uncompressed, as unpackRefuses does for large entry counts.
    QVERIFY(UpdatePackage::writeStoredZip(package, entries));

    // Watches the download folder and the bundle's folder; the case expects it to report nothing
    // created while the installation runs.
    TestSupport::CreationWatch watch({ downloads, apps });
    QVERIFY(watch.isValid());
    QString version;
    QVERIFY(
        !BundleInstaller::InstallPackage(package, downloads, installed, QStringLiteral("1.0.0.1"), &version, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    QCOMPARE(watch.created(), QStringList());
    // The installed bundle must still match its manifest from before the attempt.
    QCOMPARE(BundleSignature::BuildManifest(installed, m_publicKey, &error), before);
    // The refused package itself is gone from the download folder.
    QVERIFY(QDir(downloads).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

void TstBundleInstaller::hostileDirectoryRefused_data()
{
    QTest::addColumn<UpdatePackage::DirectoryShape>("shape");
    QTest::addColumn<QString>("reason");

    const QString tooMany =
        QStringLiteral("the directory of its entries lists more than the 100000 an update may hold.");
    // 150000 records, more than the 100000 an update may hold, whether they carry names or not.
    QTest::newRow("named-records") << UpdatePackage::DirectoryShape { 150000, "Mailvane.app/Contents/Resources/x" }
                                   << tooMany;
    QTest::newRow("nameless-records") << UpdatePackage::DirectoryShape { 150000, {} } << tooMany;
    // Few records, each with as many empty extra fields as a record holds.
    QTest::newRow("empty-extra-fields") << UpdatePackage::DirectoryShape { 256, {}, 65532 }
                                        << "the directory of its entries takes 17 MB, more than the 16 MB";
    // A directory that holds more records than its end declares is called damaged.
    QTest::newRow("more-records-than-its-end-tells")
        << UpdatePackage::DirectoryShape { 1000, "Mailvane.app/x", 0, 10 }
        << "is damaged: the directory of its entries does not hold what its end says.";
}

// A package whose directory alone would take much memory is refused before
// it is read, with little memory, and whatever limit the memory has.
void TstBundleInstaller::hostileDirectoryRefused()
{
    // In the copy started by installInChild this row only installs and reports; ChildPackage is
    // empty in the parent.
    if (!ChildPackage.isEmpty())
        return installForParent();
    QFETCH(UpdatePackage::DirectoryShape, shape);
    QFETCH(QString, reason);

    // The limit only keeps a faulty installation from taking the machine's.
    const ChildInstallation child =
        installInChild([&shape](const QString &package) { return UpdatePackage::writeDirectoryOnly(package, shape); },
                       qint64(1) << 30);
    QVERIFY2(child.ended, child.output.constData());
    QVERIFY(!child.installed);
    // Growth is shown in KB, bytes shifted right by 10.
    const QByteArray told = child.error.toUtf8() + " (" + QByteArray::number(child.growth >> 10) + " KB more memory)";
    QVERIFY2(child.error.contains(reason), told.constData());
    // Under 8 << 20 bytes, 8 MB, of resident growth; growth >= 0 also rejects the -1 of a missing
    // report.
    QVERIFY2(child.growth >= 0 && child.growth < (qint64(8) << 20), told.constData());
    QVERIFY(child.leftAlone);
}

// An allocation that fails while a package is installed refuses that
// package; it does not end the program.
void TstBundleInstaller::failedAllocationRefusesPackage()
{
    // As in hostileDirectoryRefused, the copy only installs here.
    if (!ChildPackage.isEmpty())
        return installForParent();
    // A manifest within its cap, read before its signature is checked, and
    // larger than the memory left: compressed, it takes little disk.
    const QList<Entry> entries { { "Mailvane.app/", {}, Entry::Folder, 0755 },
                                 { "Mailvane.app/Contents/_CodeSignature/Manifest", QByteArray(60 << 20, 'M'),
                                   Entry::File, 0644 },
                                 { "Mailvane.app/Contents/_CodeSignature/Signature",
                                   QByteArray(BundleSignature::SignatureSize, 'S'), Entry::File, 0644 } };
    // 40 << 20 bytes, 40 MB, to spare, less than the 60 << 20 bytes of the manifest, so reading it
    // whole must fail; under AddressSanitizer the same number caps each allocation.
    const ChildInstallation child =
        installInChild([&entries](const QString &package) { return UpdatePackage::writeZip(package, entries); },
                       qint64(40) << 20);
    QVERIFY2(child.ended, child.output.constData());
    QVERIFY(!child.installed);
    QVERIFY2(child.error.contains(QStringLiteral("cannot be installed, as there is not enough memory for it.")),
             qPrintable(child.error));
    // The refusal must also leave the installed bundle and the download folder as installInChild
    // expects.
    QVERIFY(child.leftAlone);
}

void TstBundleInstaller::signingReplacesItsFiles_data()
{
    // Where links at the signature's two files lead, in the case's folder
    // "outside"; empty where there is no link.
    QTest::addColumn<QString>("manifestLink");
    QTest::addColumn<QString>("signatureLink");

    QTest::newRow("manifest-a-link-to-a-file") << "manifest.txt" << QString();
    QTest::newRow("signature-a-link-to-a-file") << QString() << "signature.txt";
    // Both links lead to names that do not exist in outside; signing must not create them there.
    QTest::newRow("both-links-to-nothing") << "new-manifest"
                                           << "new-signature";
}

// sign-bundle replaces its two files: what a link at their names leads to
// stays as it was.
void TstBundleInstaller::signingReplacesItsFiles()
{
    QFETCH(QString, manifestLink);
    QFETCH(QString, signatureLink);

    const QString outside = path(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(outside));
    // Both files in outside hold "keep"; they must still hold it after signing.
    for (const QString &name : { QStringLiteral("manifest.txt"), QStringLiteral("signature.txt") })
        QVERIFY(TestSupport::writeFile(outside + QLatin1Char('/') + name, "keep"));
    const QString app = path(QStringLiteral("Mailvane.app"));
    QVERIFY(UpdatePackage::makeBundle(app, "x", "1.0.0.1"));
    const QString folder = app + QStringLiteral("/Contents/_CodeSignature");
    QVERIFY(QDir().mkpath(folder));
    const QList<std::pair<QString, QString>> links { { QStringLiteral("Manifest"), manifestLink },
                                                     { QStringLiteral("Signature"), signatureLink } };
    // Only rows with a target make a link; an empty target leaves the name free.
    for (const auto &[name, target] : links) {
        if (!target.isEmpty())
            QVERIFY(QFile::link(outside + QLatin1Char('/') + target, folder + QLatin1Char('/') + name));
    }

    QByteArray output;
    // Exit status 0: signing goes on despite the links.
    QCOMPARE(UpdatePackage::signWithTool(m_key, app, &output), 0);
    QString error;
    QVERIFY2(BundleSignature::VerifyBundle(app, m_publicKey, &error), qPrintable(error));
    // Both names are now regular files of their own, not links.
    for (const auto &[name, target] : links)
        QVERIFY(S_ISREG(modeOf(folder + QLatin1Char('/') + name)));
    // outside still holds only its two files, so no link was followed to create a new-manifest or
    // new-signature.
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList({ QStringLiteral("manifest.txt"), QStringLiteral("signature.txt") }));
    QCOMPARE(TestSupport::readFile(outside + QStringLiteral("/manifest.txt")), QByteArray("keep"));
    QCOMPARE(TestSupport::readFile(outside + QStringLiteral("/signature.txt")), QByteArray("keep"));
    // The signature folder holds the two files and nothing left over from replacing them.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList({ QStringLiteral("Manifest"), QStringLiteral("Signature") }));
}

void TstBundleInstaller::installationsInTurn_data()
{
    QTest::addColumn<QByteArray>("first");  // installed by a copy held at its swap
    QTest::addColumn<QByteArray>("second"); // installed meanwhile by this process
    QTest::addColumn<QByteArray>("installed");
    QTest::addColumn<QString>("refusal"); // of the second; empty when it installs

    QTest::newRow("newer-then-older") << QByteArray("3.0.0.0") << QByteArray("2.0.0.0") << QByteArray("first")
                                      << "already holds version 3.0.0.0.";
    QTest::newRow("same-version-twice") << QByteArray("2.0.0.0") << QByteArray("2.0.0.0") << QByteArray("first")
                                        << "already holds version 2.0.0.0.";
    QTest::newRow("older-then-newer") << QByteArray("2.0.0.0") << QByteArray("3.0.0.0") << QByteArray("second")
                                      << QString();
}

// Two running copies of the program install in turn: the second judges its
// update against what the first installed meanwhile, not against what it
// found when it began, so an older release never replaces a newer one.
void TstBundleInstaller::installationsInTurn()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(QByteArray, installed);
    QFETCH(QString, refusal);

    const QString apps = path(QStringLiteral("apps"));
    QString bundle;
    QByteArray before;
    QVERIFY(makeInstalled(&bundle, &before));
    const QString downloads = path(QStringLiteral("downloads"));
    // Two packages with their own markers, so the marker of the installed bundle shows which one
    // won.
    QVERIFY(makePackage(downloads + QStringLiteral("/first.zip"), "first", first));
    QVERIFY(makePackage(downloads + QStringLiteral("/second.zip"), "second", second));

    HeldCopy copy;
    // The copy unpacks first.zip and waits at its swap until it is released.
    QVERIFY2(copy.start(downloads + QStringLiteral("/first.zip"), downloads, bundle, QString::fromLatin1(first)),
             copy.output().constData());

    // This process's installation swaps, if it comes so far, only once the
    // other copy has ended.
    QSemaphore firstEnded;
    BundleInstaller::SetSwapCalls({ [&firstEnded](const QByteArray &from, const QByteArray &to, int *reason) {
                                       firstEnded.acquire();
                                       firstEnded.release();
                                       return Platform::exchangePaths(from, to, reason);
                                   },
                                    {} });
    bool ok = false;
    QString version;
    QString error;
    // Created without a parent, so it is deleted by hand in the guard.
    QThread *installing = QThread::create([&] {
        ok = BundleInstaller::InstallPackage(downloads + QStringLiteral("/second.zip"), downloads, bundle,
                                             QString::fromLatin1(second), &version, &error);
    });
    // Runs on every return, failed checks included: release first so the thread can finish its
    // swap, kill a held copy, then wait, delete and reset the swap calls.
    const auto ended = qScopeGuard([&] {
        firstEnded.release();
        copy.kill();
        installing->wait();
        delete installing;
        BundleInstaller::SetSwapCalls({});
    });
    installing->start();

    // It has judged its package against the bundle it found, still the old
    // one, once its copy stands beside the other's.
    QVERIFY(QTest::qWaitFor(
        [&] {
            // Two names with that prefix beside the bundle are the copies of both installations;
            // the thread having finished also ends the wait, and the next check then fails.
            return namesIn(apps).filter(QStringLiteral(".Mailvane-update-")).size() == 2 || installing->isFinished();
        },
        TestSupport::WaitLimitMs));
    // Finished this early means the installation ended before its swap; its error is shown.
    QVERIFY2(!installing->isFinished(), qPrintable(error));
    QVERIFY2(copy.release(), copy.output().constData());
    // The first installation must have installed before the second may swap.
    QVERIFY2(copy.output().contains("installed\n"), copy.output().constData());
    // Now the second installation may reach its swap, after the first has installed.
    firstEnded.release();
    QVERIFY(installing->wait(TestSupport::WaitLimitMs));

    QCOMPARE(ok, refusal.isEmpty());
    QVERIFY2(error.contains(refusal), qPrintable(error));
    // first for the rows where the second is refused, second when it is newer.
    QCOMPARE(UpdatePackage::marker(bundle), installed);
    QVERIFY2(BundleSignature::VerifyBundle(bundle, m_publicKey, &error), qPrintable(error));
    // Only the bundle is left: neither installation left a work folder beside it.
    QCOMPARE(namesIn(apps), QStringList { QStringLiteral("Mailvane.app") });
}

// Anyone who may read the bundle's folder may lock it: an installation that
// finds it locked for longer than any swap takes gives up, rather than wait
// for ever, and leaves the installed bundle as it was.
void TstBundleInstaller::lockHeldElsewhereEndsTheWait()
{
    const QString apps = path(QStringLiteral("apps"));
    QString installed;
    QByteArray before;
    QVERIFY(makeInstalled(&installed, &before));
    const QString downloads = path(QStringLiteral("downloads"));
    QVERIFY(makePackage(downloads + QStringLiteral("/Mailvane.zip"), "new", "1.0.0.1"));
    // Opening the folder read-only is enough to take a lock on it.
    const FileDescriptor holder(::open(QFile::encodeName(apps).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    QVERIFY(holder.isOpen());
    // An exclusive lock, held until holder is closed as the case ends.
    QCOMPARE(::flock(holder.get(), LOCK_EX), 0);

    BundleInstaller::SwapCalls calls;
    // 100 ms of waiting for the lock; the other calls keep their defaults.
    calls.lockWaitMs = 100;
    BundleInstaller::SetSwapCalls(calls);
    QString version;
    QString error;
    const bool ok = BundleInstaller::InstallPackage(downloads + QStringLiteral("/Mailvane.zip"), downloads, installed,
                                                    QStringLiteral("1.0.0.1"), &version, &error);
    // Reset before any check, as in swapFallback.
    BundleInstaller::SetSwapCalls({});

    QVERIFY(!ok);
    // The error names the locked folder by its path.
    QVERIFY2(error.contains(QStringLiteral("because %1 has been kept locked").arg(apps)), qPrintable(error));
    QCOMPARE(BundleSignature::BuildManifest(installed, m_publicKey, &error), before);
    QCOMPARE(namesIn(apps), QStringList { QStringLiteral("Mailvane.app") });
    // The package is removed even though the installation gave up.
    QCOMPARE(namesIn(downloads), QStringList());
}

void TstBundleInstaller::userFoldersSurviveCleanUp_data()
{
    // true puts the user's folder beside the bundle, false in the download folder.
    QTest::addColumn<bool>("beside"); // beside the bundle, or in the download folder
    QTest::addColumn<QString>("name");
    // Empty for no mark; copy, link, other-text and folder make a file named like the installer's
    // mark of that kind.
    QTest::addColumn<QString>("mark"); // what the folder holds under the installer's mark

    QTest::newRow("notes-beside-the-bundle") << true << ".Mailvane-update-notes" << QString();
    // The name has the prefix and six characters, but no mark is in the folder.
    QTest::newRow("six-characters-without-mark") << true << ".Mailvane-update-Ab12Cd" << QString();
    // A real copy of the mark in a folder whose name has five characters after the prefix.
    QTest::newRow("five-characters-with-mark") << true << ".Mailvane-update-Ab12C"
                                               << "copy";
    QTest::newRow("seven-characters-with-mark") << true << ".Mailvane-update-Ab12Cd7"
                                                << "copy";
    // Six characters, but one is an underscore.
    QTest::newRow("other-characters-with-mark") << true << ".Mailvane-update-Ab_2Cd"
                                                << "copy";
    // The mark is a link to a real copy of the mark elsewhere.
    QTest::newRow("mark-is-a-link") << true << ".Mailvane-update-Ab12Cd"
                                    << "link";
    QTest::newRow("mark-of-other-text") << true << ".Mailvane-update-Ab12Cd"
                                        << "other-text";
    QTest::newRow("mark-is-a-folder") << true << ".Mailvane-update-Ab12Cd"
                                      << "folder";
    // Folders in the download folder with names like the installer's own there, which must stay
    // too.
    QTest::newRow("notes-in-the-download-folder") << false << "Unpacked-notes" << QString();
    QTest::newRow("six-characters-without-mark-in-the-download-folder") << false << "Unpacked-Ab12Cd" << QString();
    QTest::newRow("folder-of-the-name-once-shared") << false << "Unpacked" << QString();
}

// The clean-up before an installation removes what a killed one left, and
// nothing else: folders of similar names, and folders holding something
// like the installer's mark, are the user's.
void TstBundleInstaller::userFoldersSurviveCleanUp()
{
    QFETCH(bool, beside);
    QFETCH(QString, name);
    QFETCH(QString, mark);

    const QString apps = path(QStringLiteral("apps"));
    QString installed;
    QByteArray before;
    QVERIFY(makeInstalled(&installed, &before));
    const QString downloads = path(QStringLiteral("downloads"));
    QVERIFY(makePackage(downloads + QStringLiteral("/killed.zip"), "killed", "1.0.0.1"));

    // A killed installation leaves its folder of unpacking and its copy.
    {
        // The block ends the copy's life here, so its destructor has run before the leftovers are
        // listed.
        HeldCopy copy;
        QVERIFY2(copy.start(downloads + QStringLiteral("/killed.zip"), downloads, installed, QStringLiteral("1.0.0.1")),
                 copy.output().constData());
        // Killed while held at its swap, the copy leaves its folder of unpacking and its copy of
        // the bundle.
        QVERIFY(copy.kill());
    }
    QStringList killed;
    for (const QString &entry : namesIn(downloads))
        killed << downloads + QLatin1Char('/') + entry;
    for (const QString &entry : namesIn(apps).filter(QStringLiteral(".Mailvane-update-")))
        killed << apps + QLatin1Char('/') + entry;
    // Exactly one entry in the download folder and one work folder beside the bundle; the one
    // beside the bundle is appended last.
    QCOMPARE(killed.size(), 2);
    // The killed copy's real mark, in its folder beside the bundle; the user's folders copy or
    // link to it.
    const QString realMark = killed.last() + QLatin1Char('/') + QLatin1String(BundleInstaller::WorkFolderMark);
    QVERIFY(QFileInfo(realMark).isFile());

    const QString folder = (beside ? apps : downloads) + QLatin1Char('/') + name;
    // Writing the notes file also makes the user's folder.
    QVERIFY(TestSupport::writeFile(folder + QStringLiteral("/my-notes.txt"), "keep me"));
    const QString markPath = folder + QLatin1Char('/') + QLatin1String(BundleInstaller::WorkFolderMark);
    if (mark == QLatin1String("copy")) {
        QVERIFY(QFile::copy(realMark, markPath));
    } else if (mark == QLatin1String("link")) {
        QVERIFY(QFile::copy(realMark, path(QStringLiteral("mark-elsewhere"))));
        QVERIFY(QFile::link(path(QStringLiteral("mark-elsewhere")), markPath));
    } else if (mark == QLatin1String("other-text")) {
        QVERIFY(TestSupport::writeFile(markPath, "my own text\n"));
    } else if (mark == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(markPath));
    }
    // The user's folder as it is, mark included, to compare after the installation.
    const QStringList userTree = treeOf(folder);

    QVERIFY(makePackage(downloads + QStringLiteral("/Mailvane.zip"), "new", "1.0.0.2"));
    QString version;
    QString error;
    QVERIFY2(BundleInstaller::InstallPackage(downloads + QStringLiteral("/Mailvane.zip"), downloads, installed,
                                             QStringLiteral("1.0.0.2"), &version, &error),
             qPrintable(error));
    QCOMPARE(UpdatePackage::marker(installed), QByteArray("new"));
    // Each leftover of the killed installation has been removed by the clean-up.
    for (const QString &left : std::as_const(killed))
        QVERIFY2(!QFileInfo::exists(left), qPrintable(left));
    // The user's folder, with its notes and whatever mark it holds, is exactly as it was.
    QCOMPARE(treeOf(folder), userTree);
}

// The same main serves the held copies and the installing copies too, which take their roles from
// the environment.
QTEST_GUILESS_MAIN(TstBundleInstaller)
#include "tst_bundleinstaller.moc"
