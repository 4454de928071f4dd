#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace Poppler {
class Document;
}

class CpuGate;
class QImage;

// Draws pages and extracts text with poppler. Opened documents are kept for reuse, keyed by
// file: a stored file never changes once written (a new version is a new file), so a kept
// document can never be stale. Each opened document is used by one thread at a time.
class PageImages {
public:
    static constexpr int kMinWidth = 16;
    static constexpr int kMaxWidth = 2400;
    static constexpr int kMaxHeight = 4 * kMaxWidth;

    // A page that takes longer than `timeLimit` to draw is given up, and so is a text
    // extraction that is still running after it: a small file can describe a page that takes
    // minutes to draw.
    PageImages(CpuGate &cpu, std::chrono::milliseconds timeLimit);
    ~PageImages();

    // A PNG of the zero-based page, `width` pixels wide (narrower when the page is so tall that
    // its height would pass kMaxHeight); empty when the page cannot be drawn in time.
    QByteArray renderPng(const QString &pdfPath, int page, int width);
    // The text of every page, or nothing when it cannot be read in time.
    std::optional<QString> text(const QString &pdfPath);
    std::optional<QStringList> pageTexts(const QString &pdfPath);

    static QByteArray encodePng(const QImage &image);
    // What a page of a password-protected document shows instead of its content: a padlock on a
    // blank sheet, `width` pixels wide.
    static QByteArray lockedPagePng(int width);

private:
    class Lease;
    using OpenDocument = std::pair<QString, std::unique_ptr<Poppler::Document>>;

    std::unique_ptr<Poppler::Document> take(const QString &pdfPath);
    void giveBack(const QString &pdfPath, std::unique_ptr<Poppler::Document> document);

    CpuGate &cpu;
    const std::chrono::milliseconds timeLimit;
    std::mutex mutex;
    std::list<OpenDocument> idle;
};
