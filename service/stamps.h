#pragma once

#include "pdfedit.h"

#include <QImage>
#include <QRectF>

// Text and pictures laid over pages. Positions are in points from the top-left corner of the page
// as the reader sees it, whatever its rotation and crop box; text stays extractable text in any
// script the installed fonts cover.

// `text` near the top-left corner of the page, wrapped to the page's width.
EditedPdf stampText(const QByteArray &pdf, int page, const QString &text);
// `text` across every page, corner to corner, half transparent.
EditedPdf addWatermark(const QByteArray &pdf, const QString &text);
// `image` stretched over `box`.
EditedPdf placeImage(const QByteArray &pdf, int page, const QRectF &box, const QImage &image);
