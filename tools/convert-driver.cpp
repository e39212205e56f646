// Runs one conversion through the real worker, printing every signal the
// worker emits as it arrives on this (the main) thread.
//
//   convert-driver [--count] FORMAT SOURCE OUTPUT-FOLDER NUMBER TARGET
//
// FORMAT is the number of a SourceFormat (worker/SourceFormat.h), passed to
// the worker as it is, so that a number outside the list can be tried too;
// TARGET is the name of a target client, AppleMailTarget or OutlookTarget
// there. With --count the progress signals are
// counted and summed, and printed once at the end. Exits 0 when the worker
// reported success, 1 when it did not, 2 on a usage error.

#include "worker/ConversionState.h"
#include "worker/QMessageSavingThread.h"

#include <QCoreApplication>
#include <QMap>
#include <QTextStream>

#include <cstdio>

namespace {

struct ProgressTally
{
    long long count = 0;
    long long sum = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool countProgress = args.removeAll(QStringLiteral("--count")) > 0;
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: convert-driver [--count] FORMAT SOURCE OUTPUT-FOLDER NUMBER TARGET\n");
        return 2;
    }
    bool formatOk = false;
    bool numberOk = false;
    const int format = args[0].toInt(&formatOk);
    const int number = args[3].toInt(&numberOk);
    if (!formatOk || !numberOk) {
        std::fprintf(stderr, "convert-driver: FORMAT and NUMBER must be integers\n");
        return 2;
    }

    SourcePath = args[1];
    DestinationPath = args[2];
    IdentityCounter = number;

    QMessageSavingThread worker;
    worker.sourceFormat = format;
    worker.targetClient = args[4];

    QTextStream out(stdout);
    QMap<QString, ProgressTally> tallies;
    bool succeeded = false;

    auto line = [&out](const QString &text) {
        out << text << '\n';
        out.flush();
    };
    auto progress = [&](const char *name, long long value, bool hasValue) {
        if (countProgress) {
            ProgressTally &tally = tallies[QString::fromLatin1(name)];
            ++tally.count;
            tally.sum += hasValue ? value : 1;
        } else {
            line(hasValue ? QStringLiteral("%1 %2").arg(QLatin1String(name)).arg(value) : QLatin1String(name));
        }
    };

    // The lambdas live on this thread, so every signal arrives queued, in
    // the order the worker emitted it, as it reaches the window.
    QObject::connect(&worker, &QMessageSavingThread::SettingForOlm, &app,
                     [&](long long v) { line(QStringLiteral("SettingForOlm %1").arg(v)); });
    QObject::connect(&worker, &QMessageSavingThread::SigForProgressValueOfOlm, &app,
                     [&](long long v) { progress("SigForProgressValueOfOlm", v, true); });
    QObject::connect(&worker, &QMessageSavingThread::Setting, &app,
                     [&](long long v) { line(QStringLiteral("Setting %1").arg(v)); });
    QObject::connect(&worker, &QMessageSavingThread::CurrentValue, &app, [&] { progress("CurrentValue", 0, false); });
    QObject::connect(&worker, &QMessageSavingThread::OnProgressvalue, &app,
                     [&](long long v) { progress("OnProgressvalue", v, true); });
    QObject::connect(&worker, &QMessageSavingThread::OnProgressValuePostBoxMail, &app,
                     [&](long long v) { progress("OnProgressValuePostBoxMail", v, true); });
    QObject::connect(&worker, &QMessageSavingThread::OnFinishScanning, &app,
                     [&] { line(QStringLiteral("OnFinishScanning")); });
    QObject::connect(&worker, &QMessageSavingThread::OnProgressValueForMail, &app,
                     [&] { progress("OnProgressValueForMail", 0, false); });
    QObject::connect(&worker, &QMessageSavingThread::FinishScaning, &app,
                     [&] { line(QStringLiteral("FinishScaning")); });
    QObject::connect(&worker, &QMessageSavingThread::FileSavedSuccessFully, &app, [&] {
        succeeded = true;
        line(QStringLiteral("FileSavedSuccessFully"));
    });
    QObject::connect(&worker, &QMessageSavingThread::ShowProgressLabel, &app,
                     [&] { line(QStringLiteral("ShowProgressLabel")); });
    QObject::connect(&worker, &QMessageSavingThread::NoDataIntoFile, &app,
                     [&] { line(QStringLiteral("NoDataIntoFile")); });
    QObject::connect(&worker, &QMessageSavingThread::ConversionFailed, &app,
                     [&](const QString &text) { line(QStringLiteral("ConversionFailed ") + text); });
    // finished is emitted after run has returned, behind every signal of run.
    QObject::connect(&worker, &QThread::finished, &app, [&] {
        for (auto it = tallies.cbegin(); it != tallies.cend(); ++it)
            line(QStringLiteral("%1 count %2 sum %3").arg(it.key()).arg(it->count).arg(it->sum));
        app.exit(succeeded ? 0 : 1);
    });

    // A thread that cannot start never finishes: the program ends behind
    // the signals that say so.
    if (!worker.RequestStart())
        QMetaObject::invokeMethod(
            &app, [&app] { app.exit(1); }, Qt::QueuedConnection);
    const int code = app.exec();
    worker.wait();
    return code;
}
