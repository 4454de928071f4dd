// Rotating, deleting, moving, splitting and merging pages of real PDFs, each result checked with
// qpdf, pdfinfo and pdftotext.
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

// Drives a running service over HTTP to edit the pages of uploaded PDFs and reads the stored
// result back to judge it. One service process, one client and one signed-in user are set up first
// and shared by the tests, while each test uploads its own document, so no test depends on the
// edits of another. Pages are recognised after a move by the footer drawn into them, which keeps
// the number the page had in its source. Tests of refused edits also check that nothing was
// stored: the document's bytes stay the same, or for a split the number of documents.
class TestPageEdits : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void rotate_addsToThePagesRotation_data();
    void rotate_addsToThePagesRotation();
    void rotate_refusesTurnsThatAreNoQuarterTurns();
    void deletePage_removesThatPageOnly();
    void deletePage_refusesTheOnlyPage();
    void reorder_putsPagesInTheNewOrder();
    void reorder_refusesWhatIsNoPermutation_data();
    void reorder_refusesWhatIsNoPermutation();
    void split_makesANewDocumentOfTheRange_data();
    void split_makesANewDocumentOfTheRange();
    void split_refusesRangesOutsideTheDocument_data();
    void split_refusesRangesOutsideTheDocument();
    void merge_appendsTheOtherPdfsPages();
    void merge_refusesWhatIsNoReadablePdf_data();
    void merge_refusesWhatIsNoReadablePdf();
    void formFields_followTheirPages();

private:
    // Needs the client and token from initTestCase(). It passes on just the new document's id and
    // does not check the reply's status.
    QByteArray upload(const QByteArray &pdf, const QString &fileName = QStringLiteral("doc.pdf"));
    // The "Page N of M" footer of each page, as pdftotext reads it.
    QStringList footers(const QByteArray &pdf);

    // Declared before the client, so it is destroyed after it: members go in reverse order.
    ServiceProcess service;
    std::unique_ptr<httplib::Client> client;
    // Every document here belongs to this one user, so the document list also holds what earlier
    // tests uploaded.
    QByteArray token;
};

void TestPageEdits::initTestCase()
{
    // The address and the user both come from the running process, so the start has to be first.
    // If it fails, Qt Test runs none of the test functions.
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    client = service.client();
    token = service.newSignedInUser("alma@example.com");
    QVERIFY(!token.isEmpty());
}

void TestPageEdits::cleanupTestCase()
{
    QVERIFY(service.stop());
}

QByteArray TestPageEdits::upload(const QByteArray &pdf, const QString &fileName)
{
    return idOf(uploadPdf(*client, token, fileName, pdf));
}

QStringList TestPageEdits::footers(const QByteArray &pdf)
{
    // Static, so the pattern is compiled once and not on every call.
    static const QRegularExpression footer(QStringLiteral("Page \\d+ of \\d+"));
    QStringList found;
    // Adds one entry per page, in page order. A page without a footer adds an empty string, so a
    // comparison fails at that page and the later ones are not shifted.
    for (int page = 0; page < cleanPageCount(pdf); ++page)
        found.append(footer.match(pdfToText(pdf, page)).captured());
    return found;
}

void TestPageEdits::rotate_addsToThePagesRotation_data()
{
    // The first page is uploaded with the rotation "before", turned by "degrees", and must end at
    // "after", which is brought back into 0 to 270: 0 - 90 = -90 is stored as 270.
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("degrees");
    QTest::addColumn<int>("after");

    QTest::newRow("upright, a quarter turn") << 0 << 90 << 90;
    QTest::newRow("270, a quarter turn ends at 0") << 270 << 90 << 0;
    QTest::newRow("90, turned back") << 90 << -90 << 0;
    QTest::newRow("upright, turned back") << 0 << -90 << 270;
    // 180 + 450 = 630, and taking off one whole turn of 360 leaves 270.
    QTest::newRow("180, one and a quarter turns") << 180 << 450 << 270;
    QTest::newRow("90, a full turn") << 90 << 360 << 90;
    // 2147483610 is 23860929 quarter turns: a quarter turn more than whole turns.
    QTest::newRow("180, near the largest whole number") << 180 << 2147483610 << 270;
    // Here 180 - 2147483610 still fits an int, but in the row above 180 + 2147483610 = 2147483790
    // is past the largest int, 2147483647. The turn has to be reduced before it is added.
    QTest::newRow("180, near the smallest whole number") << 180 << -2147483610 << 90;
}

