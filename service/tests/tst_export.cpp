// Export to Word and to plain text: a Word file that unzip and an XML checker accept, one
// paragraph for each line and a page break between pages; UTF-8 text with form feeds between
// pages.
#include "samplepdfs.h"
#include "servicefixture.h"

#include <QJsonDocument>
#include <QTest>

namespace {

QByteArray docxPart(const QByteArray &docx, const QString &part)
{
    // With -p, unzip writes just the named part to standard output. A failed run gives an empty
    // array, which the XML check and the searches for text then reject.
    return runTool("unzip", {"-p", "{}", part}, docx).value_or("");
}

bool isWellFormedXml(const QByteArray &xml)
{
    // With --noout, xmllint prints no document, so the only thing of interest is whether the run
    // succeeded.
    return runTool("xmllint", {"--noout", "{}"}, xml).has_value();
}

} // namespace

class TestExport : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void word_isAValidDocumentWithTheText();
    void word_keepsTextInEveryScriptAndDropsWhatXmlCannotHold();
    void text_isUtf8WithAFormFeedBetweenPages();
    void otherFormats_areRefused_data();
    void otherFormats_areRefused();

private:
    httplib::Result convert(const QByteArray &id, const QByteArray &format);

    ServiceProcess service;
    std::unique_ptr<httplib::Client> client;
    QByteArray token;
    // A three-page document that several tests convert. None of them edits it, so their order does
    // not matter.
    QByteArray reportId;
};

void TestExport::initTestCase()
{
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    client = service.client();
    token = service.newSignedInUser("alma@example.com");
    reportId = idOf(uploadPdf(*client, token, "Report.pdf", samplePdf("Report", 3)));
    QVERIFY(!reportId.isEmpty());
}

void TestExport::cleanupTestCase()
{
    QVERIFY(service.stop());
}

httplib::Result TestExport::convert(const QByteArray &id, const QByteArray &format)
{
    // The format goes into the query as it is, so that the refusal tests can send empty or odd
    // values.
    return client->Get(documentPath(id, "/convert?to=" + format), bearer(token));
}

