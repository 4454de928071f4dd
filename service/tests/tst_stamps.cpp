// Text stamps, watermarks and images laid over real pages, upright at the place asked for
// whatever the page's rotation and crop box; checked with pdftotext and pdftoppm.
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

namespace {

// Drives a running service over HTTP: each test uploads a small PDF, posts an edit, then reads the
// stored file back and judges it by extracted text, word boxes or rendered pixels. Each _data
// function supplies rows for the test of the same name, and each row gets a document of its own.
// The service, client and token set up in initTestCase are shared by all tests. Refused edits are
// checked by status, by the presence of an explanation, and by the stored bytes staying as they
// were.
const QRectF kA4(0, 0, 595, 842);

// The image is written through a QBuffer into the byte array, so no temporary file is needed. The
// format is the name of a Qt image writer, such as "png" or "jpg".
QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// 64 by 48 has the same 4:3 shape as the 240 by 180 box in the image tests, so the picture can
// fill that box without being stretched or leaving a margin.
QImage filled(const QColor &color)
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// Limits instead of an exact match, because the JPEG row is lossy. White still fails: its red is
// 255, but so are its green and blue.
bool isRed(QRgb pixel)
{
    return qRed(pixel) > 200 && qGreen(pixel) < 60 && qBlue(pixel) < 60;
}

// A blank A4 page: whatever shows on it after an edit was drawn by the edit.
QByteArray blankPdf(int pages)
{
    QByteArray kids;
    // The second entry is a placeholder for the page tree, object 2. It has to hold its place now
    // because its Kids list is only known after the loop.
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>", ""};
    for (int page = 0; page < pages; ++page) {
        // Objects 1 and 2 are the catalog and the page tree, so page index 0 is object 3. Three
        // pages give "3 0 R 4 0 R 5 0 R ".
        kids += QByteArray::number(page + 3) + " 0 R ";
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    return assemblePdf(objects);
}

} // namespace

class TestStamps : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void addText_isExtractableInEveryScript_data();
    void addText_isExtractableInEveryScript();
    void addText_sitsAtTheVisibleTopLeft_data();
    void addText_sitsAtTheVisibleTopLeft();
    void addText_refusesTextWithNothingToDraw_data();
    void addText_refusesTextWithNothingToDraw();
    void watermark_crossesEveryPageHalfTransparent_data();
    void watermark_crossesEveryPageHalfTransparent();
    void addImage_coversTheBoxOnTheVisiblePage_data();
    void addImage_coversTheBoxOnTheVisiblePage();
    void addImage_refusesWhatCannotBePlaced_data();
    void addImage_refusesWhatCannotBePlaced();

private:
    QByteArray upload(const QByteArray &pdf);

    // Declared before the client, so it is destroyed after it.
    ServiceProcess service;
    std::unique_ptr<httplib::Client> client;
    QByteArray token;
};

// Qt Test runs this once before the other tests, and a failed check here keeps them from running,
// so they can use client and token without checking them.
void TestStamps::initTestCase()
{
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    client = service.client();
    token = service.newSignedInUser("alma@example.com");
    QVERIFY(!token.isEmpty());
}

void TestStamps::cleanupTestCase()
{
    QVERIFY(service.stop());
}

// Edits change the stored file, so tests take a fresh document here instead of sharing one.
QByteArray TestStamps::upload(const QByteArray &pdf)
{
    return idOf(uploadPdf(*client, token, "doc.pdf", pdf));
}

void TestStamps::addText_isExtractableInEveryScript_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("latin") << QString("Approved by Alma, 3 March");
    QTest::newRow("cyrillic") << QString::fromUtf8("Утверждено: Алма Ёлкина");
    QTest::newRow("chinese") << QString::fromUtf8("已批准 合同");
    // Ideographs that look like radicals, which fonts draw with the same glyphs.
    QTest::newRow("japanese") << QString::fromUtf8("日本 一月 承認済み");
    // One string that needs Latin, Cyrillic and Chinese glyphs, so a font that covers just one
    // script is not enough.
    QTest::newRow("mixed") << QString::fromUtf8("OK — ок — 可");
    // 马 and the radical ⻢ share a glyph in the CJK fonts.
    QTest::newRow("latin, cyrillic and chinese") << QString::fromUtf8("Zebra Жираф 斑马");
    QTest::newRow("greek") << QString::fromUtf8("Εγκρίθηκε από την Άλμα");
    QTest::newRow("korean") << QString::fromUtf8("승인됨 계약서");
    // Right-to-left text has to be extracted in the order it was typed, since the test looks for
    // the string unchanged.
    QTest::newRow("arabic") << QString::fromUtf8("تمت الموافقة");
    QTest::newRow("hebrew") << QString::fromUtf8("אושר סופית");
}

