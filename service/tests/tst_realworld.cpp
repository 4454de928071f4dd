// Faults that PDFs written by others showed: stamps on pages with odd boxes or damaged content,
// ligatures in stamped text, encrypted files that need no password, and control characters
// between words. Each result is read back with poppler's tools (pdftotext, pdfinfo, pdftoppm).
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

namespace {

QByteArray realWorld(const QString &name)
{
    return readFile(testDataPath("realworld/" + name));
}

// A linear search by fixture name. A name that is not in the list gives an empty array, not an
// error.
QByteArray generated(const QString &name)
{
    for (const auto &[fixture, pdf] : generatedRealWorldPdfs()) {
        if (fixture == name)
            return pdf;
    }
    return {};
}

// Looser than isRed(), because the edges of thin letters blend with the page: a pixel of (200, 80,
// 80) counts here and not there.
bool isStampRed(QRgb pixel)
{
    return qRed(pixel) > 140 && qGreen(pixel) < 110 && qBlue(pixel) < 110;
}

// Strict, for the solid picture that redPng() makes, whose pixels are all (255, 0, 0).
bool isRed(QRgb pixel)
{
    return qRed(pixel) > 200 && qGreen(pixel) < 60 && qBlue(pixel) < 60;
}

// The red pixels of the picture within `area`.
int redPixels(const QImage &image, const QRect &area)
{
    int count = 0;
    // The area is cut to the picture first, since pixel() must not be asked for points outside it.
    // QRect's bottom and right are inclusive: an area of height 80 from the top covers rows 0 to
    // 79. An area wholly outside counts 0.
    for (int y = std::max(0, area.top()); y <= std::min(image.height() - 1, area.bottom()); ++y) {
        for (int x = std::max(0, area.left()); x <= std::min(image.width() - 1, area.right()); ++x)
            count += isStampRed(image.pixel(x, y));
    }
    return count;
}

// Letters in the forms a font draws them (ligatures, Arabic letters joined), which text that did
// not have them must not gain.
bool isPresentationForm(QChar c)
{
    // The first range takes in the alphabetic forms and the first Arabic block of presentation
    // forms, the second range the other Arabic block.
    return (c.unicode() >= 0xFB00 && c.unicode() <= 0xFDFF) ||
           (c.unicode() >= 0xFE70 && c.unicode() <= 0xFEFF);
}

// Only the Latin ligatures, from ff at U+FB00 to st at U+FB06. The Arabic forms are left to
// isPresentationForm().
bool hasLigatures(const QString &text)
{
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0xFB00 && c.unicode() <= 0xFB06; });
}

// Takes its argument by value, as remove() edits the string in place. Comparing without white
// space lets a stamp match even where pdftotext puts spaces or line breaks between its letters.
QString withoutSpaces(QString text)
{
    return text.remove(QRegularExpression("\\s"));
}

// The page size pdfinfo gives for the zero-based page, in whole points.
QSize pdfinfoPageSize(const QByteArray &pdf, int page)
{
    // pdfinfo counts pages from 1, so page 0 is asked for as "-f 1 -l 1".
    const QString number = QString::number(page + 1);
    const QString info =
        QString::fromUtf8(runTool("pdfinfo", {"-f", number, "-l", number, "{}"}, pdf).value_or(""));
    // Matches a line such as "Page 1 size: 595.28 x 841.89 pts", which gives 595 x 842 after
    // rounding. If the tool fails the text is empty, nothing matches and the result is an invalid
    // QSize, which equals no real page size.
    const QRegularExpressionMatch size =
        QRegularExpression(R"(Page +\d+ size: +([\d.]+) x ([\d.]+) pts)").match(info);
    if (!size.hasMatch())
        return {};
    return QSize(qRound(size.captured(1).toDouble()), qRound(size.captured(2).toDouble()));
}

