#pragma once

#include <QByteArray>

// Decodes the entity and character references of a text taken from XML, in
// one pass: the five XML entities, decimal and hexadecimal character
// references (written as UTF-8) and "&nbsp;" (a blank). A reference that is
// not understood, or names no character, stays as written.
QByteArray DecodeXmlEntities(const QByteArray &text);
