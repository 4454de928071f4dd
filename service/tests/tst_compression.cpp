// Compression: smaller files that show and read the same, files left alone when they would not
// shrink, and streams that would inflate past what the service decodes refused up front.
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QJsonArray>
#include <QTest>

#include <zlib.h>

namespace {

// A page of text and a photograph-like picture, every stream stored without compression.
QByteArray loosePdf()
{
    QByteArray content;
    for (int line = 0; line < 60; ++line)
        content += helveticaText(72, 780 - line * 12,
                                 "Line " + QByteArray::number(line) +
                                     " of a page stored without compression");
    // The matrix places the 300 by 200 picture at 150, 40, one pixel to a point. It is painted
    // after the text and so lies over the lower lines where they reach that far.
    content += "q 300 0 0 200 150 40 cm /Im Do Q\n";
    // Three bytes a pixel make 300 * 200 * 3 = 180,000 bytes. Red and green rise smoothly across
    // and down, while blue falls back to 0 wherever x + y reaches 256.
    QByteArray pixels;
    for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 300; ++x) {
            pixels += char(x * 255 / 300);
            pixels += char(y * 255 / 200);
            pixels += char((x + y) % 256);
        }
    }
    // Objects are referred to by their place in this list, from 1 to 6, so a new one belongs at
    // the end. Both lengths come from the data itself; the line break before the picture's
    // endstream is not part of its length.
    return assemblePdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << "
         "/Font << /Helv 5 0 R >> /XObject << /Im 6 0 R >> >> >>",
         "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content +
             "endstream",
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
         "<< /Type /XObject /Subtype /Image /Width 300 /Height 200 /ColorSpace /DeviceRGB "
         "/BitsPerComponent 8 /Length " +
             QByteArray::number(pixels.size()) + " >>\nstream\n" + pixels + "\nendstream"});
}

// A deflated stream of `size` zero bytes, made a megabyte at a time.
QByteArray deflatedZeros(qint64 size)
{
    // Zeroed fields make zlib use its own allocator; deflateInit reads them.
    z_stream stream{};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    QByteArray zeros(1024 * 1024, '\0');
    QByteArray out;
    QByteArray buffer(64 * 1024, '\0');
    // The count moves in whole chunks, so a size that is no multiple of 1 MiB is rounded up. A
    // size of 0 skips the loop and gives no stream at all.
    for (qint64 written = 0; written < size; written += zeros.size()) {
        stream.next_in = reinterpret_cast<Bytef *>(zeros.data());
        stream.avail_in = uInt(zeros.size());
        // Only the last chunk may finish the stream: for 300 MiB that is the round starting at 299
        // MiB.
        const int flush = written + zeros.size() >= size ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer means that zlib may hold more, so the same chunk goes on until some
        // room is left over. zlib advances next_in itself.
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer.data());
            stream.avail_out = uInt(buffer.size());
            deflate(&stream, flush);
            out.append(buffer.constData(), buffer.size() - qsizetype(stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

// A page whose small content stream inflates to `inflated` bytes.
QByteArray inflatingPdf(qint64 inflated)
{
    // Zeros deflate about a thousandfold, so 300 MiB become roughly 300 KB. The page's /Length
    // gives only that small size.
    const QByteArray content = deflatedZeros(inflated);
    return assemblePdf({"<< /Type /Catalog /Pages 2 0 R >>",
                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
                        "<< /Length " + QByteArray::number(content.size()) +
                            " /Filter /FlateDecode >>\nstream\n" + content + "\nendstream"});
}

// Mean difference in grey level per pixel, from 0 for equal pictures to 255. The loops follow the
// size of `a`, so `b` must be at least as large; an empty `a` gives NaN, which fails a "less than"
// check.
double meanDifference(const QImage &a, const QImage &b)
{
    double total = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x)
            total += std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y)));
    }
    return total / (a.width() * a.height());
}

} // namespace

class TestCompression : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void compress_makesTheFileSmallerAndKeepsWhatItShows();
    void compress_leavesAFileThatWouldNotShrinkAlone();
    void compress_refusesStreamsThatInflateTooFar();

private:
    // Declared before the client, so it is destroyed after it.
    ServiceProcess service;
    std::unique_ptr<httplib::Client> client;
    QByteArray token;
};

