/*
 * Draws a page in grey, has Tesseract recognise it and turns the word boxes from pixels back into
 * page points. The recognition engine is loaded at the first read and kept for later ones, so its
 * state is cleared once a recognition ends. The same deadline stops both the drawing and the
 * recognition, and a page that runs past it gives nothing rather than part of its words.
 */
#include "pageocr.h"

#include "deadline.h"

#include <QImage>

#include <poppler-qt6.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <cmath>

namespace {

// Enough for body text; pages are drawn smaller when this would pass kMaxPixels.
constexpr double kDotsPerInch = 300;
constexpr double kMaxPixels = 40e6;
// The languages shipped, as Tesseract names them.
const char kLanguages[] = "eng";
// Words Tesseract is less sure of than this are more often noise than text.
constexpr float kMinConfidence = 40;

struct DeadlineMonitor {
    const Deadline *deadline;
    static bool cancel(void *self, int)
    {
        return static_cast<DeadlineMonitor *>(self)->deadline->passed();
    }
};

} // namespace

class PageOcr::Engine {
public:
    bool ready()
    {
        // A failed start leaves the flag false, so the next read tries again.
        if (!initialised) {
            // One thread: a worker is one job on one core, and the service counts it so.
            api.SetVariable("debug_file", "/dev/null");
            initialised = api.Init(nullptr, kLanguages, tesseract::OEM_LSTM_ONLY) == 0;
        }
        return initialised;
    }
    tesseract::TessBaseAPI api;
    bool initialised = false;
};

PageOcr::PageOcr() : engine(std::make_unique<Engine>()) {}

PageOcr::~PageOcr() = default;

std::optional<PageWords> PageOcr::read(Poppler::Document &document, int pageNumber,
                                       const Deadline &deadline)
{
    const std::unique_ptr<Poppler::Page> page = document.page(pageNumber);
    if (!page || !engine->ready())
        return std::nullopt;
    const QSizeF points = page->pageSizeF();
    // Written as a negation so that a size that is not a number is refused too.
    if (!(points.width() > 0 && points.height() > 0))
        return std::nullopt;
    double dpi = kDotsPerInch;
    const double pixels = points.width() * points.height() * (dpi / 72) * (dpi / 72);
    if (!std::isfinite(pixels))
        return std::nullopt;
    // Pixels grow with the square of the resolution, hence the root: a page of 160 million pixels
    // at 300 dpi is drawn at 300 * sqrt(40 / 160) = 150.
    if (pixels > kMaxPixels)
        dpi *= std::sqrt(kMaxPixels / pixels);
    const QImage drawn =
        page->renderToImage(dpi, dpi, -1, -1, -1, -1, Poppler::Page::Rotate0, nullptr, nullptr,
                            Deadline::closurePassed, deadline.asClosure());
    if (drawn.isNull() || deadline.passed())
        return std::nullopt;
    const QImage grey = drawn.convertToFormat(QImage::Format_Grayscale8);

    tesseract::TessBaseAPI &api = engine->api;
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(grey.constBits(), grey.width(), grey.height(), 1, int(grey.bytesPerLine()));
    api.SetSourceResolution(int(dpi));
    DeadlineMonitor monitor{&deadline};
    tesseract::ETEXT_DESC progress;
    progress.cancel = &DeadlineMonitor::cancel;
    progress.cancel_this = &monitor;
    const int failed = api.Recognize(&progress);
    // The deadline is asked again so that words from a recognition cut short are dropped, whatever
    // status it returned.
    if (failed != 0 || deadline.passed()) {
        api.Clear();
        return std::nullopt;
    }
    PageWords words;
    // At 300 dpi a pixel is 0.24 points, so a left edge at pixel 1000 lies 240 points in.
    const double scale = 72.0 / dpi;
    std::unique_ptr<tesseract::ResultIterator> word(api.GetIterator());
    if (word) {
        do {
            const std::unique_ptr<char[]> text(word->GetUTF8Text(tesseract::RIL_WORD));
            int left = 0, top = 0, right = 0, bottom = 0;
            // Continuing here still evaluates the loop's condition, which moves on to the next
            // word.
            if (!text || word->Confidence(tesseract::RIL_WORD) < kMinConfidence ||
                !word->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom))
                continue;
            const QString wordText = QString::fromUtf8(text.get()).trimmed();
            if (wordText.isEmpty())
                continue;
            words.append(
                {wordText,
                 QRectF(left * scale, top * scale, (right - left) * scale, (bottom - top) * scale),
                 true});
        } while (words.size() < kMaxWordsPerPage && word->Next(tesseract::RIL_WORD));
    }
    api.Clear();
    return words;
}
