/*
 * Handles the choice of source and output folder. Picking a source records the list's index in
 * LastSourceIndex, which StartFormatConversion compares to tell whether SourcePath still fits the
 * shown format. Mbox choices are tested before they are kept. A change of source first resets the
 * source field, then rebuilds the target list from the format.
 */
#include "app/QConverterMainWindow.h"

#include "platform/ConsoleUser.h"
#include "platform/MailFolder.h"
#include "worker/ConversionState.h"
#include "worker/SourceFormat.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

// Written by every pick and by FillDefaultMailFolder; 0 until then.
int LastSourceIndex = 0;

namespace {

enum class MboxTest { Passed, Failed, Unreadable };

// An mbox file's first line begins with "From ". Only the first five bytes
// can decide, so a huge file without line ends is never read whole.
MboxTest TestMboxFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return MboxTest::Unreadable;
    QByteArray line = file.read(5);
    // The QIODevice::Text mode turns "\r\n" into "\n", so a line end in either form cuts the line.
    const int end = line.indexOf('\n');
    if (end >= 0)
        line.truncate(end);
    const int nul = line.indexOf('\0');
    if (nul >= 0)
        line.truncate(nul);
    // "From x" passes; an empty file, "Fro\n" or a NUL within the first five bytes fails.
    return line == "From " ? MboxTest::Passed : MboxTest::Failed;
}

// Apple Mail keeps a mailbox as a folder of files, so a folder passes when
// every file below it passes. An unreadable file ends the walk and the choice
// stands, as it does for a single unreadable file.
bool IsInvalidMboxChoice(const QString &path)
{
    const QFileInfo info(path);
    // An unreadable single file is not called invalid; only one that was read and rejected is.
    if (info.isFile())
        return TestMboxFile(path) == MboxTest::Failed;
    // A path that is neither file nor folder is let through.
    if (!info.isDir())
        return false;
    // An empty folder passes, having no file to reject.
    QDirIterator it(path, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // Folders are walked, not tested; pipes and devices could block a read.
        if (!it.fileInfo().isFile())
            continue;
        switch (TestMboxFile(it.filePath())) {
        case MboxTest::Passed:
            break;
        case MboxTest::Failed:
            return true;
        case MboxTest::Unreadable:
            return false;
        }
    }
    return false;
}

QString ChooseFolder(QWidget *parent, const QString &startFolder)
{
    return QFileDialog::getExistingDirectory(parent, QStringLiteral("Open Directory"), startFolder,
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
}

} // namespace

void QConverterMainWindow::ChangeSourceLineEdit(int index)
{
    if (SourceFormat(index) == SourceFormat::AppleMailEmlx)
        FillDefaultMailFolder();
    else
        sourceLocation->clear();
}

void QConverterMainWindow::ItemChangedOfDestCmoboBox()
{
    QStringList targets;
    switch (SourceFormat(SourceComBox->currentIndex())) {
    case SourceFormat::AppleMailMbox:
    case SourceFormat::AppleMailEmlx:
        // Each format offers only its listed targets; an unknown index leaves the target list
        // empty.
        targets << OutlookTarget;
        break;
    case SourceFormat::ThunderBirdMbox:
    case SourceFormat::PostBoxMbox:
        targets << AppleMailTarget << OutlookTarget;
        break;
    case SourceFormat::OutlookBackup:
        targets << AppleMailTarget;
        break;
    default:
        break;
    }
    // Cleared before refilling, so no earlier target survives a change of source.
    DestinationComBox->clear();
    for (int i = 0; i < targets.size(); ++i)
        DestinationComBox->insertItem(i, targets.at(i));
}

void QConverterMainWindow::FillDefaultMailFolder()
{
    LastSourceIndex = SourceComBox->currentIndex();
    // The default folder is that of the user named by Platform::consoleUserName, not necessarily
    // of the process.
    SourcePath = Platform::defaultMailFolder(Platform::consoleUserName());
    sourceLocation->setText(SourcePath);
}

void QConverterMainWindow::BrowseSourceFolder()
{
    // Browsing starts at the root; a cancelled dialog falls back to the default mail folder.
    SourcePath = ChooseFolder(this, QStringLiteral("/"));
    if (!SourcePath.isEmpty())
        sourceLocation->setText(SourcePath);
    else
        FillDefaultMailFolder();
}

void QConverterMainWindow::SourceLocationOfFile()
{
    const int index = SourceComBox->currentIndex();
    LastSourceIndex = index;
    switch (SourceFormat(index)) {
    case SourceFormat::AppleMailEmlx:
        BrowseSourceFolder();
        return;
    case SourceFormat::AppleMailMbox:
    case SourceFormat::ThunderBirdMbox:
    case SourceFormat::PostBoxMbox:
        // No filter is given, so any file can be picked and only the mbox test rejects it.
        SourcePath = QFileDialog::getOpenFileName(this, QStringLiteral("All Files"));
        if (SourcePath.isEmpty()) {
            sourceLocation->clear();
            return;
        }
        sourceLocation->setText(SourcePath);
        // The path is shown before the test and cleared again, along with SourcePath, when the
        // test fails.
        if (IsInvalidMboxChoice(SourcePath)) {
            QMessageBox::information(nullptr, QStringLiteral(" "), QStringLiteral("Invalid file selection."));
            sourceLocation->clear();
            SourcePath = QString();
        }
        return;
    case SourceFormat::OutlookBackup:
        // A backup file is kept untested.
        SourcePath = QFileDialog::getOpenFileName(this, QStringLiteral("All Files"));
        if (SourcePath.isEmpty())
            sourceLocation->clear();
        else
            sourceLocation->setText(SourcePath);
        return;
    default:
        return;
    }
}

void QConverterMainWindow::SaveLocationOfFile()
{
    // A cancelled dialog clears the earlier destination too.
    DestinationPath = ChooseFolder(this, QDir::homePath());
    if (!DestinationPath.isEmpty())
        DestinaionLocation->setText(DestinationPath);
    else
        DestinaionLocation->clear();
}
