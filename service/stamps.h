#pragma once

#include "pdfedit.h"

#include <QImage>
#include <QRectF>

// Text and pictures laid over pages. Positions are in points from the top-left corner of the page
// as the reader sees it, whatever its rotation and crop box; text stays extractable text in any
// script the installed fonts cover. Each gives up (422) once `deadline` has passed.

// `text` near the top-left corner of the page, wrapped to the page's width.
EditedPdf stampText(const QByteArray &pdf, int page, const QString &text, const Deadline &deadline);
// `text` across every page, corner to corner, half transparent.
EditedPdf addWatermark(const QByteArray &pdf, const QString &text, const Deadline &deadline);
// `image` stretched over `box`.
EditedPdf placeImage(const QByteArray &pdf, int page, const QRectF &box, const QImage &image,
                     const Deadline &deadline);
