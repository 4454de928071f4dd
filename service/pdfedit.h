#pragma once

#include "deadline.h"
#include "requestrefused.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAnnotationObjectHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

// The PDF an edit made, ready to be stored as the document's next version.
struct EditedPdf {
    QByteArray pdf;
    int pages = 0;
};

class MappedFile;

// Opens a stored PDF for editing. QPDF reads `bytes` lazily: they must outlive `pdf`.
void openPdf(QPDF &pdf, const QByteArray &bytes);
// Opens the PDF open at `descriptor`: from `mapped`, its mapping, which must then outlive `pdf`,
// or, where the file could not be mapped, through a stream of its own.
void openPdfFile(QPDF &pdf, const MappedFile &mapped, int descriptor,
                 const char *password = nullptr);
// A stdio stream of its own over a copy of `descriptor`, at the start of the file, for qpdf to
// read or write and close; throws when there is none.
FILE *streamOver(int descriptor, const char *mode);
// Writes the edited PDF. Streams are copied as they are, never decoded: a small file can hold a
// stream that inflates to gigabytes.
// `configure` may add settings, such as encryption.
EditedPdf writePdf(QPDF &pdf, const Deadline &deadline,
                   const std::function<void(QPDFWriter &)> &configure = {});
// Thrown once an edit's deadline has passed. The worker answers that the job ran out of time, and
// the service names its time limit.
struct EditOverTime : std::exception {
    const char *what() const noexcept override { return "the edit ran out of time"; }
};
// Gives up the edit (EditOverTime) once `deadline` has passed.
void checkDeadline(const Deadline &deadline);
// The stream's data with the filters qpdf decodes at `level`, decoded as long as it stays within
// `limit` bytes; nothing when it does not decode, or not within the limit. Gives up the edit
// (EditOverTime) once `deadline` has passed.
std::optional<std::string> decodedUpTo(QPDFObjectHandle stream, qpdf_stream_decode_level_e level,
                                       size_t limit, const Deadline &deadline);

int pageCount(QPDF &pdf);
// The zero-based page, or a refusal (422) that says which pages exist.
QPDFPageObjectHelper pageAt(QPDF &pdf, int page);
RequestRefused noSuchPage(int pages);

// The page's rotation as the reader sees it, inherited or its own: 0, 90, 180 or 270.
int rotationOf(QPDFPageObjectHelper &page);

// The boxes of a page as the page images show it, in the page's own coordinates, normalised.
// `media` is US Letter where neither the page nor a parent has a usable media box (four numbers,
// not all zero, enclosing some area); `visible` is the crop box, inherited or the page's own,
// where it is usable, cut to the media box's extent along any side where it is longer, then
// clipped to the media box. A crop box that keeps nothing of the media box shows the media box.
struct PageBoxes {
    QPDFObjectHandle::Rectangle media;
    QPDFObjectHandle::Rectangle visible;
};
PageBoxes pageBoxes(QPDFPageObjectHelper &page);
// Writes the boxes that pageBoxes() finds onto the page, where what the page says is unusable or
// shows another part: then every reader of the file shows what the page images show.
void pinPageBoxes(QPDFPageObjectHelper &page);
// Takes the annotations that `drop` picks off the page, with their pop-ups, and the form fields
// that are shown only through them; returns them all. Other objects may still refer to them:
// see removeReferences().
std::vector<QPDFObjectHandle>
dropAnnotations(QPDF &pdf, QPDFPageObjectHelper &page,
                const std::function<bool(QPDFAnnotationObjectHelper &)> &drop);
// Removes every reference to `gone` from the objects the document still reaches (replies' /IRT,
// /Popup, the form's /CO, /Fields and /Kids, and any other), so that the writer leaves them out
// and nothing in the file still holds their contents.
void removeReferences(QPDF &pdf, const std::vector<QPDFObjectHandle> &gone);