void TestExport::word_isAValidDocumentWithTheText()
{
    const httplib::Result reply = convert(reportId, "docx");
    QCOMPARE(statusOf(reply), 200);
    QCOMPARE(reply->get_header_value("Content-Type"),
             "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    // The download takes the name of the uploaded Report.pdf with its ending changed.
    QVERIFY(QByteArray::fromStdString(reply->get_header_value("Content-Disposition"))
                .contains("Report.docx"));
    const QByteArray docx = QByteArray::fromStdString(reply->body);

    // With -t, unzip unpacks each entry in memory and compares its checksum, which reading single
    // parts later would not do for the whole archive.
    QVERIFY(runTool("unzip", {"-tq", "{}"}, docx));
    // unzip reads names as patterns: "[[]" is a literal bracket.
    for (const char *part :
         {"[[]Content_Types].xml", "_rels/.rels", "docProps/core.xml", "word/document.xml"})
        QVERIFY2(isWellFormedXml(docxPart(docx, part)), part);
    const QByteArray document = docxPart(docx, "word/document.xml");
    // Three pages have two gaps between them. A third break would leave an empty page at the end.
    QCOMPARE(document.count("<w:br w:type=\"page\"/>"), 2);
    // The lines are looked up in the PDF's own text first, so a wrong expectation is not mistaken
    // for a fault of the export.
    const QString pdfText = pdfToText(storedPdf(*client, token, reportId));
    for (const QByteArray &line : {QByteArray("Report"), QByteArray("Page 1 of 3"),
                                   QByteArray("Page 3 of 3"), QByteArray("as a request.")}) {
        QVERIFY(pdfText.contains(QString::fromUtf8(line)));
        // The line has to fill its text element from tag to tag. A line that was split, or joined
        // to its neighbour, does not match.
        QVERIFY2(document.contains("<w:t xml:space=\"preserve\">" + line + "</w:t>"),
                 line.constData());
    }
    // Page 2's paragraphs stand between the two page breaks.
    const qsizetype firstBreak = document.indexOf("w:type=\"page\"");
    const qsizetype secondBreak = document.indexOf("w:type=\"page\"", firstBreak + 1);
    const qsizetype page2 = document.indexOf("Page 2 of 3");
    // indexOf gives -1 for text that is missing, which also fails here, since both breaks were
    // counted above.
    QVERIFY(firstBreak < page2 && page2 < secondBreak);
}

void TestExport::word_keepsTextInEveryScriptAndDropsWhatXmlCannotHold()
{
    // The literal is broken after \x01 on purpose: a hex escape takes in every hex digit that
    // follows, so the b and e of bell would become part of it.
    const QByteArray content = helveticaText(72, 700,
                                             "Tab\tand\x01"
                                             "bell\x07 end") +
                               helveticaText(72, 680, "Fish & <chips> \"quoted\"");
    // The list order gives the object numbers that the references use: catalog 1, page tree 2,
    // page 3, content 4 and font 5.
    const QByteArray pdf = assemblePdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << "
         "/Font << /Helv 5 0 R >> >> >>",
         "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content +
             "endstream",
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
    const QByteArray id = idOf(uploadPdf(*client, token, "odd.pdf", pdf));
    // Cyrillic and Chinese text comes in through add-text, because the page built by hand has only
    // a plain Helvetica font.
    const QString stamp = QString::fromUtf8("Отчёт 報告");
    QCOMPARE(
        statusOf(postOperation(*client, token, id, "add-text",
                               QJsonDocument(QJsonObject{{"text", stamp}, {"page", 0}}).toJson())),
        200);

    const httplib::Result reply = convert(id, "docx");
    QCOMPARE(statusOf(reply), 200);
    const QByteArray document =
        docxPart(QByteArray::fromStdString(reply->body), "word/document.xml");
    QVERIFY(isWellFormedXml(document));
    // Left as they are, the ampersand and angle brackets would be read as markup and break the
    // document.
    QVERIFY(document.contains("Fish &amp; &lt;chips&gt;"));
    QVERIFY(document.contains(stamp.toUtf8()));
    // XML 1.0 allows only tab, line feed and carriage return below the space character. These two
    // cannot be written even as references, so they have to be dropped.
    QVERIFY(!document.contains('\x01') && !document.contains('\x07'));
}

void TestExport::text_isUtf8WithAFormFeedBetweenPages()
{
    const httplib::Result reply = convert(reportId, "txt");
    QCOMPARE(statusOf(reply), 200);
    QCOMPARE(reply->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    const QString text = QString::fromStdString(reply->body);
    const QStringList pages = text.split(QLatin1Char('\f'));
    // Two form feeds give three parts. One more after the last page would make a fourth, empty
    // part.
    QCOMPARE(pages.size(), 3);
    const QByteArray pdf = storedPdf(*client, token, reportId);
    for (int page = 0; page < 3; ++page) {
        QVERIFY(pages[page].contains(QStringLiteral("Page %1 of 3").arg(page + 1)));
        // simplified evens out spaces and line ends, so the words and their order are compared but
        // not the layout. The form feed is taken out of the reference text, as the split has
        // already removed it here.
        QCOMPARE(pages[page].simplified(), pdfToText(pdf, page).remove('\f').simplified());
    }
}

void TestExport::otherFormats_areRefused_data()
{
    QTest::addColumn<QByteArray>("format");

    QTest::newRow("pdf") << QByteArray("pdf");
    // The format must match exactly, so capitals are refused rather than accepted as docx.
    QTest::newRow("upper case") << QByteArray("DOCX");
    // Sends the parameter with nothing after the equals sign, so no default format may step in.
    QTest::newRow("none") << QByteArray();
    QTest::newRow("a path") << QByteArray("../docx");
}

void TestExport::otherFormats_areRefused()
{
    QFETCH(QByteArray, format);

    const httplib::Result reply = convert(reportId, format);
    QCOMPARE(statusOf(reply), 400);
    // The message has to name a format that does work, so the caller can correct the request.
    QVERIFY(jsonOf(reply)["detail"].toString().contains("docx"));
}

QTEST_MAIN(TestExport)
#include "tst_export.moc"