// A failed check here makes Qt Test skip every test, so the tests can rely on a running service
// and a token.
void TestCompression::initTestCase()
{
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    client = service.client();
    token = service.newSignedInUser("alma@example.com");
    QVERIFY(!token.isEmpty());
}

void TestCompression::cleanupTestCase()
{
    QVERIFY(service.stop());
}

void TestCompression::compress_makesTheFileSmallerAndKeepsWhatItShows()
{
    const QByteArray id = idOf(uploadPdf(*client, token, "loose.pdf", loosePdf()));
    // Read back from the service, because the sizes in the reply are compared with the stored file
    // and not with what was sent.
    const QByteArray before = storedPdf(*client, token, id);
    // As the client sends it: an empty body without a content type.
    const httplib::Result reply = postOperation(*client, token, id, "compress");
    QCOMPARE(statusOf(reply), 200);
    QCOMPARE(jsonOf(reply)["compressed"].toBool(), true);
    QCOMPARE(jsonOf(reply)["bytes_before"].toInteger(), before.size());

    const QByteArray after = storedPdf(*client, token, id);
    QCOMPARE(jsonOf(reply)["bytes_after"].toInteger(), after.size());
    // The raw pixels alone are 180,000 bytes, so halving the file takes more than packing the
    // text.
    QVERIFY2(after.size() < before.size() / 2,
             qPrintable(QString("%1 -> %2 bytes").arg(before.size()).arg(after.size())));
    QVERIFY(qpdfChecksClean(after));
    QCOMPARE(cleanPageCount(after), 1);
    QCOMPARE(pdfToText(after), pdfToText(before));
    // The picture is now a JPEG, which pays off for photographs.
    const std::optional<QByteArray> images = runTool("pdfimages", {"-list", "{}"}, after);
    // The output is optional, so it is checked before it is dereferenced.
    QVERIFY(images);
    QVERIFY2(images->contains(" jpeg "), images->constData());
    // JPEG loses detail, so the renderings cannot be compared for equality; a mean below 2 of 255
    // grey levels is accepted.
    const double difference = meanDifference(renderedPage(before, 0), renderedPage(after, 0));
    QVERIFY2(difference < 2, qPrintable(QString::number(difference)));
}

void TestCompression::compress_leavesAFileThatWouldNotShrinkAlone()
{
    const QByteArray id = idOf(uploadPdf(*client, token, "loose.pdf", loosePdf()));
    QCOMPARE(statusOf(postOperation(*client, token, id, "compress")), 200);
    // The first pass brings the file to its compact form, which the second pass must find nothing
    // to gain on.
    const QByteArray compact = storedPdf(*client, token, id);
    // Entries carry a modified time as well, so comparing whole lists also shows that the second
    // pass did not touch the document's date.
    const QJsonArray listBefore =
        jsonOf(client->Get("/api/pdf/list", bearer(token)))["pdfs"].toArray();

    const httplib::Result again = postOperation(*client, token, id, "compress");
    QCOMPARE(statusOf(again), 200);
    QCOMPARE(jsonOf(again)["compressed"].toBool(), false);
    QVERIFY(!jsonOf(again)["note"].toString().isEmpty());
    QCOMPARE(jsonOf(again)["bytes_after"].toInteger(), compact.size());
    QCOMPARE(storedPdf(*client, token, id), compact);
    QCOMPARE(jsonOf(client->Get("/api/pdf/list", bearer(token)))["pdfs"].toArray(), listBefore);
}

void TestCompression::compress_refusesStreamsThatInflateTooFar()
{
    const QByteArray id =
        idOf(uploadPdf(*client, token, "bomb.pdf", inflatingPdf(300LL * 1024 * 1024)));
    // The upload is accepted; the refusal has to come from the compress operation.
    QVERIFY(!id.isEmpty());
    const QByteArray before = storedPdf(*client, token, id);
    const httplib::Result reply = postOperation(*client, token, id, "compress");
    QCOMPARE(statusOf(reply), 422);
    QVERIFY(jsonOf(reply)["detail"].toString().contains("inflates"));
    QCOMPARE(storedPdf(*client, token, id), before);
    // A further request shows that the service survived the attempt.
    QCOMPARE(statusOf(client->Get("/api/me", bearer(token))), 200);
}

QTEST_MAIN(TestCompression)
#include "tst_compression.moc"
