#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// What a page's picture depends on, read with qpdf without drawing anything.
struct PageKey {
    // Equal for two pages whose content streams, resources, annotations with their appearances,
    // boxes and rotation are equal, whatever their object numbers or places in the document.
    // Empty when the page is too deep or too large to compare: it then stands only for itself.
    QByteArray digest;
    // The page as the reader sees it (crop box within the media box, turned by the rotation), in
    // whole points rounded to the nearest.
    QSize visibleSize;
};

// Page keys of stored files, read on demand. A stored file never changes once written, so what
// was read from it stays true; the files read most recently are kept open.
class PageKeys {
public:
    // The key of the zero-based page, or nothing when qpdf cannot read the file or the page.
    std::optional<PageKey> keyOf(const QString &pdfPath, int page);

    // A strong entity tag for the picture of a page of one document at one width.
    static std::string entityTag(const QString &documentId, int width, const QByteArray &picture);

private:
    struct OpenFile;

    std::shared_ptr<OpenFile> fileFor(const QString &pdfPath);

    std::mutex mutex;
    std::list<std::pair<QString, std::shared_ptr<OpenFile>>> recentFirst;
};
