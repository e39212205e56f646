#include "update/UpdateOffer.h"

#include "update/QDownloadApp.h"
#include "update/ServerText.h"
#include "update/UpdateState.h"

#include <QDialog>
#include <QFile>
#include <QTextEdit>
#include <QTextStream>

namespace UpdateOffer {

QString ReadDownloadedVersion()
{
    QFile file(VersionFilePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QTextStream stream(&file);
    // The version file comes from the server.
    return ServerText::OneLine(stream.readLine());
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