void TestPageEdits::rotate_addsToThePagesRotation()
{
    QFETCH(int, before);
    QFETCH(int, degrees);
    QFETCH(int, after);

    const QByteArray original = samplePdf("Turning", 3);
    // The crop box covers the whole page, so the rotation is what sets the first page apart from
    // the other two.
    const QByteArray id = upload(withPageBoxes(original, QRectF(0, 0, 595, 842), before));
    const httplib::Result reply =
        postOperation(*client, token, id, "rotate",
                      QStringLiteral(R"({"page": 0, "deg": %1})").arg(degrees).toUtf8());
    QCOMPARE(statusOf(reply), 200);
    QCOMPARE(jsonOf(reply)["pages"].toInt(), 3);

    const QByteArray rotated = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(rotated));
    // The zeros show that the pages not named in the request keep their rotation.
    QCOMPARE(pageRotations(rotated), (QList<int>{after, 0, 0}));
    // Only the turn changes: the content holds the same words in the order it draws them.
    QCOMPARE(pdfToText(rotated, -1, true).simplified(), pdfToText(original, -1, true).simplified());
}

void TestPageEdits::rotate_refusesTurnsThatAreNoQuarterTurns()
{
    const QByteArray id = upload(samplePdf("Turning", 1));
    // Read back from the service before the request, so that the last check compares two stored
    // states byte for byte.
    const QByteArray before = storedPdf(*client, token, id);
    const httplib::Result reply =
        postOperation(*client, token, id, "rotate", R"({"page": 0, "deg": 45})");
    QCOMPARE(statusOf(reply), 422);
    // Pins just the number, so the message must name the step that is accepted while its wording
    // stays free to change.
    QVERIFY(jsonOf(reply)["detail"].toString().contains("90"));
    QCOMPARE(storedPdf(*client, token, id), before);
}

void TestPageEdits::deletePage_removesThatPageOnly()
{
    const QByteArray id = upload(samplePdf("Deleting", 4));
    // Pages are counted from 0 in requests, so this deletes the page whose footer says "Page 2 of
    // 4".
    const httplib::Result reply =
        postOperation(*client, token, id, "delete-page", R"({"page": 1})");
    QCOMPARE(statusOf(reply), 200);
    QCOMPARE(jsonOf(reply)["pages"].toInt(), 3);

    const QByteArray edited = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(edited));
    // The footers are page content and are not rewritten: they still say "of 4" in a document that
    // now has three pages.
    QCOMPARE(footers(edited), (QStringList{"Page 1 of 4", "Page 3 of 4", "Page 4 of 4"}));
}

void TestPageEdits::deletePage_refusesTheOnlyPage()
{
    const QByteArray id = upload(samplePdf("Single", 1));
    const QByteArray before = storedPdf(*client, token, id);
    const httplib::Result reply =
        postOperation(*client, token, id, "delete-page", R"({"page": 0})");
    QCOMPARE(statusOf(reply), 422);
    // A document must keep at least one page, and the message has to say that this is the reason.
    QVERIFY(jsonOf(reply)["detail"].toString().contains("only page"));
    QCOMPARE(storedPdf(*client, token, id), before);
}