void TestStamps::addText_isExtractableInEveryScript()
{
    QFETCH(QString, text);

    // Three pages with the stamp on the middle one, which leaves a neighbour on each side to
    // compare.
    const QByteArray id = upload(samplePdf("Stamped", 3));
    const QByteArray before = storedPdf(*client, token, id);
    // Pages are counted from 0, so this is the second of three.
    const QJsonObject body{{"text", text}, {"page", 1}};
    const httplib::Result reply =
        postOperation(*client, token, id, "add-text", QJsonDocument(body).toJson());
    QCOMPARE(statusOf(reply), 200);
    QCOMPARE(jsonOf(reply)["pages"].toInt(), 3);

    const QByteArray stamped = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(stamped));
    // The extracted characters must be the very ones sent. A look-alike with the same glyph but
    // another code point fails here, even though the page would look right.
    QVERIFY2(pdfToText(stamped, 1).contains(text), qPrintable(pdfToText(stamped, 1)));
    for (int page : {0, 2})
        QCOMPARE(pdfToText(stamped, page), pdfToText(before, page));
}

void TestStamps::addText_sitsAtTheVisibleTopLeft_data()
{
    QTest::addColumn<QRectF>("cropBox");
    QTest::addColumn<int>("rotation");

    QTest::newRow("plain") << kA4 << 0;
    QTest::newRow("turned 90") << kA4 << 90;
    QTest::newRow("turned 180") << kA4 << 180;
    QTest::newRow("turned 270") << kA4 << 270;
    // The visible page starts at 100,150 in PDF coordinates, so a stamp measured from the origin
    // of the media box would land in the wrong place.
    QTest::newRow("cropped away from the origin") << QRectF(100, 150, 400, 500) << 0;
    // A crop of 400 by 500 turned by 90 is seen as 500 wide and 400 high.
    QTest::newRow("cropped and turned 90") << QRectF(100, 150, 400, 500) << 90;
    QTest::newRow("cropped and turned 270") << QRectF(60, 80, 300, 600) << 270;
}

void TestStamps::addText_sitsAtTheVisibleTopLeft()
{
    QFETCH(QRectF, cropBox);
    QFETCH(int, rotation);

    const QByteArray id = upload(withPageBoxes(samplePdf("Boxes", 1), cropBox, rotation));
    QCOMPARE(statusOf(postOperation(*client, token, id, "add-text",
                                    R"({"text": "Stampword", "page": 0})")),
             200);
    const QRectF box = wordBox(storedPdf(*client, token, id), 0, "Stampword");
    QVERIFY2(!box.isEmpty(), "the stamp is not found");
    // Upright: wider than high, near the corner the reader sees first.
    QVERIFY2(box.width() > box.height(),
             qPrintable(QString("%1x%2").arg(box.width()).arg(box.height())));
    // One pair of limits serves all rows, so the box must be measured on the page as the reader
    // sees it: 20 to 60 from its left and top edges, whatever the crop and rotation.
    QVERIFY2(box.left() >= 20 && box.left() <= 60 && box.top() >= 20 && box.top() <= 60,
             qPrintable(QString("at %1,%2").arg(box.left()).arg(box.top())));
}

void TestStamps::addText_refusesTextWithNothingToDraw_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << QString();
    QTest::newRow("spaces") << QString("   ");
    // Tab, carriage return, line feed and U+0001: the string is not empty, yet nothing in it
    // leaves a mark.
    QTest::newRow("control characters") << QString("\t\r\n\x01");
    // Shows that 2001 characters are too many; where exactly the limit lies is not pinned here.
    QTest::newRow("too long") << QString(2001, 'x');
}

