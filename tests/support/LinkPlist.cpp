/*
 * Produces test data for the link settings: a full list of key and value pairs, a copy of such a
 * list with some keys removed, and an XML property list file written from a list. The list's order
 * is kept from start to end, so the file lists the keys in the order the list holds them.
 */
#include "support/LinkPlist.h"

#include "support/TestFiles.h"

#include <QStringList>

namespace TestSupport {

LinkSettings allLinkSettings()
{
    LinkSettings settings;
    // Each pass adds a name and a number that both carry i, so all twelve values differ: for i =
    // 1, ReachUsName1 is "Office 1" and ReachUsNo1 is "+44 20 7946 0101".
    for (int i = 1; i <= 6; ++i) {
        settings.append({ QStringLiteral("ReachUsName%1").arg(i), QStringLiteral("Office %1").arg(i) });
        settings.append({ QStringLiteral("ReachUsNo%1").arg(i), QStringLiteral("+44 20 7946 010%1").arg(i) });
    }
    // Appended after the numbered pairs, so the list ends with these twelve and holds 24 entries
    // in all.
    settings += LinkSettings {
        { QStringLiteral("SkypeID"), QStringLiteral("Skype") },
        { QStringLiteral("SkypeLink"), QStringLiteral("mailvane.help") },
        { QStringLiteral("ContactSalesName"), QStringLiteral("Contact Sales") },
        { QStringLiteral("ContactSalesLink"), QStringLiteral("sales@example.org") },
        { QStringLiteral("WebsiteName"), QStringLiteral("Website") },
        { QStringLiteral("WebsiteLink"), QStringLiteral("https://www.example.org/") },
        { QStringLiteral("SubmitEnquiryName"), QStringLiteral("Enquiry") },
        { QStringLiteral("SubmitEnquiryLink"), QStringLiteral("https://support.example.org/enquiry") },
        { QStringLiteral("KBName"), QStringLiteral("Articles") },
        { QStringLiteral("KBLink"), QStringLiteral("https://support.example.org/kb") },
        { QStringLiteral("EmailToSupport"), QStringLiteral("help@example.org") },
        { QStringLiteral("ViewSupportLink"), QStringLiteral("https://support.example.org/") },
    };
    return settings;
}

bool writeLinkPlist(const QString &path, const LinkSettings &settings)
{
    QByteArray plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                       "<plist version=\"1.0\">\n<dict>\n";
    // Each pair becomes a key element followed by its string element. toHtmlEscaped turns
    // characters such as & and < into entities, so "a&b" is written as "a&amp;b". A repeated key
    // is written again as given.
    for (const auto &[key, value] : settings) {
        plist += "\t<key>" + key.toHtmlEscaped().toUtf8() + "</key>\n";
        plist += "\t<string>" + value.toHtmlEscaped().toUtf8() + "</string>\n";
    }
    plist += "</dict>\n</plist>\n";
    return writeFile(path, plist);
}

LinkSettings withoutKeys(LinkSettings settings, const QStringList &keys)
{
    // The match is exact and case-sensitive. Because settings is taken by value, the caller's list
    // is left unchanged.
    settings.removeIf([&](const QPair<QString, QString> &entry) { return keys.contains(entry.first); });
    return settings;
}

} // namespace TestSupport
