// Drives the real main window offscreen through one conversion and records
// how long its event loop goes without a turn: a 1 ms repeating timer notes
// the time between two of its shots from the press of Start until the
// success question appears. bench/bench-window.sh builds and runs it:
//
//   window-gaps FORMAT SOURCE TARGET OUTPUT-FOLDER
//
// FORMAT is the index in the source list, TARGET the target client's text.
// The choices are made as a user makes them, through the lists, the file
// dialogs and Start; every box is answered. Prints the figures as
// "name: value" lines; exits non-zero when the conversion did not end with
// the success question.

#include "app/QConverterMainWindow.h"
#include "gui/support/ModalAnswerer.h"
#include "gui/support/WindowDriver.h"
#include "worker/ConversionState.h"
#include "worker/QMessageSavingThread.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// A gap above this is one a user notices as a stalled window.
constexpr qint64 StallNs = 50 * 1000 * 1000;

// No conversion of the benchmark's inputs comes near this; past it the run
// counts as hung.
constexpr int GiveUpMs = 30 * 60 * 1000;

// Notes the time between two turns of the event loop that runs it.
class GapRecorder : public QObject
{
public:
    GapRecorder()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, &GapRecorder::tick);
    }

    void start()
    {
        m_gaps.clear();
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }

    void stop()
    {
        if (!m_timer.isActive())
            return;
        tick();
        m_timer.stop();
        m_elapsedNs = m_clock.nsecsElapsed();
    }

    struct Gap
    {
        qint64 ns;
        // When it ended, from the start.
        qint64 endNs;
        bool operator<(const Gap &other) const { return ns < other.ns; }
    };
    // The gaps, shortest first.
    std::vector<Gap> sortedGaps() const
    {
        std::vector<Gap> gaps = m_gaps;
        std::sort(gaps.begin(), gaps.end());
        return gaps;
    }
    qint64 elapsedNs() const { return m_elapsedNs; }

private:
    void tick()
    {
        const qint64 now = m_clock.nsecsElapsed();
        m_gaps.push_back({ now - m_last, now });
        m_last = now;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_elapsedNs = 0;
    std::vector<Gap> m_gaps;
};

// How many of each progress signal the worker sent, counted on the worker's
// thread so that counting adds nothing to the window's queue.
struct SignalCounts
{
    std::atomic<long long> settings { 0 };
    std::atomic<long long> values { 0 };
    std::atomic<long long> finishes { 0 };
    std::atomic<long long> successes { 0 };
};