void TestStamps::addText_refusesTextWithNothingToDraw()
{
    QFETCH(QString, text);

    const QByteArray id = upload(samplePdf("Stamped", 1));
    const QByteArray before = storedPdf(*client, token, id);
    // Both operations can use the same document because a refusal must leave it untouched. The
    // bytes are compared once, after the loop.
    for (const char *operation : {"add-text", "watermark"}) {
        const QJsonObject body{{"text", text}, {"page", 0}};
        const httplib::Result reply =
            postOperation(*client, token, id, operation, QJsonDocument(body).toJson());
        QCOMPARE(statusOf(reply), 422);
        QVERIFY(!jsonOf(reply)["detail"].toString().isEmpty());
    }
    QCOMPARE(storedPdf(*client, token, id), before);
}

void TestStamps::watermark_crossesEveryPageHalfTransparent_data()
{
    QTest::addColumn<QRectF>("cropBox");
    QTest::addColumn<int>("rotation");

    QTest::newRow("plain") << kA4 << 0;
    QTest::newRow("turned 90") << kA4 << 90;
    QTest::newRow("cropped and turned 270") << QRectF(50, 100, 400, 600) << 270;
}

void TestStamps::watermark_crossesEveryPageHalfTransparent()
{
    QFETCH(QRectF, cropBox);
    QFETCH(int, rotation);

    // The first page differs in size and rotation from the other two.
    const QByteArray id = upload(withPageBoxes(blankPdf(3), cropBox, rotation));
    // The body names no page: a watermark goes on all of them.
    const httplib::Result reply =
        postOperation(*client, token, id, "watermark", R"({"text": "CONFIDENTIAL"})");
    QCOMPARE(statusOf(reply), 200);

    const QByteArray marked = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(marked));
    QCOMPARE(cleanPageCount(marked), 3);
    for (int page = 0; page < 3; ++page) {
        // pdftotext reads diagonal text letter by letter.
        QVERIFY2(pdfToText(marked, page, true)
                     .remove(QRegularExpression("\\s"))
                     .contains("CONFIDENTIAL"),
                 qPrintable(QString::number(page)));
        const QImage image = renderedPage(marked, page);
        QVERIFY(!image.isNull());
        // Starts as a null rectangle. Uniting it with each marked pixel makes it grow into the
        // bounds of everything drawn, and on a blank page that is the watermark alone.
        QRect drawn;
        int darkest = 255;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const int grey = qGray(image.pixel(x, y));
                // Values from 250 up count as paper, so faint edge smoothing does not widen the
                // bounds.
                if (grey < 250)
                    drawn |= QRect(x, y, 1, 1);
                darkest = std::min(darkest, grey);
            }
        }
        // Corner to corner across the page, and the page shows through it.
        QVERIFY2(drawn.width() > image.width() / 2 && drawn.height() > image.height() / 2,
                 qPrintable(QString("%1x%2 of %3x%4")
                                .arg(drawn.width())
                                .arg(drawn.height())
                                .arg(image.width())
                                .arg(image.height())));
        // Opaque black letters would bring this close to 0. Staying above 150 means that even the
        // darkest pixel is a light grey.
        QVERIFY2(darkest > 150, qPrintable(QString::number(darkest)));
    }
}

void TestStamps::addImage_coversTheBoxOnTheVisiblePage_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QRectF>("cropBox");
    QTest::addColumn<int>("rotation");

    QTest::newRow("png") << QByteArray("png") << kA4 << 0;
    QTest::newRow("jpeg") << QByteArray("jpg") << kA4 << 0;
    QTest::newRow("bmp") << QByteArray("bmp") << kA4 << 0;
    QTest::newRow("turned 90") << QByteArray("png") << kA4 << 90;
    QTest::newRow("turned 180") << QByteArray("png") << kA4 << 180;
    QTest::newRow("cropped and turned 270") << QByteArray("png") << QRectF(40, 60, 500, 700) << 270;
}

