#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace Poppler {
class Document;
}

class Deadline;
class QImage;
class QIODevice;

// Draws pages and extracts text with poppler. This runs in the PDF workers: the documents are
// untrusted, and a small file can describe a page that takes minutes to draw.
class PageImages {
public:
    static constexpr int kMinWidth = 16;
    static constexpr int kMaxWidth = 2400;
    static constexpr int kMaxHeight = 4 * kMaxWidth;

    // The document that `device` reads, which must outlive it; null when it cannot be read or
    // is locked with a password.
    static std::unique_ptr<Poppler::Document> openDocument(QIODevice *device);

    struct Drawn {
        QByteArray png;
        bool overTime = false;
    };
    // A PNG of the zero-based page, `width` pixels wide (narrower when the page is so tall that
    // its height would pass kMaxHeight); empty when the page cannot be drawn, or not before
    // `deadline`.
    static Drawn drawPage(Poppler::Document &document, int page, int width,
                          const Deadline &deadline);
    // The text of every page, or nothing when it cannot be read before `deadline`.
    static std::optional<QStringList> readPageTexts(Poppler::Document &document,
                                                    const Deadline &deadline);

    static QByteArray encodePng(const QImage &image);
    // What a page of a password-protected document shows instead of its content: a padlock on a
    // blank sheet, `width` pixels wide.
    static QByteArray lockedPagePng(int width);
};
