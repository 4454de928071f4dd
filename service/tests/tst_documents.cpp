// Uploading, listing, downloading, reading and deleting documents, and who may see them.
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>

namespace {

// An answer without "pdfs" gives an empty array too, so an empty result alone does not prove that
// the request succeeded.
QJsonArray listOf(ServiceProcess &service, const QByteArray &token)
{
    return jsonOf(service.client()->Get("/api/pdf/list", bearer(token)))["pdfs"].toArray();
}

} // namespace

// All tests share one service, and most of them upload as alma, so her list keeps growing. Tests
// therefore look documents up by id, compare counts before and after, or sign in a user of their
// own. Those that need other settings start a second service. Each slot ending in _data supplies
// the rows for the slot of the same name without it.
class TestDocuments : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void upload_titlesTheDocumentAfterTheFile_data();
    void upload_titlesTheDocumentAfterTheFile();
    void upload_refusesWhatIsNoReadablePdf_data();
    void upload_refusesWhatIsNoReadablePdf();
    void upload_overTheLimit_isRefused();
    void me_advertisesTheUploadLimit();
    void list_isNewestFirstWithIsoDates();
    void file_returnsTheStoredPdf();
    void upload_storesOnlyAnIntactPdfAsSent_data();
    void upload_storesOnlyAnIntactPdfAsSent();
    void file_isNamedForReadersOfAsciiOnlyToo();
    void text_extractsEveryPageInOrder();
    void text_readsRotatedAndCroppedPages_data();
    void text_readsRotatedAndCroppedPages();
    void emptyUserPassword_isStoredDecrypted();
    void delete_removesDocumentAndFile();
    void otherUsersDocument_isLikeAMissingOne_data();
    void otherUsersDocument_isLikeAMissingOne();
    void updates_reportTheClientVersion();
    void download_givesAPathServedWithoutToken();
    void health_answersWithoutTokenAndFollowsTheFilesFolder();

private:
    QByteArray uploadSample(const QByteArray &token, const QString &fileName, int pages);

    ServiceProcess service;
    // Tokens of two separate users: alma owns the documents, and bo asks for one that is not his.
    QByteArray alma;
    QByteArray bo;
};

// Both sign-ins need the running service, and a failure here makes Qt Test skip all the tests.
void TestDocuments::initTestCase()
{
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    alma = service.newSignedInUser("alma@example.com");
    bo = service.newSignedInUser("bo@example.com");
    QVERIFY(!alma.isEmpty() && !bo.isEmpty());
}

void TestDocuments::cleanupTestCase()
{
    QVERIFY(service.stop());
}

// Uploads a sample with the given number of pages and returns its id, or an empty id unless the
// answer was 201. Callers do not check for that; their next request or comparison has to fail
// instead.
QByteArray TestDocuments::uploadSample(const QByteArray &token, const QString &fileName, int pages)
{
    const httplib::Result reply =
        uploadPdf(*service.client(), token, fileName, samplePdf(fileName, pages));
    return statusOf(reply) == 201 ? jsonOf(reply)["id"].toString().toLatin1() : QByteArray();
}

void TestDocuments::upload_titlesTheDocumentAfterTheFile_data()
{
    // Column names and types must match the QFETCH lines of the test, which looks the values up by
    // name.
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("title");

    QTest::newRow("plain") << "report.pdf"
                           << "report";
    QTest::newRow("upper-case extension") << "Minutes.PDF"
                                          << "Minutes";
    QTest::newRow("no extension") << "scan"
                                  << "scan";
    QTest::newRow("dots and spaces") << "v1.2 final draft.pdf"
                                     << "v1.2 final draft";
    QTest::newRow("non-latin") << QString::fromUtf8("Отчёт 報告.pdf")
                               << QString::fromUtf8("Отчёт 報告");
    // Only the part after the last slash counts, so the path cannot reach into the title.
    QTest::newRow("folders are dropped") << "../../etc/passwd.pdf"
                                         << "passwd";
    QTest::newRow("only the extension") << ".pdf"
                                        << "Untitled";
    // Marks that make a name show other than it reads go; the joiners that words need stay.
    QTest::newRow("right-to-left override")
        << QString::fromUtf8("invoice\u202Efdp.exe.pdf") << QString::fromUtf8("invoicefdp.exe");
    // Four marks go, U+FEFF, U+2066, U+2069 and U+200B, and just the letters remain.
    QTest::newRow("isolates, zero width space and byte order mark")
        << QString::fromUtf8("\uFEFFa\u2066b\u2069c\u200Bd.pdf") << "abcd";
    // U+200C shapes the Persian word, so removing it would change the spelling.
    QTest::newRow("persian with a zero width non-joiner")
        << QString::fromUtf8("می\u200Cخواهم.pdf") << QString::fromUtf8("می\u200Cخواهم");
    // U+200D ties the two emoji into one picture; without it they would show side by side.
    QTest::newRow("emoji with zero width joiners")
        << QString::fromUtf8("\U0001F469\u200D\U0001F4BB notes.pdf")
        << QString::fromUtf8("\U0001F469\u200D\U0001F4BB notes");
}