void TestStamps::addImage_coversTheBoxOnTheVisiblePage()
{
    QFETCH(QByteArray, format);
    QFETCH(QRectF, cropBox);
    QFETCH(int, rotation);

    // The second page is there to show that the image lands on page 0 only.
    const QByteArray id = upload(withPageBoxes(blankPdf(2), cropBox, rotation));
    // Exactly what the client sends.
    const httplib::Result reply =
        postFile(*client, token, documentPath(id, "/add-image?page=0&x=72&y=72&w=240&h=180"),
                 encoded(filled(Qt::red), format), "picture." + format);
    QCOMPARE(statusOf(reply), 200);

    const QByteArray edited = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(edited));
    const QImage page = renderedPage(edited, 0);
    // The box runs from 72 to 312 across and from 72 to 252 down, counted from the visible top
    // left at one pixel per point. The points are 4 inside the top left corner, the centre (72 +
    // 120, 72 + 90), and 4 inside the bottom right corner.
    for (const QPoint inside : {QPoint(76, 76), QPoint(192, 162), QPoint(308, 248)})
        QVERIFY2(isRed(page.pixel(inside)),
                 qPrintable(QString("%1,%2").arg(inside.x()).arg(inside.y())));
    // Four points, each 4 beyond one side: 68 is 72 - 4, 316 is 312 + 4 and 256 is 252 + 4. An
    // image drawn too large or shifted turns at least one of them red.
    for (const QPoint outside :
         {QPoint(68, 162), QPoint(192, 68), QPoint(316, 162), QPoint(192, 256)})
        QVERIFY2(!isRed(page.pixel(outside)),
                 qPrintable(QString("%1,%2").arg(outside.x()).arg(outside.y())));
    const QImage otherPage = renderedPage(edited, 1);
    QCOMPARE(otherPage.pixel(192, 162), qRgb(255, 255, 255));
}

// The statuses fall into three groups: 415 for content that is not an accepted image type, 422 for
// a request that is readable but cannot be carried out, 400 for a missing or malformed parameter.
void TestStamps::addImage_refusesWhatCannotBePlaced_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<int>("status");

    const QByteArray box = "?page=0&x=72&y=72&w=240&h=180";
    const QByteArray png = encoded(filled(Qt::red), "png");
    QTest::newRow("gif") << box << QByteArray("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 19) << 415;
    QTest::newRow("text") << box << QByteArray("a picture of a cat") << 415;
    QTest::newRow("a pdf") << box << samplePdf("Not an image", 1) << 415;
    QTest::newRow("empty") << box << QByteArray() << 415;
    // A PNG signature takes 8 bytes and the header chunk 25, so 40 bytes are enough to recognise
    // the type but not to decode the picture. Hence 422 and not 415.
    QTest::newRow("png cut short") << box << png.left(40) << 422;
    // The test uploads two pages, so index 2 is the first one past the end.
    QTest::newRow("page past the end") << QByteArray("?page=2&x=72&y=72&w=240&h=180") << png << 422;
    QTest::newRow("negative page") << QByteArray("?page=-1&x=72&y=72&w=240&h=180") << png << 422;
    QTest::newRow("no width") << QByteArray("?page=0&x=72&y=72&w=0&h=180") << png << 422;
    // The page is 595 wide, so a box starting at 900 does not touch it at all.
    QTest::newRow("off the page") << QByteArray("?page=0&x=900&y=72&w=240&h=180") << png << 422;
    QTest::newRow("no page") << QByteArray("?x=72&y=72&w=240&h=180") << png << 400;
    QTest::newRow("no position") << QByteArray("?page=0&w=240&h=180") << png << 400;
    QTest::newRow("words for numbers")
        << QByteArray("?page=0&x=left&y=72&w=240&h=180") << png << 400;
}

void TestStamps::addImage_refusesWhatCannotBePlaced()
{
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, image);
    QFETCH(int, status);

    const QByteArray id = upload(blankPdf(2));
    const QByteArray before = storedPdf(*client, token, id);
    // The file is called picture.png in every row, even for plain text and a PDF, so the 415 rows
    // pass only if the service looks at the content and not at the name.
    const httplib::Result reply =
        postFile(*client, token, documentPath(id, "/add-image" + query), image, "picture.png");
    QCOMPARE(statusOf(reply), status);
    QVERIFY(!jsonOf(reply)["detail"].toString().isEmpty());
    QCOMPARE(storedPdf(*client, token, id), before);
}

// A Q_OBJECT class defined in a .cpp file needs its moc output included there, after the class.
QTEST_MAIN(TestStamps)
#include "tst_stamps.moc"
