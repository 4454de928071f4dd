#pragma once

#include "pdfedit.h"

#include <QList>

// Edits of a document's pages and of the document as a whole. Each takes the stored PDF and gives
// the next version, or throws RequestRefused (422) for a request that does not fit the document.
// Pages are counted from 0. Each gives up (422) once `deadline` has passed.

// Turns the page clockwise by `degrees` (a multiple of 90, negative turns back) on top of the
// rotation it has.
EditedPdf rotatePage(const QByteArray &pdf, int page, int degrees, const Deadline &deadline);
// Refuses to delete the only page: a PDF has at least one.
EditedPdf deletePage(const QByteArray &pdf, int page, const Deadline &deadline);
// `order` lists every page once, in the new sequence.
EditedPdf reorderPages(const QByteArray &pdf, const QList<int> &order, const Deadline &deadline);
// A new PDF of pages `first` to `last`; the original is not touched.
EditedPdf extractPages(const QByteArray &pdf, int first, int last, const Deadline &deadline);
// Appends the pages of `other`, with their annotations and form fields.
EditedPdf appendPdf(const QByteArray &pdf, const QByteArray &other, const Deadline &deadline);
// The same PDF encrypted with AES-256 so that it opens only with `password`.
EditedPdf protectWithPassword(const QByteArray &pdf, const QByteArray &password,
                              const Deadline &deadline);