// A page whose content inflates to more than the service looks into before stamping: 70 MB of
// white space between a Q too many and its text.
QByteArray largeContentPdf()
{
    // The first Q undoes the scaling and the second has no q left to match. The text comes after
    // the white space, so it is reached only by reading the content to its end.
    const QByteArray content = "q 0.5 0 0 0.5 0 0 cm Q Q " + QByteArray(70 * 1024 * 1024, ' ') +
                               helveticaText(72, 700, "Large");
    // qCompress() puts four bytes with the unpacked length before the zlib stream. FlateDecode
    // expects the bare stream, so they are cut off.
    const QByteArray packed = qCompress(content, 9).mid(4);
    // The references follow the order of this list: the page is object 3, its content object 4 and
    // the font object 5. Moving an entry means changing the numbers.
    return assemblePdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /Helv 5 0 "
         "R >> >> /Contents 4 0 R >>",
         "<< /Length " + QByteArray::number(packed.size()) + " /Filter /FlateDecode >>\nstream\n" +
             packed + "\nendstream",
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

// One colour throughout, so any point inside the placed picture is red at whatever size it is
// drawn.
QByteArray redPng()
{
    QImage image(32, 32, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return png;
}

} // namespace

// The tests share only the service, its client and one signed-in user. Each row uploads a document
// of its own, runs one operation and reads the stored result back with outside tools, so rows do
// not depend on each other or on their order. A _data() slot fills the table for the slot of the
// same name, and QFETCH must name the columns with the same types.
class TestRealWorld : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void addText_showsOnTheVisiblePageAndReadsAsWritten_data();
    void addText_showsOnTheVisiblePageAndReadsAsWritten();
    void addText_wrapsContentAsItIsUnlessAQIsTooMany_data();
    void addText_wrapsContentAsItIsUnlessAQIsTooMany();
    void watermark_readsAsWritten_data();
    void watermark_readsAsWritten();
    void pageSize_isTheSizeThePageIsDrawnAt_data();
    void pageSize_isTheSizeThePageIsDrawnAt();
    void addImage_landsOnTheVisiblePageOnly_data();
    void addImage_landsOnTheVisiblePageOnly();
    void redact_coversTheDrawnPage_data();
    void redact_coversTheDrawnPage();
    void redact_keepsTheWordsOutsideTheBox_data();
    void redact_keepsTheWordsOutsideTheBox();
    void upload_refusesOnlyWhatNeedsAPassword_data();
    void upload_refusesOnlyWhatNeedsAPassword();
    void export_writesControlCharactersBetweenWordsAsSpaces_data();
    void export_writesControlCharactersBetweenWordsAsSpaces();

private:
    QByteArray upload(const QByteArray &pdf);

    ServiceProcess service;
    std::unique_ptr<httplib::Client> client;
    QByteArray token;
};

void TestRealWorld::initTestCase()
{
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    client = service.client();
    token = service.newSignedInUser("alma@example.com");
    QVERIFY(!token.isEmpty());
}

void TestRealWorld::cleanupTestCase()
{
    QVERIFY(service.stop());
}

// Makes a new document on each call, which lets a row change its document freely. Tests that
// expect the upload to be refused call uploadPdf() themselves, as they need the whole reply.
QByteArray TestRealWorld::upload(const QByteArray &pdf)
{
    return idOf(uploadPdf(*client, token, "doc.pdf", pdf));
}

void TestRealWorld::addText_showsOnTheVisiblePageAndReadsAsWritten_data()
{
    QTest::addColumn<QByteArray>("pdf");
    QTest::addColumn<int>("page");

    QTest::newRow("ligatures in the stamp") << samplePdf("Plain", 1) << 0;
    QTest::newRow("fi in the page text")
        << realWorld("ligature-after-redact_file_url_link.pdf") << 0;
    QTest::newRow("crop box three times the media box")
        << realWorld("cropbox-beyond-mediabox_1155r.pdf") << 0;
    QTest::newRow("crop box twice the media box")
        << realWorld("cropbox-beyond-mediabox_9713.pdf") << 0;
    // The three pages of this file each have a different fault in their boxes, hence the same file
    // with pages 0, 1 and 2.
    QTest::newRow("empty media box") << realWorld("empty-page-boxes_boundingBox_invalid.pdf") << 0;
    QTest::newRow("empty crop box") << realWorld("empty-page-boxes_boundingBox_invalid.pdf") << 1;
    QTest::newRow("crop box outside the media box")
        << realWorld("empty-page-boxes_boundingBox_invalid.pdf") << 2;
    // The names are both row tags and the keys that generated() looks up, so they must match the
    // fixtures exactly.
    for (const char *fixture :
         {"a Q too many", "ET run into BT", "text object left open", "q left open"})
        QTest::newRow(fixture) << generated(fixture) << 0;
    QTest::newRow("content too large to look into") << largeContentPdf() << 0;
}