void TestDocuments::upload_titlesTheDocumentAfterTheFile()
{
    QFETCH(QString, fileName);
    QFETCH(QString, title);

    // Two pages, to be found again as the page count of the list entry.
    const httplib::Result reply = uploadPdf(*service.client(), alma, fileName, samplePdf("x", 2));
    QCOMPARE(statusOf(reply), 201);
    const QString id = jsonOf(reply)["id"].toString();
    // Kept in a variable so that both iterators below belong to the same array and `entry` stays
    // valid.
    const QJsonArray list = listOf(service, alma);
    // Found by id, since rows that ran earlier have left their documents in the same list.
    const auto entry = std::find_if(list.begin(), list.end(),
                                    [&](const QJsonValue &pdf) { return pdf["id"] == id; });
    // Must come before `entry` is dereferenced, which the end iterator does not allow.
    QVERIFY(entry != list.end());
    QCOMPARE(entry->toObject()["title"].toString(), title);
    QCOMPARE(entry->toObject()["pages"].toInt(), 2);
    // Stored under a name of the service's choosing, inside the files folder.
    for (const QString &stored : QDir(service.filesDir()).entryList(QDir::Files))
        QVERIFY2(QRegularExpression("^[0-9a-f]{32}\\.pdf$").match(stored).hasMatch(),
                 qPrintable(stored));
}

// The rows tell three refusals apart: 415 for content that is no PDF, 422 for a PDF that cannot be
// opened or read, and 400 for a form without the expected field.
void TestDocuments::upload_refusesWhatIsNoReadablePdf_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<int>("status");

    const QByteArray pdf = samplePdf("sample", 2);
    QTest::newRow("empty file") << QByteArray() << QByteArray("file") << 415;
    QTest::newRow("text file") << QByteArray("just some text\n") << QByteArray("file") << 415;
    QTest::newRow("markdown") << readFile(testDataPath("corpus/README.md")) << QByteArray("file")
                              << 415;
    // The header survives, but the end of the file is lost, where a PDF says how to find its
    // objects.
    QTest::newRow("cut in half") << pdf.left(pdf.size() / 2) << QByteArray("file") << 422;
    // Header and end marker are both there, with no object between them.
    QTest::newRow("header only") << QByteArray("%PDF-1.7\n%%EOF\n") << QByteArray("file") << 422;
    // Encryption alone is no reason to refuse: a file that opens with the empty password is
    // accepted in other tests.
    QTest::newRow("needs a password")
        << encryptedPdf(pdf, "open sesame") << QByteArray("file") << 422;
    // The PDF itself is sound, so only the field name can be the cause.
    QTest::newRow("wrong field name") << pdf << QByteArray("document") << 400;
}

void TestDocuments::upload_refusesWhatIsNoReadablePdf()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, field);
    QFETCH(int, status);

    // Taken before the request, because earlier tests have left documents and files behind.
    const int documentsBefore = listOf(service, alma).size();
    const int filesBefore = QDir(service.filesDir()).entryList(QDir::Files).size();
    // The form is built by hand because the field name varies. The file is called upload.pdf in
    // every row, so a text file has to be recognised by its content.
    const httplib::MultipartFormDataItems items{
        {field.toStdString(), content.toStdString(), "upload.pdf", ""}};
    const httplib::Result reply = service.client()->Post("/api/pdf/upload", bearer(alma), items);
    QCOMPARE(statusOf(reply), status);
    QVERIFY(!jsonOf(reply)["detail"].toString().isEmpty());
    // A refusal must leave neither a list entry nor a file on disk.
    QCOMPARE(listOf(service, alma).size(), documentsBefore);
    QCOMPARE(QDir(service.filesDir()).entryList(QDir::Files).size(), filesBefore);
}

