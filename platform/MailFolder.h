#pragma once

#include <QString>

namespace Platform {

// The folder in which Apple Mail keeps the mail store of that user, proposed
// when the user picks the Apple Mail (Emlx) format. Whether it exists is not
// tested.
QString defaultMailFolder(const QString &userName);

} // namespace Platform