void TestRealWorld::addText_showsOnTheVisiblePageAndReadsAsWritten()
{
    QFETCH(QByteArray, pdf);
    QFETCH(int, page);

    // Chosen for its letters: "official" has ffi, "file" has fi and "flow" has fl, each of which a
    // font may draw as a ligature.
    const QString stamp = "official file flow";
    const QByteArray id = upload(pdf);
    QVERIFY(!id.isEmpty());
    // The stored file is the base for comparing, so whatever storing the upload may change is not
    // put down to the stamp.
    const QByteArray before = storedPdf(*client, token, id);
    const QJsonObject body{{"text", stamp}, {"page", page}};
    QCOMPARE(statusOf(postOperation(*client, token, id, "add-text", QJsonDocument(body).toJson())),
             200);

    const QByteArray stamped = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(stamped));
    // In the order drawn: on small pages the stamp shares its lines with the page's words.
    const QString text = pdfToText(stamped, page, true);
    QVERIFY2(withoutSpaces(text).contains(withoutSpaces(stamp)), qPrintable(text));
    // This looks at the whole page, so it also covers the fixture whose own text has fi in it.
    QVERIFY2(!hasLigatures(text), qPrintable(text));
    // What the page said before, it still says.
    for (const QString &word :
         pdfToText(before, page, true).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts))
        QVERIFY2(text.contains(word), qPrintable(word));

    // Drawn near the top-left corner of the page as the previews show it, and nothing else of the
    // page changed.
    const QImage original = renderedPage(before, page);
    // Both pictures come from the same renderer at the same scale, which is what makes comparing
    // them pixel by pixel possible.
    const QImage image = renderedPage(stamped, page);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), original.size());
    // The picture has about one pixel per point, so this asks for the stamp in the top 80 points.
    // The size goes into the message because a stamp placed by the wrong box would miss this
    // strip.
    QVERIFY2(redPixels(image, QRect(0, 0, image.width(), 80)) > 50,
             qPrintable(QString("%1x%2").arg(image.width()).arg(image.height())));
    const QRect lowerHalf(0, image.height() / 2, image.width(), image.height() / 2);
    // Equality to the last pixel: wrapping the old content must not shift, scale or drop anything
    // below the stamp.
    QCOMPARE(image.copy(lowerHalf), original.copy(lowerHalf));
}

// ownForm says whether the page's old content should become a form. That is due only when a Q
// stands outside strings, comments and image data with no q left to close, so most rows hide Qs in
// places where they are not operators.
void TestRealWorld::addText_wrapsContentAsItIsUnlessAQIsTooMany_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("ownForm");

    const QByteArray text = helveticaText(72, 700, "Words");
    QTest::newRow("balanced") << "q 1 0 0 1 0 0 cm Q " + text << false;
    // It is all one string: the escaped parenthesis does not end it and the inner pair nests. A
    // count that stopped at the first closing parenthesis would take the later Qs for operators.
    QTest::newRow("Q in strings") << QByteArray("BT /Helv 12 Tf 72 700 Td (Q \\) Q (Q) Q) Tj ET")
                                  << false;
    // The comment ends at the line break, so none of its three Qs counts and the text after it is
    // still read.
    QTest::newRow("Q in a comment") << "% Q Q Q\n" + text << false;
    // The image is 5 pixels wide, 1 high and one byte per pixel, so its data is the 5 bytes "a Q
    // b". That Q is image data; the one after EI closes the q at the start.
    QTest::newRow("Q in inline image data")
        << "q 5 0 0 1 72 600 cm BI /W 5 /H 1 /BPC 8 /CS /G ID a Q b EI Q " + text << false;
    // The depth goes to 1, back to 0, and would fall below 0 at the second Q.
    QTest::newRow("a Q too many") << "q Q Q " + text << true;
    // The Q in the string does not count. The one after it does, and no q was opened before it.
    QTest::newRow("a Q too many after a string") << "(Q) pop Q " + text << true;
}