void countSignals(QMessageSavingThread *worker, SignalCounts *counts)
{
    auto setting = [counts] { ++counts->settings; };
    auto value = [counts] { ++counts->values; };
    const auto direct = Qt::DirectConnection;
    QObject::connect(worker, &QMessageSavingThread::Setting, worker, setting, direct);
    QObject::connect(worker, &QMessageSavingThread::SettingForOlm, worker, setting, direct);
    QObject::connect(worker, &QMessageSavingThread::CurrentValue, worker, value, direct);
    QObject::connect(worker, &QMessageSavingThread::OnProgressvalue, worker, value, direct);
    QObject::connect(worker, &QMessageSavingThread::OnProgressValuePostBoxMail, worker, value, direct);
    QObject::connect(worker, &QMessageSavingThread::OnProgressValueForMail, worker, value, direct);
    QObject::connect(worker, &QMessageSavingThread::SigForProgressValueOfOlm, worker, value, direct);
    QObject::connect(
        worker, &QMessageSavingThread::FinishScaning, worker, [counts] { ++counts->finishes; }, direct);
    QObject::connect(
        worker, &QMessageSavingThread::FileSavedSuccessFully, worker, [counts] { ++counts->successes; }, direct);
}

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    bool formatOk = false;
    const int format = args.size() == 5 ? args.at(1).toInt(&formatOk) : -1;
    if (!formatOk) {
        std::fprintf(stderr, "usage: window-gaps FORMAT SOURCE TARGET OUTPUT-FOLDER\n");
        return 2;
    }
    const QString source = args.at(2);
    const QString target = args.at(3);
    const QString output = args.at(4);
    // The window writes its default preferences; they go to a scratch place.
    QStandardPaths::setTestModeEnabled(true);

    QConverterMainWindow window;
    window.show();
    ModalAnswerer answerer;
    WindowDriver::chooseSource(window, answerer, format, source);
    if (!WindowDriver::pickTarget(window, target)) {
        std::fprintf(stderr, "the target list does not offer %s\n", qPrintable(target));
        return 2;
    }
    WindowDriver::chooseOutput(window, answerer, output);
    if (SourcePath != source || DestinationPath != output) {
        std::fprintf(stderr, "the file dialogs did not take the source and the output folder\n");
        return 2;
    }

    SignalCounts counts;
    countSignals(window.worker(), &counts);
    GapRecorder recorder;
    QStringList otherBoxes;
    bool succeeded = false;
    int barValue = 0;
    int barMaximum = 0;
    // The success question ends the run. Any other box is answered (an old
    // output folder is replaced; others are noted and closed), and the
    // answerer waits for the next one.
    std::function<void(QWidget *)> answerBox = [&](QWidget *widget) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (box && box->text().startsWith(QStringLiteral("\nConversion of selected "))) {
            recorder.stop();
            succeeded = true;
            barValue = window.progressBar->value();
            barMaximum = window.progressBar->maximum();
            box->button(QMessageBox::No)->click();
            // exit() rather than quit(), which would ask the window to close.
            QTimer::singleShot(0, &app, [] { QCoreApplication::exit(0); });
            return;
        }
        // A fresh output folder asks nothing; an old one is replaced.
        if (box
            && box->text().endsWith(QStringLiteral(" already exists at this location. Do you want to replace it?"))) {
            box->button(QMessageBox::Yes)->click();
            answerer.answerWith(answerBox);
            return;
        }
        otherBoxes << (box ? box->text() : widget->windowTitle());
        if (box && box->defaultButton())
            box->defaultButton()->click();
        else
            widget->close();
        answerer.answerWith(answerBox);
    };
    answerer.answerWith(answerBox);
    // A run that ends without success asks no question.
    QObject::connect(window.worker(), &QThread::finished, &app, [&counts] {
        if (counts.successes == 0)
            QCoreApplication::exit(1);
    });
    QTimer::singleShot(GiveUpMs, &app, [&] {
        recorder.stop();
        StopRequested = true;
        ConversionAborted = true;
        QCoreApplication::exit(1);
    });

    recorder.start();
    window.StartButton->click();
    app.exec();
    window.worker()->wait();

    for (const QString &text : otherBoxes)
        std::printf("other box: %s\n", qPrintable(text.simplified()));
    if (!succeeded) {
        std::fprintf(stderr, "the conversion did not end with the success question\n");
        return 1;
    }

    const std::vector<GapRecorder::Gap> gaps = recorder.sortedGaps();
    const qint64 longest = gaps.empty() ? 0 : gaps.back().ns;
    const qint64 p99 = gaps.empty() ? 0 : gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)].ns;
    const auto stalls =
        std::count_if(gaps.begin(), gaps.end(), [](const GapRecorder::Gap &g) { return g.ns > StallNs; });
    std::printf("until success question: %.2f s\n", double(recorder.elapsedNs()) / 1e9);
    std::printf("turns: %zu\n", gaps.size());
    std::printf("longest gap: %.1f ms\n", ms(longest));
    std::printf("99th percentile: %.2f ms\n", ms(p99));
    std::printf("gaps over 50 ms: %lld\n", static_cast<long long>(stalls));
    std::printf("longest gaps ended at:");
    for (auto it = gaps.rbegin(); it != gaps.rend() && it - gaps.rbegin() < 5; ++it)
        std::printf(" %.2f s (%.1f ms)", double(it->endNs) / 1e9, ms(it->ns));
    std::printf("\n");
    std::printf("bar at the end: %d of %d\n", barValue, barMaximum);
    std::printf("progress signals: %lld ranges, %lld values, %lld FinishScaning\n", counts.settings.load(),
                counts.values.load(), counts.finishes.load());
    return 0;
}