void TestPageEdits::reorder_putsPagesInTheNewOrder()
{
    const QByteArray id = upload(samplePdf("Moving", 4));
    // The list gives, for each new place, the old page that goes there. [2, 0, 3, 1] puts the
    // third page first; read the other way round, as the new place of each old page, it would put
    // the second page first, so the test tells the two readings apart.
    const httplib::Result reply =
        postOperation(*client, token, id, "reorder", R"({"order": [2, 0, 3, 1]})");
    QCOMPARE(statusOf(reply), 200);
    QCOMPARE(jsonOf(reply)["pages"].toInt(), 4);

    const QByteArray edited = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(edited));
    QCOMPARE(footers(edited),
             (QStringList{"Page 3 of 4", "Page 1 of 4", "Page 4 of 4", "Page 2 of 4"}));
}

void TestPageEdits::reorder_refusesWhatIsNoPermutation_data()
{
    // A body of the wrong shape gets 400. A proper list of whole numbers that does not name each
    // of the pages 0 to 3 exactly once gets 422.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    QTest::newRow("a page left out") << QByteArray(R"({"order": [0, 1, 2]})") << 422;
    QTest::newRow("a page too many") << QByteArray(R"({"order": [0, 1, 2, 3, 4]})") << 422;
    // Right length and every number in range, yet page 3 is missing. Checking length and range
    // alone would let this through and lose a page.
    QTest::newRow("a page twice") << QByteArray(R"({"order": [0, 0, 1, 2]})") << 422;
    QTest::newRow("past the end") << QByteArray(R"({"order": [0, 1, 2, 4]})") << 422;
    QTest::newRow("negative") << QByteArray(R"({"order": [-1, 0, 1, 2]})") << 422;
    QTest::newRow("empty") << QByteArray(R"({"order": []})") << 422;
    // Cutting 1.5 down to 1 would turn this into the valid order 0, 1, 2, 3, so it must be refused
    // and not rounded.
    QTest::newRow("a fraction") << QByteArray(R"({"order": [0, 1.5, 2, 3]})") << 400;
    QTest::newRow("strings") << QByteArray(R"({"order": ["0", "1", "2", "3"]})") << 400;
    QTest::newRow("not an array") << QByteArray(R"({"order": "0,1,2,3"})") << 400;
    // A valid permutation under the wrong key, which must not be taken for the order.
    QTest::newRow("no order") << QByteArray(R"({"pages": [0, 1, 2, 3]})") << 400;
}

void TestPageEdits::reorder_refusesWhatIsNoPermutation()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);

    // The rows are written for exactly four pages; another count here would change which of them
    // are valid.
    const QByteArray id = upload(samplePdf("Moving", 4));
    const QByteArray before = storedPdf(*client, token, id);
    const httplib::Result reply = postOperation(*client, token, id, "reorder", body);
    QCOMPARE(statusOf(reply), status);
    QVERIFY(!jsonOf(reply)["detail"].toString().isEmpty());
    QCOMPARE(storedPdf(*client, token, id), before);
}

void TestPageEdits::split_makesANewDocumentOfTheRange_data()
{
    // Start and end count from 0 and both belong to the range, while the title counts from 1: 1 to
    // 3 gives "pages 2-4" and three pages. A range of one page is titled "page" in the singular.
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("pages");

    QTest::newRow("one page") << 1 << 1 << "Annual report (page 2)" << QStringList{"Page 2 of 4"};
    QTest::newRow("a range") << 1 << 3 << "Annual report (pages 2-4)"
                             << QStringList{"Page 2 of 4", "Page 3 of 4", "Page 4 of 4"};
    // Taking every page is allowed and still makes a second document.
    QTest::newRow("every page") << 0 << 3 << "Annual report (pages 1-4)"
                                << QStringList{"Page 1 of 4", "Page 2 of 4", "Page 3 of 4",
                                               "Page 4 of 4"};
}

