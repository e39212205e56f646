/*
 * Fills the About box once, while it is built. The constructor applies the form, then sets the
 * picture, the program version, the operating system's name and version, and the contact rows, in
 * that order, since each step writes into labels the form made. Contact and link text comes from
 * ReadLinkSetting by key. Plain entries always keep their label, while a link whose name or
 * address is missing hides its label.
 */
#include "app/AboutDlg.h"

#include "platform/SystemVersion.h"
#include "worker/Bundle.h"

#include <QFont>
#include <QPixmap>

namespace {

QFont contactFont()
{
    QFont font(QStringLiteral("Lucida Grande"), 10);
    font.setBold(false);
    font.setItalic(false);
    return font;
}

} // namespace

AboutDlg::AboutDlg(QWidget *parent)
    : QDialog(parent)
{
    setupUi(this);
    SetAboutPixmap();
    FillProductVersion();
    FillSystemInformation();
    FillContactInformation();
}

AboutDlg::~AboutDlg() = default;

void AboutDlg::SetAboutPixmap()
{
    LabelPixmap->setPixmap(QPixmap(QStringLiteral(":/images/img_About.png")));
}

// The form keeps the label's look and leaves the number to the program, so
// the version is written in one place only.
void AboutDlg::FillProductVersion()
{
    // arg fills the lowest-numbered %-marker of the form's text; a text without one is left as it
    // is.
    label_14->setText(label_14->text().arg(QString::fromLatin1(ProgramVersion)));
}

void AboutDlg::FillSystemInformation()
{
    qint32 version = 0;
    if (!Platform::gestalt(Platform::SystemVersionSelector, &version)) {
        // Without the Mac's version numbers the labels would read "" and
        // "..": the system names itself instead.
        const Platform::SystemRelease release = Platform::systemRelease();
        OSLabel->setText(release.name);
        VersionLabel->setText(release.version);
        return;
    }

    // Only a value of four hex digits or more renames the system; a smaller one keeps the form's
    // name.
    if (version > 0xFFF)
        OSLabel->setText(QStringLiteral("MAC OS X"));
    // Hex digits stand for the parts: 0x1068 gives "1068".
    const QString digits = QString::number(quint32(version), 16);

    QString third;
    qint32 bugFix = 0;
    if (Platform::gestalt(Platform::SystemVersionBugFixSelector, &bugFix))
        third = QString::number(bugFix);
    else
        third = digits.right(1);

    // Tracing "1068": "10", then "6", then the third part, which is "8" when the fix-level query
    // fails, giving 10.6.8; a fix level above 9 can come only from the query.
    VersionLabel->setText(digits.left(2) + QLatin1Char('.') + digits.mid(2, 1) + QLatin1Char('.') + third);
}

void AboutDlg::FillContactInformation()
{
    QLabel *const names[] = { ReachLabel1, ReachLabel2, ReachLabel3, ReachLabel4, ReachLabel5, ReachLabel6 };
    QLabel *const numbers[] = { ReachNo1, ReachNo2, ReachNo3, ReachNo4, ReachNo5, ReachNo6 };
    // Entry i+1 of the settings goes to label i, so ReachUsName1 fills ReachLabel1.
    for (int i = 0; i < 6; ++i)
        FillContactLabel(QStringLiteral("ReachUsName%1").arg(i + 1), names[i]);
    FillContactLabel(QStringLiteral("SkypeID"), SkypeLabel);
    for (int i = 0; i < 6; ++i)
        FillContactLabel(QStringLiteral("ReachUsNo%1").arg(i + 1), numbers[i]);
    FillContactLabel(QStringLiteral("SkypeLink"), SkypeNo);

    // Only the sales contact gets a mailto: address; the other three open their link as given.
    FillLinkLabel(QStringLiteral("ContactSalesName"), QStringLiteral("ContactSalesLink"), ContactLabel, true);
    FillLinkLabel(QStringLiteral("WebsiteName"), QStringLiteral("WebsiteLink"), WebsiteLabel, false);
    FillLinkLabel(QStringLiteral("SubmitEnquiryName"), QStringLiteral("SubmitEnquiryLink"), TicketLabel, false);
    FillLinkLabel(QStringLiteral("KBName"), QStringLiteral("KBLink"), KnowledgeLabel, false);
}

void AboutDlg::FillContactLabel(const QString &key, QLabel *label)
{
    // An empty value leaves the label blank but in place, so the rows keep
    // their positions.
    label->setText(ReadLinkSetting(key));
    label->setFont(contactFont());
}

void AboutDlg::FillLinkLabel(const QString &nameKey, const QString &linkKey, QLabel *label, bool mailto)
{
    const QString name = ReadLinkSetting(nameKey);
    const QString link = ReadLinkSetting(linkKey);
    if (name.isEmpty() || link.isEmpty()) {
        label->hide();
        return;
    }
    const QString target = mailto ? QStringLiteral("mailto:") + link : link;
    label->setText(QStringLiteral("<a href=\"") + target + QStringLiteral("\">") + name + QStringLiteral("</a>"));
    // With external links opened by Qt itself, a click reaches the system's handler without any
    // slot.
    label->setOpenExternalLinks(true);
    label->setFont(contactFont());
    label->show();
}