void TestDocuments::upload_overTheLimit_isRefused()
{
    // A service of its own, so that the low limit does not affect the other tests.
    ServiceProcess small;
    QVERIFY2(small.start({"--max-upload-mb", "1"}), qPrintable(small.lastError()));
    const QByteArray token = small.newSignedInUser("alma@example.com");

    // Just over the limit, and far over it (refused before the body is read).
    for (int padding : {512 * 1024, 8 * 1024 * 1024}) {
        // Spaces pad the sample to a little over 1.5 MiB in the first round and a little over 9
        // MiB in the second, against a limit of 1 MiB.
        const QByteArray big = samplePdf("big", 1) + QByteArray(padding + 1024 * 1024, ' ');
        const httplib::Result refused = uploadPdf(*small.client(), token, "big.pdf", big);
        QCOMPARE(statusOf(refused), 413);
        QVERIFY(!jsonOf(refused)["detail"].toString().isEmpty());
    }
    // The same service still takes a small file after the refusals, and the list then holds that
    // one document alone.
    QCOMPARE(statusOf(uploadPdf(*small.client(), token, "small.pdf", samplePdf("small", 1))), 201);
    QCOMPARE(listOf(small, token).size(), 1);
    QVERIFY(small.stop());
}

void TestDocuments::me_advertisesTheUploadLimit()
{
    const QJsonObject defaults = jsonOf(service.client()->Get("/api/me", bearer(alma)));
    // The default is 100 MiB, given in bytes as 104,857,600, although the option is set in
    // megabytes.
    QCOMPARE(defaults["limits"].toObject().value("upload_bytes").toInteger(), 100 * 1024 * 1024);

    ServiceProcess small;
    QVERIFY2(small.start({"--max-upload-mb", "1"}), qPrintable(small.lastError()));
    const QByteArray token = small.newSignedInUser("alma@example.com");
    const qint64 limit = jsonOf(small.client()->Get("/api/me", bearer(token)))["limits"]
                             .toObject()
                             .value("upload_bytes")
                             .toInteger();
    QCOMPARE(limit, 1024 * 1024);
    // The advertised number is the largest file accepted.
    const QByteArray pdf = samplePdf("edge", 1);
    // Padding to exactly the advertised size needs a sample smaller than 1 MiB. The limit is
    // inclusive: 1,048,576 bytes are accepted and one more is refused. It counts the file alone,
    // since the form around it makes the request body larger than that.
    const QByteArray atTheLimit = pdf + QByteArray(limit - pdf.size(), ' ');
    QCOMPARE(statusOf(uploadPdf(*small.client(), token, "edge.pdf", atTheLimit)), 201);
    QCOMPARE(statusOf(uploadPdf(*small.client(), token, "over.pdf", atTheLimit + ' ')), 413);
    QVERIFY(small.stop());
}

