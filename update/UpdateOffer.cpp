#include "update/UpdateOffer.h"

#include "update/QDownloadApp.h"
#include "update/ServerText.h"
#include "update/UpdateDownloadFolder.h"
#include "update/UpdateState.h"
#include "update/VersionText.h"

#include <QDialog>
#include <QFile>
#include <QTextEdit>

namespace UpdateOffer {

QString ReadDownloadedVersion()
{
    QString line;
    if (!VersionText::ReadFirstLine(VersionFilePath, UpdateLimits.versionFileSize, &line))
        return QString();
    // The version file comes from the server.
    return ServerText::OneLine(line);
}

void ShowVersionDetails(QTextEdit *details)
{
    details->append(QStringLiteral("New version details: \n") + QStringLiteral("Update: Mailvane ")
                    + ReadDownloadedVersion() + QStringLiteral("\n"));
}

void DownloadApp(QDialog *offer)
{
    // A second click that arrives before the offer is gone must not start a
    // second download into the same package file.
    if (offer->findChild<QDownloadApp *>(QString(), Qt::FindDirectChildrenOnly))
        return;
    auto *download = new QDownloadApp(offer);
    offer->close();
    download->show();
}

void CancelDownload(QDialog *offer)
{
    if (QFile::exists(VersionFilePath))
        QFile::remove(VersionFilePath);
    offer->close();
}

} // namespace UpdateOffer