void TestPageEdits::split_makesANewDocumentOfTheRange()
{
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QString, title);
    QFETCH(QStringList, pages);

    const QByteArray id = upload(samplePdf("Annual report", 4), "Annual report.pdf");
    const QByteArray original = storedPdf(*client, token, id);
    const httplib::Result reply =
        postOperation(*client, token, id, "split",
                      QStringLiteral(R"({"start": %1, "end": %2})").arg(start).arg(end).toUtf8());
    // A split answers 201 because it creates a document; the edits that change a document in place
    // answer 200.
    QCOMPARE(statusOf(reply), 201);
    const QByteArray extractId = idOf(reply);
    QVERIFY(!extractId.isEmpty() && extractId != id);
    QCOMPARE(jsonOf(reply)["title"].toString(), title);
    QCOMPARE(jsonOf(reply)["pages"].toInt(), pages.size());

    const QByteArray extract = storedPdf(*client, token, extractId);
    QVERIFY(qpdfChecksClean(extract));
    QCOMPARE(footers(extract), pages);
    // The pages are copied out, so the source must stay as it was, byte for byte.
    QCOMPARE(storedPdf(*client, token, id), original);
    // The newest document comes first in the list, so the extract stands before its source and
    // before everything earlier tests uploaded.
    const QJsonArray list = jsonOf(client->Get("/api/pdf/list", bearer(token)))["pdfs"].toArray();
    QCOMPARE(list.first()["id"].toString(), QString::fromLatin1(extractId));
}

void TestPageEdits::split_refusesRangesOutsideTheDocument_data()
{
    QTest::addColumn<QByteArray>("body");

    // The document has pages 0 to 3. Each row breaks one rule: start after end, end one past the
    // last page, start past the last page, or start below 0.
    QTest::newRow("end before start") << QByteArray(R"({"start": 2, "end": 1})");
    QTest::newRow("end past the last page") << QByteArray(R"({"start": 1, "end": 4})");
    QTest::newRow("start past the last page") << QByteArray(R"({"start": 4, "end": 4})");
    QTest::newRow("negative start") << QByteArray(R"({"start": -1, "end": 1})");
}

void TestPageEdits::split_refusesRangesOutsideTheDocument()
{
    QFETCH(QByteArray, body);

    const QByteArray id = upload(samplePdf("Annual report", 4));
    // Counted after the upload and compared as a difference, because the user already owns
    // documents from other tests.
    const qsizetype documentsBefore =
        jsonOf(client->Get("/api/pdf/list", bearer(token)))["pdfs"].toArray().size();
    const httplib::Result reply = postOperation(*client, token, id, "split", body);
    QCOMPARE(statusOf(reply), 422);
    QVERIFY(!jsonOf(reply)["detail"].toString().isEmpty());
    QCOMPARE(jsonOf(client->Get("/api/pdf/list", bearer(token)))["pdfs"].toArray().size(),
             documentsBefore);
}

void TestPageEdits::merge_appendsTheOtherPdfsPages()
{
    const QByteArray id = upload(samplePdf("First part", 2));
    // The second PDF is sent as a file and is not a stored document of its own; its pages go
    // behind those of the document in the path, 2 + 3 = 5.
    const httplib::Result reply = postFile(*client, token, documentPath(id, "/merge"),
                                           samplePdf("Second part", 3), "second.pdf");
    QCOMPARE(statusOf(reply), 200);
    QCOMPARE(jsonOf(reply)["pages"].toInt(), 5);

    const QByteArray merged = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(merged));
    // Each half keeps its own total, "of 2" and then "of 3", which shows both where a page came
    // from and that the order within each file is kept.
    QCOMPARE(footers(merged), (QStringList{"Page 1 of 2", "Page 2 of 2", "Page 1 of 3",
                                           "Page 2 of 3", "Page 3 of 3"}));
    QVERIFY(pdfToText(merged, 0).contains("First part"));
    QVERIFY(pdfToText(merged, 4).contains("Second part"));
}