void TestRealWorld::addText_wrapsContentAsItIsUnlessAQIsTooMany()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, ownForm);

    const QByteArray id = upload(helveticaPagePdf(content));
    QCOMPARE(
        statusOf(postOperation(*client, token, id, "add-text", R"({"text": "Stamp", "page": 0})")),
        200);
    // The stamp is a form; content that poppler would stop reading early becomes one too.
    const QByteArray expanded = expandedPdf(storedPdf(*client, token, id));
    // Two forms mean the old content and the stamp, one means the stamp alone. It is a plain
    // search of bytes, so it runs on the expanded file, where the dictionaries can be read as
    // text.
    QCOMPARE(expanded.count("/Subtype /Form"), ownForm ? 2 : 1);
    QVERIFY(pdfToText(storedPdf(*client, token, id)).contains("Stamp"));
}

void TestRealWorld::watermark_readsAsWritten_data()
{
    QTest::addColumn<QByteArray>("pdf");

    // Two pages, so that the loop in the test also sees a page after the first.
    QTest::newRow("plain") << samplePdf("Plain", 2);
    QTest::newRow("crop box beyond the media box")
        << realWorld("cropbox-beyond-mediabox_1155r.pdf");
    QTest::newRow("empty page boxes") << realWorld("empty-page-boxes_boundingBox_invalid.pdf");
    QTest::newRow("a Q too many") << generated("a Q too many");
}

void TestRealWorld::watermark_readsAsWritten()
{
    QFETCH(QByteArray, pdf);

    const QByteArray id = upload(pdf);
    // "offline" has ffl, "fluffy" has fl and ff, and "affix" has ffi, so the mark tries several
    // ligatures at once.
    QCOMPARE(statusOf(postOperation(*client, token, id, "watermark",
                                    R"({"text": "offline fluffy affix"})")),
             200);
    const QByteArray marked = storedPdf(*client, token, id);
    for (int page = 0; page < cleanPageCount(marked); ++page) {
        // pdftotext reads diagonal text letter by letter.
        const QString text = pdfToText(marked, page, true);
        QVERIFY2(withoutSpaces(text).contains("offlinefluffyaffix"), qPrintable(text));
        QVERIFY2(!hasLigatures(text), qPrintable(text));
        const QImage image = renderedPage(marked, page);
        int marks = 0;
        // Every second pixel in both directions is enough, a quarter of the page. Anything darker
        // than 250 counts, as a watermark may be very pale, and each hit adds 1 because the
        // comparison yields a bool.
        for (int y = 0; y < image.height(); y += 2) {
            for (int x = 0; x < image.width(); x += 2)
                marks += qGray(image.pixel(x, y)) < 250;
        }
        QVERIFY2(marks > 100, qPrintable(QString::number(page)));
    }
}

// What is drawn is the part of the crop box that lies within the media box. A crop box that is
// empty or wholly outside leaves the media box as the page.
void TestRealWorld::pageSize_isTheSizeThePageIsDrawnAt_data()
{
    QTest::addColumn<QByteArray>("pdf");
    QTest::addColumn<int>("page");
    QTest::addColumn<QSize>("size");

    const QByteArray emptyBoxes = realWorld("empty-page-boxes_boundingBox_invalid.pdf");
    QTest::newRow("crop box three times the media box")
        << realWorld("cropbox-beyond-mediabox_1155r.pdf") << 0 << QSize(595, 842);
    QTest::newRow("crop box twice the media box")
        << realWorld("cropbox-beyond-mediabox_9713.pdf") << 0 << QSize(306, 396);
    // No usable media box anywhere: US Letter, as poppler takes it.
    QTest::newRow("empty media box") << emptyBoxes << 0 << QSize(612, 792);
    QTest::newRow("empty crop box") << emptyBoxes << 1 << QSize(800, 600);
    QTest::newRow("crop box outside the media box") << emptyBoxes << 2 << QSize(600, 800);
}

void TestRealWorld::pageSize_isTheSizeThePageIsDrawnAt()
{
    QFETCH(QByteArray, pdf);
    QFETCH(int, page);
    QFETCH(QSize, size);

    const QByteArray id = upload(pdf);
    const httplib::Result preview = client->Get(
        documentPath(id, "/preview/" + QByteArray::number(page) + "?w=300"), bearer(token));
    QCOMPARE(statusOf(preview), 200);
    // The header gives width and height in whole points, such as "595x842", whatever width the
    // preview was asked for.
    QCOMPARE(QByteArray::fromStdString(preview->get_header_value("Corvane-Page-Size")),
             QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height()));
    const QImage image = QImage::fromData(QByteArray::fromStdString(preview->body));
    QCOMPARE(image.width(), 300);
    // For a page of 595 x 842 the height should be 300 * 842 / 595 = 424.5, so 424 and 425 both
    // pass. 300.0 keeps the division from being cut to whole numbers.
    QVERIFY2(std::abs(image.height() - 300.0 * size.height() / size.width()) <= 1,
             qPrintable(QString::number(image.height())));
    // poppler has to agree on the stored file, so the service's figure is not only checked against
    // itself.
    QCOMPARE(pdfinfoPageSize(storedPdf(*client, token, id), page), size);
}

