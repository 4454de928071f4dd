#include "pagetext.h"

// Poppler's own text reader: the Qt interface gives each word's boxes, but not the size, baseline
// and font metrics it was set in, which decide how poppler groups words into lines.
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Stream.h>
#include <TextOutputDev.h>

#include <memory>
#include <optional>

namespace {

bool abortReading(void *deadline)
{
    return static_cast<const Deadline *>(deadline)->passed();
}

SetWord setWordOf(const TextWord &word)
{
    SetWord set;
    for (int i = 0; i < word.getLength(); ++i) {
        const char32_t character = char32_t(*word.getChar(i));
        set.characters.append(QString::fromUcs4(&character, 1));
        double xMin, yMin, xMax, yMax;
        word.getCharBBox(i, &xMin, &yMin, &xMax, &yMax);
        set.boxes.append(QRectF(QPointF(xMin, yMin), QPointF(xMax, yMax)));
    }
    double xMin, yMin, xMax, yMax;
    word.getBBox(&xMin, &yMin, &xMax, &yMax);
    set.box = QRectF(QPointF(xMin, yMin), QPointF(xMax, yMax));
    set.rotation = word.getRotation();
    set.fontSize = word.getFontSize();
    set.baseline = word.getBaseline();
    if (word.getLength() > 0) {
        set.ascent = word.getFontInfo(0)->getAscent();
        set.descent = word.getFontInfo(0)->getDescent();
    }
    return set;
}

} // namespace

PopplerDocument popplerDocument(const QByteArray &pdf)
{
    // Poppler's settings live while any of its documents does.
    static const GlobalParamsIniter parameters([](ErrorCategory, Goffset, const char *) {});
    return PopplerDocument(
        new PDFDoc(new MemStream(pdf.constData(), 0, pdf.size(), Object(objNull))));
}

void PopplerDocumentDeleter::operator()(PDFDoc *document) const
{
    delete document;
}

std::optional<QList<SetWord>> readSetWords(PDFDoc &document, int index, const Deadline &deadline)
{
    if (!document.isOk() || index < 0 || index >= document.getNumPages())
        return std::nullopt;
    // As poppler's Qt interface reads a page's text: at 72 dpi, unrotated.
    TextOutputDev output(nullptr, false, 0, false, false);
    document.displayPageSlice(&output, index + 1, 72, 72, 0, false, false, false, -1, -1, -1, -1,
                              abortReading, const_cast<Deadline *>(&deadline));
    if (deadline.passed())
        return std::nullopt;
    const std::unique_ptr<TextPage, void (*)(TextPage *)> text(
        output.takeText(), [](TextPage *page) { page->decRefCnt(); });
    const std::unique_ptr<TextWordList> list = text->makeWordList(false);
    QList<SetWord> words;
    for (int i = 0; i < list->getLength(); ++i)
        words.append(setWordOf(*list->get(i)));
    return words;
}
