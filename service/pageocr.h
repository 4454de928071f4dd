#pragma once

#include "pagewords.h"

#include <optional>

class Deadline;

namespace Poppler {
class Document;
}

// Reads a page that has no text layer from its picture with Tesseract. Runs in the PDF workers.
class PageOcr {
public:
    PageOcr();
    ~PageOcr();
    PageOcr(const PageOcr &) = delete;
    PageOcr &operator=(const PageOcr &) = delete;

    // The words on the zero-based page, boxes in page points as Word says; nothing when the page
    // cannot be drawn or read before `deadline`.
    std::optional<PageWords> read(Poppler::Document &document, int page, const Deadline &deadline);

private:
    class Engine;
    std::unique_ptr<Engine> engine;
};