// Boxes are in points from the top-left corner of the visible page, with y growing downwards, as
// in the rendered picture.
void TestRealWorld::addImage_landsOnTheVisiblePageOnly_data()
{
    QTest::addColumn<QByteArray>("pdf");
    QTest::addColumn<int>("page");
    QTest::addColumn<QRect>("box");
    QTest::addColumn<int>("status");

    const QByteArray beyond = realWorld("cropbox-beyond-mediabox_1155r.pdf");
    const QByteArray emptyBoxes = realWorld("empty-page-boxes_boundingBox_invalid.pdf");
    QTest::newRow("crop box beyond: on the page")
        << beyond << 0 << QRect(400, 600, 100, 100) << 200;
    // The page is drawn at 595 x 842, so a box starting at (700, 900) lies wholly beyond it, even
    // though the crop box reaches that far.
    QTest::newRow("crop box beyond: inside the crop box, off the page")
        << beyond << 0 << QRect(700, 900, 100, 100) << 422;
    // The box ends at (600, 780) on a page of 612 x 792. It fits only if the service takes the
    // same page size as poppler.
    QTest::newRow("empty media box: bottom right")
        << emptyBoxes << 0 << QRect(500, 680, 100, 100) << 200;
    // Ends at (790, 590) on a page of 800 x 600, just inside the bottom-right corner.
    QTest::newRow("empty crop box: bottom right")
        << emptyBoxes << 1 << QRect(690, 490, 100, 100) << 200;
}

void TestRealWorld::addImage_landsOnTheVisiblePageOnly()
{
    QFETCH(QByteArray, pdf);
    QFETCH(int, page);
    QFETCH(QRect, box);
    QFETCH(int, status);

    const QByteArray id = upload(pdf);
    const QByteArray before = storedPdf(*client, token, id);
    // arg() fills the lowest-numbered place that is left, so the calls must follow the order page,
    // x, y, w, h.
    const QByteArray query = QString("/add-image?page=%1&x=%2&y=%3&w=%4&h=%5")
                                 .arg(page)
                                 .arg(box.x())
                                 .arg(box.y())
                                 .arg(box.width())
                                 .arg(box.height())
                                 .toLatin1();
    const httplib::Result reply =
        postFile(*client, token, documentPath(id, query), redPng(), "picture.png");
    QCOMPARE(statusOf(reply), status);
    if (status != 200) {
        // A refused picture must leave the stored file as it was, byte for byte.
        QCOMPARE(storedPdf(*client, token, id), before);
        return;
    }
    const QImage image = renderedPage(storedPdf(*client, token, id), page);
    // The box's own coordinates serve as pixel positions, because the picture has about one pixel
    // per point. For the box at (400, 600) the centre is (449, 649), which has to be red.
    QVERIFY(isRed(image.pixel(box.center())));
    // Five points up and left of the corner must not be red, or the picture was drawn too large or
    // too far towards the top left.
    QVERIFY(!isRed(image.pixel(box.topLeft() - QPoint(5, 5))));
}

void TestRealWorld::redact_coversTheDrawnPage_data()
{
    QTest::addColumn<QByteArray>("pdf");
    QTest::addColumn<int>("page");
    QTest::addColumn<QRect>("box");
    QTest::addColumn<int>("status");

    const QByteArray beyond = realWorld("cropbox-beyond-mediabox_1155r.pdf");
    const QByteArray emptyBoxes = realWorld("empty-page-boxes_boundingBox_invalid.pdf");
    QTest::newRow("empty media box") << emptyBoxes << 0 << QRect(72, 72, 100, 40) << 200;
    QTest::newRow("empty crop box") << emptyBoxes << 1 << QRect(600, 400, 100, 40) << 200;
    QTest::newRow("crop box outside the media box")
        << emptyBoxes << 2 << QRect(72, 72, 100, 40) << 200;
    // The box reaches down to y = 740 on a page 842 high, so it is wholly visible, unlike the one
    // in the next row.
    QTest::newRow("crop box beyond: on the page") << beyond << 0 << QRect(400, 700, 100, 40) << 200;
    QTest::newRow("crop box beyond: off the page")
        << beyond << 0 << QRect(700, 900, 100, 40) << 422;
}

