/*
 * Holds the state the update stages share and the one-at-a-time update turn. The turn is kept in a
 * QPointer, so it reads null, and so is free, once its holder is destroyed.
 */
#include "update/UpdateState.h"

#include "worker/Bundle.h"

#include <QPointer>

namespace {

QString fitRecordField(const QString &text)
{
    // toLatin1 turns characters outside Latin-1 into '?', so each field keeps at most 31
    // characters.
    return QString::fromLatin1(text.toLatin1().left(31));
}

} // namespace

bool UpdateFound = false;
UpdateRecordFields UpdateRecord;
bool InstallStarted = false;
UpdateLimitValues UpdateLimits;

namespace {
QPointer<QObject> updateTurn;
} // namespace

bool TakeUpdateTurn(QObject *holder)
{
    // The current holder taking the turn again succeeds.
    if (updateTurn && updateTurn != holder)
        return false;
    updateTurn = holder;
    return true;
}

void ReturnUpdateTurn(QObject *holder)
{
    if (updateTurn == holder)
        updateTurn = nullptr;
}

void SetUpdateRecord(const QString &kind, const QString &version, const QString &updateText)
{
    UpdateRecord.kind = fitRecordField(kind);
    UpdateRecord.version = fitRecordField(version);
    UpdateRecord.updateText = fitRecordField(updateText);
}

QUrl UpdateFileUrl(const QString &fileName)
{
    QUrl url(ReadLinkSetting(QStringLiteral("UpdateLink")) + fileName);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}
