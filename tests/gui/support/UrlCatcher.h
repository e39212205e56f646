#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

// Takes the place of the desktop's handlers for the given URL schemes while
// it lives, and records what the program asked them to open.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    explicit UrlCatcher(const QStringList &schemes = { QStringLiteral("file"), QStringLiteral("mailto"),
                                                       QStringLiteral("http"), QStringLiteral("https") });
    ~UrlCatcher() override;

    const QList<QUrl> &opened() const { return m_opened; }
    // The opened URLs as texts, the way they were asked for.
    QStringList openedTexts() const;
    void clear() { m_opened.clear(); }

public Q_SLOTS:
    void open(const QUrl &url);

private:
    QStringList m_schemes;
    QList<QUrl> m_opened;
};
