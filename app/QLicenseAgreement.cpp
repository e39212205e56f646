#include "app/QLicenseAgreement.h"

#include "worker/Bundle.h"

#include <QFile>
#include <QTextStream>

QLicenseAgreement::QLicenseAgreement(QWidget *parent)
    : QDialog(parent)
{
    setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint);
    LoadAgreementText();
}

QLicenseAgreement::~QLicenseAgreement() = default;

void QLicenseAgreement::LoadAgreementText()
{
    // A bundle without the text still lets the user decide on an empty page.
    QFile file(ResourcesPath + QStringLiteral("/Eula.txt"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    QTextStream stream(&file);
    AgreementTextEdit->setPlainText(stream.readAll());
}