void TestRealWorld::redact_coversTheDrawnPage()
{
    QFETCH(QByteArray, pdf);
    QFETCH(int, page);
    QFETCH(QRect, box);
    QFETCH(int, status);

    const QByteArray id = upload(pdf);
    // Taken before redacting, because the page must keep its size whatever is done to its boxes.
    const QSize size = pdfinfoPageSize(storedPdf(*client, token, id), page);
    // The operation takes a list of boxes, so this single one is wrapped in an array when it is
    // sent.
    const QJsonObject redaction{
        {"page", page}, {"x", box.x()}, {"y", box.y()}, {"w", box.width()}, {"h", box.height()}};
    const httplib::Result reply =
        postOperation(*client, token, id, "redact", QJsonDocument(QJsonArray{redaction}).toJson());
    QCOMPARE(statusOf(reply), status);
    if (status != 200)
        return;
    const QByteArray redacted = storedPdf(*client, token, id);
    QCOMPARE(pdfinfoPageSize(redacted, page), size);
    const QImage image = renderedPage(redacted, page);
    // pdftoppm rounds a page of 595.28 points up to 596 pixels.
    QVERIFY(std::abs(image.width() - size.width()) <= 1);
    QVERIFY(std::abs(image.height() - size.height()) <= 1);
    // Pure black at the centre shows that the box was placed by the visible page and not by a box
    // in the file that is empty or too large.
    QCOMPARE(qGray(image.pixel(box.center())), 0);
}

void TestRealWorld::redact_keepsTheWordsOutsideTheBox_data()
{
    QTest::addColumn<QByteArray>("pdf");

    for (const char *name :
         {"arabic-redaction_ArabicCIDTrueType.pdf", "redact-splits-words_1350.pdf",
          "ligature-after-redact_file_url_link.pdf", "cropbox-beyond-mediabox_9713.pdf",
          "redact-thai_13211.pdf"})
        QTest::newRow(name) << realWorld(name);
}

// A box of 4 x 4 points in the corner takes nothing but the corner: the lines of the page read
// back as before, the same words in the same order, in every script, with no letters in forms the
// page did not have.
void TestRealWorld::redact_keepsTheWordsOutsideTheBox()
{
    QFETCH(QByteArray, pdf);

    const QByteArray id = upload(pdf);
    QVERIFY(!id.isEmpty());
    // Read without the flag for drawing order that the stamp tests pass, so the lines come as
    // pdftotext lays them out.
    const QString before = pdfToText(storedPdf(*client, token, id), 0);
    const httplib::Result reply = postOperation(*client, token, id, "redact",
                                                R"([{"page": 0, "x": 0, "y": 0, "w": 4, "h": 4}])");
    QVERIFY2(statusOf(reply) == 200, qPrintable(jsonOf(reply)["detail"].toString()));
    const QString after = pdfToText(storedPdf(*client, token, id), 0);

    // simplified() trims each line and turns runs of white space into one space, so "a  b " equals
    // "a b". Empty lines are dropped, which leaves changes in spacing out of the comparison.
    const auto linesOf = [](const QString &text) {
        QStringList lines;
        for (const QString &line : text.split('\n')) {
            const QString words = line.simplified();
            if (!words.isEmpty())
                lines.append(words);
        }
        return lines;
    };
    QStringList left = linesOf(after);
    qsizetype words = 0;
    qsizetype lost = 0;
    QStringList changed;
    for (const QString &line : linesOf(before)) {
        // Words in a simplified line are parted by exactly one space, so they number one more than
        // the spaces.
        const qsizetype count = line.count(' ') + 1;
        words += count;
        // Each match is taken out of the list, so a line that stood twice before must stand twice
        // after. A line with any change counts all its words as lost.
        if (!left.removeOne(line)) {
            lost += count;
            changed.append(line);
        }
    }
    // Without this a page that gave no text would pass, as 0 lost words are within 2 percent of 0.
    QVERIFY(words > 0);
    // Whole-number division makes this strict for short pages: with fewer than 50 words the limit
    // is 0 and no line may change, while 120 words allow 2.
    QVERIFY2(lost <= words * 2 / 100, qPrintable(QString("%1 of %2 words on changed lines: %3")
                                                     .arg(lost)
                                                     .arg(words)
                                                     .arg(changed.mid(0, 5).join(" | "))));
    // Forms that the page already had may stay. Only a character that is new to the page fails.
    for (const QChar c : after)
        QVERIFY2(!isPresentationForm(c) || before.contains(c), qPrintable(QString(c)));
}

