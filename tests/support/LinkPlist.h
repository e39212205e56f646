#pragma once

#include <QList>
#include <QPair>
#include <QString>

namespace TestSupport {

using LinkSettings = QList<QPair<QString, QString>>;

// Every key of the bundle's link settings with a distinct value.
LinkSettings allLinkSettings();

// Writes an XML property list of string keys, in the order given.
bool writeLinkPlist(const QString &path, const LinkSettings &settings);

// The settings without the named keys.
LinkSettings withoutKeys(LinkSettings settings, const QStringList &keys);

} // namespace TestSupport
