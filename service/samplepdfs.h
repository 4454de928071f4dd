#pragma once

#include <QByteArray>
#include <QString>

// A PDF drawn here with QPdfWriter: a heading, paragraphs of real text and a little vector art
// on every page. The demo account's documents and the benchmark's long document are made this
// way. Drawing text needs a QGuiApplication on a platform that has fonts ("offscreen").
QByteArray samplePdf(const QString &title, int pages);