void TestPageEdits::merge_refusesWhatIsNoReadablePdf_data()
{
    // 415 is for content that is no PDF at all, 422 for a PDF whose pages cannot be used.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("status");

    const QByteArray pdf = samplePdf("Other", 2);
    QTest::newRow("text") << QByteArray("no PDF at all\n") << 415;
    // The first half still begins like a PDF, but the trailer at the end of the file is gone.
    QTest::newRow("cut in half") << pdf.left(pdf.size() / 2) << 422;
    // A sound file, but the request carries no password to open it with.
    QTest::newRow("needs a password") << encryptedPdf(pdf, "open sesame") << 422;
    // The catalog is object 1 and points to object 2, a page tree without pages: it can be read,
    // but there is nothing to append.
    QTest::newRow("no pages") << assemblePdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                              "<< /Type /Pages /Kids [] /Count 0 >>"})
                              << 422;
}

void TestPageEdits::merge_refusesWhatIsNoReadablePdf()
{
    QFETCH(QByteArray, content);
    QFETCH(int, status);

    const QByteArray id = upload(samplePdf("First part", 2));
    const QByteArray before = storedPdf(*client, token, id);
    const httplib::Result reply = postFile(*client, token, documentPath(id, "/merge"), content);
    QCOMPARE(statusOf(reply), status);
    QVERIFY(!jsonOf(reply)["detail"].toString().isEmpty());
    QCOMPARE(storedPdf(*client, token, id), before);
}

namespace {

// The form fields of a PDF, with their values, as qpdf lists them.
QStringList formFields(const QByteArray &pdf)
{
    // Limits the output to the form part. If qpdf gives no output, the JSON is empty and so is the
    // returned list.
    const std::optional<QByteArray> json =
        runTool("qpdf", {"--json", "--json-key=acroform", "{}"}, pdf);
    const QJsonObject acroForm =
        QJsonDocument::fromJson(json.value_or(QByteArray())).object()["acroform"].toObject();
    QStringList fields;
    // Each entry reads "name=value". In its JSON, qpdf puts "u:" before text strings, hence "Text
    // Box 1=u:Formy field". A value that is no string is listed as empty.
    for (const QJsonValue &field : acroForm["fields"].toArray())
        fields.append(field["fullname"].toString() + '=' + field["value"].toString());
    return fields;
}

} // namespace

void TestPageEdits::formFields_followTheirPages()
{
    const QByteArray form = readFile(testDataPath("corpus/valid/annotations-rotated-90.pdf"));
    const QStringList fields = formFields(form);
    // Makes sure the sample really has a filled field; with an empty list the comparison after the
    // merge would prove nothing.
    QVERIFY(fields.contains("Text Box 1=u:Formy field"));

    const QByteArray id = upload(samplePdf("Letter", 2));
    // The letter has pages 0 and 1, so the form lands on page 2, the one deleted further down.
    QCOMPARE(statusOf(postFile(*client, token, documentPath(id, "/merge"), form)), 200);
    const QByteArray merged = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(merged));
    QCOMPARE(formFields(merged), fields);

    // Deleting the form's page leaves none of its fields or values behind.
    QCOMPARE(statusOf(postOperation(*client, token, id, "delete-page", R"({"page": 2})")), 200);
    const QByteArray withoutForm = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(withoutForm));
    QCOMPARE(formFields(withoutForm), QStringList());
    // Compressed streams would hide leftover text from a plain search, so the file is expanded
    // first. Finding "/Type /Page" shows that there is readable content to search.
    const QByteArray expanded = expandedPdf(withoutForm);
    QVERIFY(expanded.contains("/Type /Page"));
    QVERIFY(!expanded.contains("Formy field"));
}

// Provides main(), which runs the private slots in the order they are declared. The include after
// it is needed because a class with Q_OBJECT sits in this .cpp file.
QTEST_MAIN(TestPageEdits)
#include "tst_pageedits.moc"