void TestDocuments::list_isNewestFirstWithIsoDates()
{
    // A new user, so that the list starts empty and can be compared position by position.
    const QByteArray token = service.newSignedInUser("lists@example.com");
    QVERIFY(listOf(service, token).isEmpty());
    // The three uploads follow each other closely and may fall within one second, yet their order
    // must still come out right. The page counts 1, 3 and 2 differ, so a count cannot belong to
    // the wrong entry unnoticed.
    const QByteArray first = uploadSample(token, "first.pdf", 1);
    const QByteArray second = uploadSample(token, "second.pdf", 3);
    const QByteArray third = uploadSample(token, "third.pdf", 2);

    const QJsonArray list = listOf(service, token);
    QCOMPARE(list.size(), 3);
    QCOMPARE(list[0]["id"].toString().toLatin1(), third);
    QCOMPARE(list[1]["id"].toString().toLatin1(), second);
    QCOMPARE(list[2]["id"].toString().toLatin1(), first);
    QCOMPARE(list[1]["pages"].toInt(), 3);
    // The time must end in Z for UTC; a fraction of a second is allowed but not required.
    const QRegularExpression iso8601("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d+)?Z$");
    for (const QJsonValue &pdf : list) {
        const QString modified = pdf["modified"].toString();
        QVERIFY2(iso8601.match(modified).hasMatch(), qPrintable(modified));
        // The first ten characters are the day, compared with today in UTC because local time may
        // already be on another date.
        QCOMPARE(modified.left(10), QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd"));
    }
}

void TestDocuments::file_returnsTheStoredPdf()
{
    const QByteArray id = uploadSample(alma, "download.pdf", 4);
    // Fetched over HTTP, so headers and body are checked as a client receives them.
    const httplib::Result reply = service.client()->Get(documentPath(id, "/file"), bearer(alma));
    QCOMPARE(statusOf(reply), 200);
    QCOMPARE(reply->get_header_value("Content-Type"), "application/pdf");
    QCOMPARE(cleanPageCount(QByteArray::fromStdString(reply->body)), 4);
}

// One page with its content stream stored plain; `pageEntries` go into the page's dictionary.
QByteArray plainPagePdf(const QByteArray &pageEntries = {})
{
    const QByteArray content = "0 0 m 300 300 l S";
    // Objects 1 to 4 are taken, with the catalog as object 1; withIncrementalUpdate relies on
    // both.
    return assemblePdf({"<< /Type /Catalog /Pages 2 0 R >>",
                        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R "
                        "/Resources << >> " +
                            pageEntries + ">>",
                        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" +
                            content + "\nendstream"});
}

// `pdf` with a new /Info added by an incremental update: a second cross-reference section that
// points back to the first.
QByteArray withIncrementalUpdate(const QByteArray &pdf)
{
    // The last startxref is the one in force. Skipping its 10 characters, line break included,
    // leaves the number on the next line, the offset of the existing table.
    const QByteArray previous =
        pdf.mid(pdf.lastIndexOf("startxref\n") + 10).split('\n').value(0).trimmed();
    QByteArray updated = pdf;
    // The new object starts where the old file ends, so its offset is the size before anything is
    // appended.
    const qsizetype info = updated.size();
    updated += "5 0 obj\n<< /Title (Updated) >>\nendobj\n";
    const qsizetype xref = updated.size();
    // The new table lists just the head of the free list and object 5. Each entry must be exactly
    // 20 bytes, hence the offset padded to ten digits, 612 becoming 0000000612, and the space
    // before each line break. /Size is the highest object number plus one, and /Prev leads to the
    // older table for objects 1 to 4.
    updated += "xref\n0 1\n0000000000 65535 f \n5 1\n" +
               QByteArray::number(info).rightJustified(10, '0') +
               " 00000 n \ntrailer << /Size 6 /Root 1 0 R /Info 5 0 R /Prev " + previous +
               " >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return updated;
}

void TestDocuments::upload_storesOnlyAnIntactPdfAsSent_data()
{
    QTest::addColumn<QByteArray>("pdf");
    QTest::addColumn<bool>("storedAsSent");

    QTest::newRow("intact") << samplePdf("Intact", 2) << true;
    // Lack of compression is no reason to rewrite a file.
    QTest::newRow("intact, its stream stored plain") << plainPagePdf() << true;
    QByteArray shifted = plainPagePdf();
    // The inserted line moves everything after it by 26 bytes, while the table and startxref keep
    // their old numbers.
    shifted.insert(shifted.indexOf("1 0 obj"), "% every offset is off now\n");
    QTest::newRow("cross-reference offsets that qpdf repairs") << shifted << false;
    // The box starts at 400, 400, beyond the 300 by 300 page, so the two have no area in common.
    QTest::newRow("crop box outside the media box")
        << plainPagePdf("/CropBox [400 400 500 500] ") << false;
    QByteArray strayKey = plainPagePdf();
    // Depends on how assemblePdf writes its trailer. If that text changed, nothing would be
    // replaced and the row would fail, because an intact file is stored as sent.
    strayKey.replace("trailer << /Size", "trailer << /Junk 1 /Size");
    QTest::newRow("a stray key in the trailer") << strayKey << false;
    // This file is valid, but the bytes of its earlier revision are still in it, so it must not be
    // kept as sent.
    QTest::newRow("an earlier revision under an incremental update")
        << withIncrementalUpdate(plainPagePdf()) << false;
    // It opens without asking for a password, so it is accepted, but not kept in its encrypted
    // form.
    QTest::newRow("encrypted, opened by the empty password")
        << encryptedPdf(samplePdf("Encrypted", 1), "") << false;
}

void TestDocuments::upload_storesOnlyAnIntactPdfAsSent()
{
    QFETCH(QByteArray, pdf);
    QFETCH(bool, storedAsSent);

    const httplib::Result uploaded = uploadPdf(*service.client(), alma, "sent.pdf", pdf);
    QCOMPARE(statusOf(uploaded), 201);
    const QByteArray id = jsonOf(uploaded)["id"].toString().toLatin1();
    const httplib::Result reply = service.client()->Get(documentPath(id, "/file"), bearer(alma));
    QCOMPARE(statusOf(reply), 200);
    const QByteArray stored = QByteArray::fromStdString(reply->body);
    // Checked both ways: an intact file must match byte for byte, and every other one must have
    // been changed.
    QCOMPARE(stored == pdf, storedAsSent);
    // Whether rewritten or not, the stored file must have as many pages as the upload reported.
    QCOMPARE(cleanPageCount(stored), jsonOf(uploaded)["pages"].toInt());
}

void TestDocuments::file_isNamedForReadersOfAsciiOnlyToo()
{
    // In the plain filename each of the five Cyrillic letters and the percent sign becomes an
    // underscore, while the space and the digits stay, which gives "_____ 100_.pdf". The second
    // form, filename*, carries the full name in UTF-8.
    const QByteArray id = uploadSample(alma, QString::fromUtf8("Отчёт 100%.pdf"), 1);
    const httplib::Result reply = service.client()->Get(documentPath(id, "/file"), bearer(alma));
    QCOMPARE(statusOf(reply), 200);
    // The test's HTTP library decodes the percent signs of filename*= as it reads the header.
    QCOMPARE(QByteArray::fromStdString(reply->get_header_value("Content-Disposition")),
             "attachment; filename=\"_____ 100_.pdf\"; filename*=UTF-8''" +
                 QString::fromUtf8("Отчёт 100%.pdf").toUtf8());
}

void TestDocuments::text_extractsEveryPageInOrder()
{
    const QByteArray id = uploadSample(alma, "Text sample.pdf", 3);
    const httplib::Result reply = service.client()->Get(documentPath(id, "/text"), bearer(alma));
    QCOMPARE(statusOf(reply), 200);
    const QString text = jsonOf(reply)["text"].toString();
    const qsizetype first = text.indexOf("Page 1 of 3");
    const qsizetype second = text.indexOf("Page 2 of 3");
    const qsizetype third = text.indexOf("Page 3 of 3");
    // indexOf gives -1 for a missing text, so this chain also proves that the second and third
    // pages were found.
    QVERIFY2(first >= 0 && first < second && second < third, qPrintable(text));
    QVERIFY(text.contains("real text, so text extraction"));
}

void TestDocuments::text_readsRotatedAndCroppedPages_data()
{
    QTest::addColumn<QByteArray>("pdf");
    QTest::addColumn<QString>("expected");

    const QString corpusText = "Thick green border surrounds page.";
    const QString sampleText = "Corvane PDF keeps your documents";
    // The last two rows share this sample, so they differ only in how the page is turned.
    const QByteArray sample = samplePdf("boxes", 1);
    QTest::newRow("rotated 90") << readFile(testDataPath("corpus/valid/annotations-rotated-90.pdf"))
                                << corpusText;
    QTest::newRow("rotated 270") << readFile(
                                        testDataPath("corpus/valid/annotations-rotated-270.pdf"))
                                 << corpusText;
    // The visible area starts at 40, 420 and not at 0, 0, so an extraction that measured from the
    // wrong corner would miss the text.
    QTest::newRow("crop box off the origin")
        << withPageBoxes(sample, {40, 420, 560, 842}, 0) << sampleText;
    QTest::newRow("cropped and rotated")
        << withPageBoxes(sample, {40, 420, 560, 842}, 90) << sampleText;
}

void TestDocuments::text_readsRotatedAndCroppedPages()
{
    QFETCH(QByteArray, pdf);
    QFETCH(QString, expected);

    const httplib::Result upload = uploadPdf(*service.client(), alma, "boxes.pdf", pdf);
    QCOMPARE(statusOf(upload), 201);
    const QByteArray id = jsonOf(upload)["id"].toString().toLatin1();
    const QString text =
        jsonOf(service.client()->Get(documentPath(id, "/text"), bearer(alma)))["text"].toString();
    // On failure the extracted text is printed, which shows whether it was empty or garbled.
    QVERIFY2(text.contains(expected), qPrintable(text));
}

void TestDocuments::emptyUserPassword_isStoredDecrypted()
{
    // AES-encrypted, but it opens without a password: stored plain so every reader can use it.
    const httplib::Result upload = uploadPdf(*service.client(), alma, "V4-aes.pdf",
                                             readFile(testDataPath("corpus/valid/V4-aes.pdf")));
    QCOMPARE(statusOf(upload), 201);
    QCOMPARE(jsonOf(upload)["pages"].toInt(), 30);
    const QByteArray id = jsonOf(upload)["id"].toString().toLatin1();
    const httplib::Result file = service.client()->Get(documentPath(id, "/file"), bearer(alma));
    // The raw bytes are searched, because a reader finds out about encryption from the /Encrypt
    // entry in the trailer.
    QVERIFY(!QByteArray::fromStdString(file->body).contains("/Encrypt"));
    const QString text =
        jsonOf(service.client()->Get(documentPath(id, "/text"), bearer(alma)))["text"].toString();
    // Readable text from both ends of the numbering shows that the content was decrypted too, and
    // that the /Encrypt entry was not merely dropped.
    QVERIFY2(text.contains("Potato 0") && text.contains("Potato 29"), qPrintable(text));
}

void TestDocuments::delete_removesDocumentAndFile()
{
    const QByteArray id = uploadSample(alma, "doomed.pdf", 2);
    // Counted after the upload, so the document's own file is included and exactly one must go.
    const int files = QDir(service.filesDir()).entryList(QDir::Files).size();
    // Drawn once before the deletion, so that a preview kept from this request would be noticed
    // when the same address is asked for again below.
    QCOMPARE(statusOf(service.client()->Get(documentPath(id, "/preview/0?w=120"), bearer(alma))),
             200);

    QCOMPARE(statusOf(service.client()->Delete(documentPath(id), bearer(alma))), 204);
    QCOMPARE(QDir(service.filesDir()).entryList(QDir::Files).size(), files - 1);
    for (const QJsonValue &pdf : listOf(service, alma))
        QVERIFY(pdf["id"].toString().toLatin1() != id);
    QCOMPARE(statusOf(service.client()->Get(documentPath(id, "/preview/0?w=120"), bearer(alma))),
             404);
    // Deleting twice is answered like any unknown document, not with another 204.
    QCOMPARE(statusOf(service.client()->Delete(documentPath(id), bearer(alma))), 404);
}

void TestDocuments::otherUsersDocument_isLikeAMissingOne_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("suffix");

    QTest::newRow("preview") << QByteArray("GET") << QByteArray("/preview/0?w=120");
    QTest::newRow("file") << QByteArray("GET") << QByteArray("/file");
    QTest::newRow("text") << QByteArray("GET") << QByteArray("/text");
    // An empty suffix addresses the document itself.
    QTest::newRow("delete") << QByteArray("DELETE") << QByteArray();
}

