#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// A document's text, page by page, as a file to download. Control characters other than line
// breaks and tabs stand for the spaces between words, and are written as spaces.

// A Word document: one paragraph for each line, without the spaces around it, and a page break
// between pages.
QByteArray wordDocument(const QString &title, const QStringList &pageTexts);
// UTF-8 text, the pages separated by form feeds as plain-text files mark page breaks.
QByteArray plainText(const QStringList &pageTexts);
