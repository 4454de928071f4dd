/*
 * Each edit opens the stored bytes into a QPDF of its own, checks the request against the
 * document, changes the object tree in memory and hands it to writePdf with the deadline. Requests
 * that do not fit are thrown as RequestRefused before the tree is changed. Extracting and
 * appending share appendPages, which copies a checked range from one open document to another; the
 * other edits work within a single document.
 */
#include "pageedits.h"

#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <sodium.h>

namespace {

// Copies pages `first` to `last` of `source` to the end of `target`. Form fields only reach a
// page through the document's field tree, so they are copied along and renamed where their
// names clash.
void appendPages(QPDF &target, QPDF &source, int first, int last)
{
    QPDFPageDocumentHelper targetPages(target);
    QPDFAcroFormDocumentHelper targetForms(target);
    QPDFAcroFormDocumentHelper sourceForms(source);
    const bool hasForms = sourceForms.hasAcroForm();
    const std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(source).getAllPages();
    // Page i of the source lands at before + (i - first): with 3 pages in the target and a range
    // of 2 to 4, the copies are added[3] to added[5].
    const size_t before = targetPages.getAllPages().size();
    for (int i = first; i <= last; ++i)
        targetPages.addPage(pages[size_t(i)], false);
    if (!hasForms)
        return;
    // The list is read again because `pages` still holds the source's objects; the copies that
    // belong to the target are found only here.
    const std::vector<QPDFPageObjectHelper> added = targetPages.getAllPages();
    for (int i = first; i <= last; ++i)
        targetForms.fixCopiedAnnotations(added[before + size_t(i - first)].getObjectHandle(),
                                         pages[size_t(i)].getObjectHandle(), sourceForms);
}

// Hex keeps zero bytes out of the password, which is passed on as a C string that would end at the
// first one: 32 random bytes become 64 characters.
QByteArray randomOwnerPassword()
{
    QByteArray random(32, '\0');
    randombytes_buf(random.data(), size_t(random.size()));
    return random.toHex();
}

} // namespace

EditedPdf rotatePage(const QByteArray &pdf, int page, int degrees, const Deadline &deadline)
{
    if (degrees % 90 != 0)
        throw RequestRefused(422, QStringLiteral("Pages turn in steps of 90 degrees; %1 is not "
                                                 "a multiple of 90.")
                                      .arg(degrees));
    QPDF document;
    openPdf(document, pdf);
    QPDFPageObjectHelper target = pageAt(document, page);
    // The remainder of a negative number is negative in C++, hence the second step: an upright
    // page turned by -90 gives -90, then 270. Reducing `degrees` first keeps the sum from
    // overflowing.
    const int rotation = ((rotationOf(target) + degrees % 360) % 360 + 360) % 360;
    // False sets the angle outright instead of adding it, as `rotation` already includes the
    // page's old one.
    target.rotatePage(rotation, false);
    return writePdf(document, deadline);
}

EditedPdf deletePage(const QByteArray &pdf, int page, const Deadline &deadline)
{
    QPDF document;
    openPdf(document, pdf);
    QPDFPageObjectHelper target = pageAt(document, page);
    if (pageCount(document) == 1)
        throw RequestRefused(422, QStringLiteral("This is the only page of the document, and a "
                                                 "PDF needs at least one. Delete the document "
                                                 "instead."));
    removeReferences(document, dropAnnotations(document, target,
                                               [](QPDFAnnotationObjectHelper &) { return true; }));
    QPDFPageDocumentHelper(document).removePage(target);
    return writePdf(document, deadline);
}

EditedPdf reorderPages(const QByteArray &pdf, const QList<int> &order, const Deadline &deadline)
{
    QPDF document;
    openPdf(document, pdf);
    QPDFPageDocumentHelper pageTree(document);
    const std::vector<QPDFPageObjectHelper> pages = pageTree.getAllPages();
    QList<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    // Once sorted, a full order reads 0, 1, 2 and so on. For three pages, {2, 0, 2} sorts to {0,
    // 2, 2} and fails at index 1. Passing also proves each index valid for the unchecked lookup in
    // `pages` below.
    bool isPermutation = sorted.size() == qsizetype(pages.size());
    for (qsizetype i = 0; isPermutation && i < sorted.size(); ++i)
        isPermutation = sorted[i] == i;
    if (!isPermutation)
        throw RequestRefused(422, QStringLiteral("The order must list every page from 0 to %1 "
                                                 "exactly once.")
                                      .arg(pages.size() - 1));
    // One new list of pages, rather than removing and adding them one by one, which takes time
    // in proportion to the square of their number. Attributes the pages inherited from
    // intermediate nodes of the tree are moved onto the pages first.
    document.pushInheritedAttributesToPage();
    QPDFObjectHandle tree = document.getRoot().getKey("/Pages");
    QPDFObjectHandle kids = QPDFObjectHandle::newArray();
    for (int index : order) {
        QPDFObjectHandle page = pages[size_t(index)].getObjectHandle();
        page.replaceKey("/Parent", tree);
        kids.appendItem(page);
    }
    tree.replaceKey("/Kids", kids);
    tree.replaceKey("/Count", QPDFObjectHandle::newInteger(qint64(order.size())));
    // qpdf keeps its own list of pages, which does not notice /Kids being replaced directly.
    document.updateAllPagesCache();
    return writePdf(document, deadline);
}

EditedPdf extractPages(const QByteArray &pdf, int first, int last, const Deadline &deadline)
{
    QPDF source;
    openPdf(source, pdf);
    // The returned pages are not needed, but appendPages indexes without a check, so both ends
    // must exist first.
    pageAt(source, first);
    pageAt(source, last);
    if (first > last)
        throw RequestRefused(422, QStringLiteral("The range starts at page %1 and ends before it, "
                                                 "at page %2.")
                                      .arg(first)
                                      .arg(last));
    QPDF extract;
    // A new QPDF has no catalog or page tree to add pages to until this call.
    extract.emptyPDF();
    appendPages(extract, source, first, last);
    return writePdf(extract, deadline);
}

EditedPdf appendPdf(const QByteArray &pdf, const QByteArray &other, const Deadline &deadline)
{
    QPDF document;
    openPdf(document, pdf);
    QPDF appended;
    openPdf(appended, other);
    appendPages(document, appended, 0, pageCount(appended) - 1);
    return writePdf(document, deadline);
}

EditedPdf protectWithPassword(const QByteArray &pdf, const QByteArray &password,
                              const Deadline &deadline)
{
    QPDF document;
    openPdf(document, pdf);
    // Nobody needs the owner password: the reader who knows the password may do everything.
    const QByteArray ownerPassword = randomOwnerPassword();
    return writePdf(document, deadline, [&](QPDFWriter &writer) {
        // The user password comes first, then the owner's. The flags grant every permission, with
        // full-quality printing, and the last one encrypts the metadata too.
        writer.setR6EncryptionParameters(password.constData(), ownerPassword.constData(), true,
                                         true, true, true, true, true, qpdf_r3p_full, true);
    });
}