void TestDocuments::otherUsersDocument_isLikeAMissingOne()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, suffix);

    // A new document for each row, because the delete row ends with its owner removing it.
    const QByteArray almasId = uploadSample(alma, "private.pdf", 1);
    // Thirty-two hexadecimal digits, the form used for stored file names, so the request should
    // fail because nothing is there and not because the id is malformed.
    const QByteArray missingId = QByteArray(32, 'f');
    // Any method other than GET is sent as a DELETE, so a row with a third method needs a branch
    // here.
    const auto request = [&](const QByteArray &id, const QByteArray &token) {
        const std::string path = documentPath(id, suffix);
        return method == "GET" ? service.client()->Get(path, bearer(token))
                               : service.client()->Delete(path, bearer(token));
    };

    // The stranger's request comes first: in the delete row, a deletion that wrongly succeeded
    // would show when the owner asks afterwards.
    const httplib::Result foreign = request(almasId, bo);
    const httplib::Result missing = request(missingId, bo);
    QCOMPARE(statusOf(foreign), 404);
    QCOMPARE(statusOf(missing), 404);
    // Status and body must both match, or bo could learn from the difference that the id exists.
    QCOMPARE(foreign->body, missing->body);
    for (const QJsonValue &pdf : listOf(service, bo))
        QVERIFY(pdf["id"].toString().toLatin1() != almasId);

    // Still there, untouched, for its owner.
    QCOMPARE(statusOf(request(almasId, alma)), method == "GET" ? 200 : 204);
}