void TestRealWorld::upload_refusesOnlyWhatNeedsAPassword_data()
{
    QTest::addColumn<QByteArray>("pdf");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");

    // The page itself can be read without a password, so the encrypted attachment is no reason to
    // refuse the file.
    QTest::newRow("only an attached file encrypted")
        << realWorld("refused-as-password-protected_encrypted-attachment.pdf") << 201 << "Example";
    // An empty user password means that any reader opens the file without asking, so the upload is
    // accepted.
    QTest::newRow("empty user password, AES-256")
        << encryptedPdf(samplePdf("Open", 1), "") << 201 << "Open";
    QTest::newRow("a password") << encryptedPdf(samplePdf("Closed", 1), "secret") << 422
                                << QString();
    // The empty password gives the key that its /U entry confirms, yet its streams do not
    // decrypt with it (nor in poppler, which shows an empty page): damaged, not protected.
    QTest::newRow("40-bit RC4 under version 4, streams that do not decrypt")
        << realWorld("refused-as-password-protected_19484_1.pdf") << 422 << QString();
}

void TestRealWorld::upload_refusesOnlyWhatNeedsAPassword()
{
    QFETCH(QByteArray, pdf);
    QFETCH(int, status);
    QFETCH(QString, text);

    const httplib::Result reply = uploadPdf(*client, token, "doc.pdf", pdf);
    QCOMPARE(statusOf(reply), status);
    if (status != 201) {
        // Only the file that needs a password is refused for one.
        QCOMPARE(jsonOf(reply)["detail"].toString().contains("password"),
                 QString(QTest::currentDataTag()) == "a password");
        return;
    }
    const QByteArray stored = storedPdf(*client, token, idOf(reply));
    QVERIFY(qpdfChecksClean(stored));
    // What is stored has no encryption left, even when the upload had some, so later operations
    // need no password.
    QVERIFY(QString::fromUtf8(runTool("pdfinfo", {"{}"}, stored).value_or(""))
                .contains(QRegularExpression("Encrypted: +no")));
    QVERIFY2(pdfToText(stored).contains(text), qPrintable(pdfToText(stored)));
}

void TestRealWorld::export_writesControlCharactersBetweenWordsAsSpaces_data()
{
    QTest::addColumn<QByteArray>("format");

    QTest::newRow("txt") << QByteArray("txt");
    QTest::newRow("docx") << QByteArray("docx");
}

void TestRealWorld::export_writesControlCharactersBetweenWordsAsSpaces()
{
    QFETCH(QByteArray, format);

    const QByteArray pdf = generated("control characters between words");
    // The fixture does what the real file does: poppler reads control characters.
    QVERIFY(pdfToText(pdf).contains(QString("Overview") + QChar(2) + "of"));
    // The upload comes after the check on the fixture: if poppler did not read the control
    // character there, a correct export would prove nothing.
    const QByteArray id = upload(pdf);
    const httplib::Result reply =
        client->Get(documentPath(id, "/convert?to=" + format), bearer(token));
    QCOMPARE(statusOf(reply), 200);
    QByteArray text = QByteArray::fromStdString(reply->body);
    // A docx file is a zip archive with its text in word/document.xml. If unzip fails the text is
    // empty, and the check below fails with it.
    if (format == "docx")
        text = runTool("unzip", {"-p", "{}", "word/document.xml"}, text).value_or("");
    // The fixture has U+0002 between "Overview" and "of". A space must stand there in the export,
    // as dropping the character would join the words into "Overviewof".
    QVERIFY2(text.contains("Overview of the service"), text.constData());
}

QTEST_MAIN(TestRealWorld)
#include "tst_realworld.moc"
