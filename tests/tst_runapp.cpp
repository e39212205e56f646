#include "support/TestFiles.h"
#include "support/WaitLimit.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

// The start command on a machine without a display: it says so, and how to
// get one, before it installs or builds anything. It runs from a copy in a
// tree of its own that holds nothing else, so whatever it would do after
// the check fails at once and leaves its trace there.
class TstRunApp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void displayCheck_data();
    void displayCheck();
};

void TstRunApp::displayCheck_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<bool>("refused");
    QTest::newRow("no-display") << QString() << true;
    QTest::newRow("x11") << "DISPLAY" << false;
    QTest::newRow("wayland") << "WAYLAND_DISPLAY" << false;
}

void TstRunApp::displayCheck()
{
    QFETCH(QString, variable);
    QFETCH(bool, refused);
    QTemporaryDir tree;
    QVERIFY(tree.isValid());
    QVERIFY(QDir(tree.path()).mkdir(QStringLiteral("tools")));
    const QString script = tree.filePath(QStringLiteral("tools/run-app.sh"));
    QVERIFY(QFile::copy(QStringLiteral(MAILVANE_SOURCE_DIR "/tools/run-app.sh"), script));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" })
        environment.remove(QString::fromLatin1(name));
    if (!variable.isEmpty())
        environment.insert(variable, QStringLiteral("somewhere"));
    QProcess run;
    run.setProcessEnvironment(environment);
    run.setWorkingDirectory(tree.path());
    run.start(QStringLiteral("bash"), { script });
    QVERIFY(run.waitForFinished(TestSupport::WaitLimitMs));
    const QString said = QString::fromLocal8Bit(run.readAllStandardError());

    QVERIFY(run.exitCode() != 0);
    const bool explained = said.contains(QLatin1String("DISPLAY")) && said.contains(QLatin1String("WAYLAND_DISPLAY"))
        && said.contains(QLatin1String("xvfb-run"));
    QVERIFY2(explained == refused, qPrintable(said));
    // Nothing was built: the tree holds what the test put there.
    QCOMPARE(QDir(tree.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { "tools" });
}

QTEST_GUILESS_MAIN(TstRunApp)
#include "tst_runapp.moc"