void TestDocuments::updates_reportTheClientVersion()
{
    const httplib::Result reply =
        service.client()->Get("/api/updates?client=qt&app=pdf", bearer(alma));
    QCOMPARE(statusOf(reply), 200);
    // Without the option the service reports the version set when the tests were built.
    QCOMPARE(jsonOf(reply)["version"].toString(), QStringLiteral(CORVANE_CLIENT_VERSION));

    // The version is given at start, so another one needs a second service with its own user.
    ServiceProcess newer;
    QVERIFY2(newer.start({"--client-version", "9.1.0"}), qPrintable(newer.lastError()));
    const QByteArray token = newer.newSignedInUser("alma@example.com");
    QCOMPARE(jsonOf(newer.client()->Get("/api/updates?client=qt&app=pdf", bearer(token)))["version"]
                 .toString(),
             "9.1.0");
    QVERIFY(newer.stop());
}

void TestDocuments::download_givesAPathServedWithoutToken()
{
    // The client posts an empty body with "Content-Length: 0" and no content type.
    const httplib::Result reply =
        service.client()->Post("/api/download/qt/pdf", bearer(alma), "", "");
    QCOMPARE(statusOf(reply), 200);
    const QString url = jsonOf(reply)["url"].toString();
    // One leading slash keeps the path on this server. An address starting with two would be read
    // as the name of another host.
    QVERIFY2(url.startsWith('/') && !url.startsWith("//"), qPrintable(url));

    // The browser opens it, and a browser has no token.
    const httplib::Result page = service.client()->Get(url.toStdString());
    QCOMPARE(statusOf(page), 200);
    // The page must name the same version that the update check reports by default.
    QVERIFY(QByteArray::fromStdString(page->body).contains(CORVANE_CLIENT_VERSION));
}

void TestDocuments::health_answersWithoutTokenAndFollowsTheFilesFolder()
{
    const std::unique_ptr<httplib::Client> client = service.client();
    QCOMPARE(statusOf(client->Get("/healthz")), 200);

    // A files folder that cannot take a file, as an unmounted share would be.
    const QString files = service.filesDir();
    // A sibling of the files folder, so that moving it is a plain rename.
    const QString aside = files + QLatin1String(".aside");
    QVERIFY(QDir().rename(files, aside));
    // An ordinary file now has the folder's name, so nothing can be created inside it. The
    // temporary QFile closes at the end of the statement.
    QVERIFY(QFile(files).open(QIODevice::WriteOnly));
    // The answer is kept and judged only after the folder is back: a failed check leaves the
    // function at once, and the tests after it would have no files folder.
    const httplib::Result down = client->Get("/healthz");
    // The file must go first, as the folder cannot be renamed onto a name that is taken.
    QVERIFY(QFile::remove(files));
    QVERIFY(QDir().rename(aside, files));
    QCOMPARE(statusOf(down), 503);
    QVERIFY(!jsonOf(down)["detail"].toString().isEmpty());
    // The service must recover by itself once the folder is back, without a restart.
    QCOMPARE(statusOf(client->Get("/healthz")), 200);
}

QTEST_MAIN(TestDocuments)
#include "tst_documents.moc"
