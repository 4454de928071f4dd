// Redaction takes away for good what lies under the box (text, pictures, drawings, the
// annotations and form fields touching it, structure entries) and keeps the rest of the page
// readable; checked in the extracted text, in the drawn page and in the file's inflated bytes.
#include "redaction.h"
#include "samplepdfs.h"
#include "servicefixture.h"
#include "wordtally.h"

#include <qpdf/QPDFOutlineDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

// The words the fixture hides under the box of page 1, and what must survive around it.
const QList<QByteArray> kSecrets{"Zanzibar",   "Stickynote",   "Fieldsecret",
                                 "Treesecret", "IMGSECRETXYZ", "150 735 100 30 re"};

// Three A4 pages of Helvetica text with the words in the content as they are. On each page a word
// of its own stands where the client's default box (72, 72, 200 x 40 from the top left) falls.
// Page 1 also has a drawing, a picture, a note and a form field under that box, a note far from
// it, and the document a structure tree that repeats the hidden word.
QByteArray secretsPdf()
{
    const QByteArray pageWords[] = {"Aardvark", "Zanzibar", "Quixote"};
    QList<QByteArray> objects{
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [9 0 R] >> /StructTreeRoot << "
        "/Type /StructTreeRoot /K << /S /P /ActualText (Treesecret) >> >> /MarkInfo << /Marked "
        "true >> >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 595 842] /Resources << "
        "/Font << /Helv 6 0 R >> /XObject << /Im 7 0 R >> >> >>",
    };
    for (int page = 0; page < 3; ++page) {
        const QByteArray annots = page == 1 ? " /Annots [8 0 R 9 0 R 10 0 R]" : "";
        objects.append("<< /Type /Page /Parent 2 0 R /Contents " + QByteArray::number(11 + page) +
                       " 0 R" + annots + " >>");
    }
    objects.append("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding "
                   "/WinAnsiEncoding >>");
    objects.append("<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB "
                   "/BitsPerComponent 8 /Length 12 >>\nstream\nIMGSECRETXYZ\nendstream");
    objects.append("<< /Type /Annot /Subtype /Text /Rect [100 740 120 760] /Contents (Stickynote) "
                   ">>");
    objects.append("<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Fieldsecret) /Rect "
                   "[180 735 260 750] /P 4 0 R >>");
    objects.append("<< /Type /Annot /Subtype /Text /Rect [400 300 420 320] /Contents (Farnote) "
                   ">>");
    for (int page = 0; page < 3; ++page) {
        QByteArray content =
            helveticaText(80, 745, pageWords[page]) + helveticaText(330, 745, "Neighbour") +
            helveticaText(72, 400, "Footnote") + helveticaText(72, 300, "Page 1 of 3, a b c");
        if (page == 1)
            content += "0 0 1 rg 150 735 100 30 re f\nq 20 0 0 20 230 735 cm /Im Do Q\n";
        objects.append("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" +
                       content + "endstream");
    }
    return assemblePdf(objects);
}

// One page whose top holds a form field (its value in a parent field listed in the form's
// calculation order) and a note with a pop-up; a reply further down, which stays, refers to the
// note.
QByteArray referencesPdf()
{
    const QByteArray content = helveticaText(72, 400, "Keptword");
    return assemblePdf({
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] /CO [5 0 R] >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 595 842] /Resources << /Font << "
        "/Helv 4 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /Contents 10 0 R /Annots [6 0 R 7 0 R 8 0 R 9 0 R] >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /FT /Tx /T (account) /V (Kumquatvalue) /Kids [6 0 R] >>",
        "<< /Type /Annot /Subtype /Widget /Parent 5 0 R /Rect [100 700 200 720] /P 3 0 R >>",
        "<< /Type /Annot /Subtype /Text /Rect [110 705 130 725] /Contents (Quokkanote) /Popup 8 0 "
        "R >>",
        "<< /Type /Annot /Subtype /Popup /Rect [400 100 500 200] /Parent 7 0 R /Contents "
        "(Popupcopy) >>",
        "<< /Type /Annot /Subtype /Text /Rect [400 300 420 320] /Contents (Keptreply) /IRT 7 0 R "
        ">>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content +
            "endstream",
    });
}

QByteArray streamObject(const QByteArray &data, const QByteArray &filter = {})
{
    return "<< /Length " + QByteArray::number(data.size()) + filter + " >>\nstream\n" + data +
           "\nendstream";
}

QByteArray flateStreamObject(const QByteArray &data)
{
    // qCompress puts the length before a zlib stream.
    return streamObject(qCompress(data).mid(4), " /Filter /FlateDecode");
}

// Two pages with a word each, a form field on the first and a note on the second. `field` and
// `note` are PDF strings. The first page is object 3, the field object 6.
QByteArray twoPagesPdf(const QByteArray &first, const QByteArray &second, const QByteArray &field,
                       const QByteArray &note, bool compressed = false)
{
    const auto content = [&](const QByteArray &word) {
        const QByteArray text = helveticaText(72, 700, word);
        return compressed ? flateStreamObject(text) : streamObject(text);
    };
    return assemblePdf({
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R] >> >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 595 842] /Resources << /Font "
        "<< /Helv 5 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /Contents 7 0 R /Annots [6 0 R] >>",
        "<< /Type /Page /Parent 2 0 R /Contents 8 0 R /Annots [9 0 R] >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V " + field +
            " /Rect [72 690 200 710] /P 3 0 R >>",
        content(first),
        content(second),
        "<< /Type /Annot /Subtype /Text /Rect [400 300 420 320] /Contents " + note + " >>",
    });
}

// The PDF with `data` in the resources of one page: as the program of an embedded font, as a
// picture, or as the content of a drawn form.
QByteArray withResourceOnPage(const QByteArray &pdf, int page, const QString &kind,
                              const QByteArray &data)
{
    QPDF document;
    openPdf(document, pdf);
    QPDFObjectHandle stream = document.newStream(data.toStdString());
    const QByteArray reference = QByteArray::number(stream.getObjectID()) + " 0 R";
    QByteArray streamKeys = "<< >>";
    QByteArray resources = "<< /XObject << /Fx " + reference + " >> >>";
    if (kind == "font")
        resources = "<< /Font << /Emb << /Type /Font /Subtype /TrueType /BaseFont /Emb "
                    "/FontDescriptor << /Type /FontDescriptor /FontName /Emb /FontFile2 " +
                    reference + " >> >> >> >>";
    else if (kind == "picture")
        streamKeys = "<< /Type /XObject /Subtype /Image /Width " + QByteArray::number(data.size()) +
                     " /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 >>";
    else
        streamKeys = "<< /Type /XObject /Subtype /Form /BBox [0 0 100 100] >>";
    QPDFObjectHandle keys = QPDFObjectHandle::parse(streamKeys.toStdString());
    for (const std::string &key : keys.getKeys())
        stream.getDict().replaceKey(key, keys.getKey(key));
    QPDFPageDocumentHelper(document).getAllPages()[size_t(page)].getObjectHandle().replaceKey(
        "/Resources", QPDFObjectHandle::parse(&document, resources.toStdString()));
    return writePdf(document, Deadline(std::chrono::seconds(60))).pdf;
}

// Two pages. The top of the first holds a word in its content and the same word as a form field's
// value; the word also stands further down the page, on the second page and in a note there.
// Bookmarks, named destinations and links lead both under the top of the first page (the box of
// the tests) and elsewhere.
QByteArray wordElsewherePdf()
{
    const QByteArray first = helveticaText(72, 750, "Kumquatvalue") +
                             helveticaText(72, 400, "Kumquatvalue") +
                             helveticaText(72, 300, "Keptword");
    const QByteArray second = helveticaText(72, 700, "Kumquatvalue");
    return assemblePdf({
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R] /CO [6 0 R] >> /Outlines 10 0 "
        "R /Names << /Dests << /Names [(keptplace) [4 0 R /Fit] (kumquatplace) [3 0 R /FitR 100 "
        "700 200 750]] >> >> /Dests << /Kumquatold [3 0 R /FitH 800] /Keptold [3 0 R /FitH 300] "
        ">> >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 595 842] /Resources << /Font "
        "<< /Helv 5 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /Contents 7 0 R /Annots [6 0 R] >>",
        "<< /Type /Page /Parent 2 0 R /Contents 8 0 R /Annots [9 0 R 15 0 R 16 0 R] >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (fruit) /V (Kumquatvalue) /Rect [300 740 400 "
        "760] /P 3 0 R >>",
        streamObject(first),
        streamObject(second),
        "<< /Type /Annot /Subtype /Text /Rect [400 300 420 320] /Contents (Kumquatvalue, again) "
        ">>",
        "<< /Type /Outlines /First 11 0 R /Last 14 0 R /Count 4 >>",
        "<< /Title (Kumquatvalue chapter) /Parent 10 0 R /Next 14 0 R /First 12 0 R /Last 13 0 R "
        "/Count 2 /Dest [3 0 R /XYZ 72 760 0] >>",
        "<< /Title (Kumquatsection) /Parent 11 0 R /Next 13 0 R /A << /S /GoTo /D (kumquatplace) "
        ">> >>",
        "<< /Title (Keptsection) /Parent 11 0 R /Prev 12 0 R /Dest [4 0 R /Fit] >>",
        "<< /Title (Keptchapter) /Parent 10 0 R /Prev 11 0 R /Dest [3 0 R /XYZ 72 300 0] >>",
        "<< /Type /Annot /Subtype /Link /Rect [72 500 200 520] /Dest (kumquatplace) >>",
        "<< /Type /Annot /Subtype /Link /Rect [72 550 200 570] /Dest /Keptold >>",
    });
}

// Colours of the pictures below: what lies under the box, and what does not.
const QColor kHiddenColour(0, 200, 0);
const QColor kShownColour(200, 0, 200);

// An RGB picture `width` x `height` in the shown colour, with the pixels in `hidden` (columns and
// rows from the top left) in the hidden colour.
QByteArray pictureObject(int width, int height, const QRect &hidden)
{
    QByteArray pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const QColor colour = hidden.contains(x, y) ? kHiddenColour : kShownColour;
            pixels += char(colour.red());
            pixels += char(colour.green());
            pixels += char(colour.blue());
        }
    }
    return "<< /Type /XObject /Subtype /Image /Width " + QByteArray::number(width) + " /Height " +
           QByteArray::number(height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " +
           QByteArray::number(pixels.size()) + " >>\nstream\n" + pixels + "\nendstream";
}

// Two pages drawing one content stream, the second a stream of its own after it.
QByteArray sharedStreamPdf()
{
    const QByteArray shared =
        helveticaText(72, 750, "Sharedsecret") + helveticaText(72, 400, "Keptshared");
    return assemblePdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 595 842] /Resources << /Font "
        "<< /Helv 5 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>",
        "<< /Type /Page /Parent 2 0 R /Contents [6 0 R 7 0 R] >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        streamObject(shared),
        streamObject(helveticaText(72, 300, "Ownword")),
    });
}

// Two pages drawing one picture, its left half hidden colour, at different places and sizes. The
// picture is object 6; `more` become objects 9 on.
QByteArray sharedPicturePdf(const QByteArray &picture = pictureObject(2, 1, QRect(0, 0, 1, 1)),
                            const QByteArrayList &more = {})
{
    return assemblePdf(
        QByteArrayList{
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 595 842] "
            "/Resources << /Font << /Helv 5 0 R >> /XObject << /Im 6 0 R >> >> >>",
            "<< /Type /Page /Parent 2 0 R /Contents 7 0 R >>",
            "<< /Type /Page /Parent 2 0 R /Contents 8 0 R >>",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
            picture,
            streamObject("q 200 0 0 100 100 600 cm /Im Do Q\n" +
                         helveticaText(72, 300, "Pagezero")),
            streamObject("q 100 0 0 50 300 200 cm /Im Do Q\n" + helveticaText(72, 700, "Pageone")),
        } +
        more);
}

// A picture of 32 x 16 samples, its left half in the hidden colour and its right half in the
// shown one, in whatever form `dictionary` gives them.
constexpr int kHalvedWidth = 32;
constexpr int kHalvedHeight = 16;

QByteArray halvedPicture(const QByteArray &dictionary, const QByteArray &data)
{
    return "<< /Type /XObject /Subtype /Image /Width " + QByteArray::number(kHalvedWidth) +
           " /Height " + QByteArray::number(kHalvedHeight) + " " + dictionary + " /Length " +
           QByteArray::number(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// One value per sample, `hidden` on the left half and `shown` on the right, each `bytes` long.
QByteArray halvedSamples(const QByteArray &hidden, const QByteArray &shown)
{
    QByteArray samples;
    for (int y = 0; y < kHalvedHeight; ++y) {
        for (int x = 0; x < kHalvedWidth; ++x)
            samples += x < kHalvedWidth / 2 ? hidden : shown;
    }
    return samples;
}

QByteArray rgbBytes(const QColor &colour, int bits)
{
    QByteArray bytes;
    for (int component : {colour.red(), colour.green(), colour.blue()}) {
        if (bits == 16)
            bytes += char(component);
        bytes += char(component);
    }
    return bytes;
}

QByteArray flate(const QByteArray &data)
{
    // qCompress writes zlib's format after four bytes of length.
    return qCompress(data, 9).mid(4);
}

QByteArray jpegOfHalvedPicture()
{
    QImage image(kHalvedWidth, kHalvedHeight, QImage::Format_RGB32);
    image.fill(kShownColour);
    for (int y = 0; y < kHalvedHeight; ++y) {
        for (int x = 0; x < kHalvedWidth / 2; ++x)
            image.setPixelColor(x, y, kHiddenColour);
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 100);
    return jpeg;
}

// Palette indexes packed four bits to a sample: 1 on the left half, 0 on the right.
QByteArray fourBitIndexes()
{
    QByteArray samples;
    for (int y = 0; y < kHalvedHeight; ++y) {
        for (int x = 0; x < kHalvedWidth; x += 2)
            samples += char(x < kHalvedWidth / 2 ? 0x11 : 0x00);
    }
    return samples;
}

// Two pages. The first draws the picture of the tests only through `how` (a tiling pattern, a soft
// mask or a Type 3 glyph, object 6) over x 100 to 300 and y 600 to 700; the second draws it
// directly when `shared`.
QByteArray pictureDrawnThroughPdf(const QByteArray &how, bool shared)
{
    QByteArray resources;
    QByteArray first;
    QByteArray through;
    const QByteArray drawPicture = "q 200 0 0 100 100 600 cm /Im Do Q";
    if (how == "tiling pattern") {
        resources = "/Pattern << /P 6 0 R >>";
        first = "/Pattern cs /P scn 100 600 200 100 re f";
        through = "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 595 842] /XStep 595 "
                  "/YStep 842 /Resources << /XObject << /Im 8 0 R >> >> /Length " +
                  QByteArray::number(drawPicture.size()) + " >>\nstream\n" + drawPicture +
                  "\nendstream";
    } else if (how == "soft mask") {
        resources = "/ExtGState << /M << /SMask << /S /Luminosity /G 6 0 R >> >> >>";
        first = "q /M gs 0 0 1 rg 100 600 200 100 re f Q";
        through = "<< /Type /XObject /Subtype /Form /BBox [0 0 595 842] /Group << /S /Transparency "
                  "/CS /DeviceRGB >> /Resources << /XObject << /Im 8 0 R >> >> /Length " +
                  QByteArray::number(drawPicture.size()) + " >>\nstream\n" + drawPicture +
                  "\nendstream";
    } else {
        const QByteArray glyph = "1000 0 d0 q 1000 0 0 500 0 0 cm /Im Do Q";
        resources = "/Font << /Helv 5 0 R /G 10 0 R >>";
        first = "BT /G 200 Tf 100 600 Td (a) Tj ET";
        through = "<< /Length " + QByteArray::number(glyph.size()) + " >>\nstream\n" + glyph +
                  "\nendstream";
    }
    return assemblePdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 595 842] >>",
        "<< /Type /Page /Parent 2 0 R /Resources << /Font << /Helv 5 0 R >> " + resources +
            " >> /Contents 7 0 R >>",
        "<< /Type /Page /Parent 2 0 R /Resources << /Font << /Helv 5 0 R >> /XObject << /Im 8 0 R "
        ">> >> /Contents 9 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        through,
        streamObject(first + "\n" + helveticaText(72, 300, "Pagezero")),
        pictureObject(2, 1, QRect(0, 0, 1, 1)),
        streamObject((shared ? "q 100 0 0 50 300 200 cm /Im Do Q\n" : "") +
                     helveticaText(72, 700, "Pageone")),
        "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 500] /FontMatrix [0.001 0 0 0.001 0 "
        "0] /CharProcs << /a 6 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> "
        "/FirstChar 97 /LastChar 97 /Widths [1000] /Resources << /XObject << /Im 8 0 R >> >> >>",
    });
}

// Two pages drawing one content stream (object 6) of text set with TJ kerning, ' and ", the
// second page a stream of its own (object 7) after it. `extra` goes into the shared stream, and
// `firstOwn` is the first page's own second stream (object 8). `catalog` and `resources` add
// entries there, and `more` objects from 9 on.
QByteArray sharedTextPdf(const QByteArray &extra = {}, const QByteArray &firstOwn = {},
                         const QByteArray &catalog = {}, const QByteArray &resources = {},
                         const QByteArrayList &more = {})
{
    const QByteArray shared = "BT /Helv 12 Tf 72 750 Td [(Keep) -2000 (Gone) -2000 (word)] TJ ET\n"
                              "BT /Helv 12 Tf 14 TL 72 700 Td (Lineone) Tj (Linetwo) ' 2 1 "
                              "(Linethree) \" ET\n" +
                              extra;
    return assemblePdf(QByteArrayList{
                           "<< /Type /Catalog /Pages 2 0 R " + catalog + " >>",
                           "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 595 842] "
                           "/Resources << /Font << /Helv 5 0 R >> " +
                               resources + " >> >>",
                           "<< /Type /Page /Parent 2 0 R /Contents [6 0 R 8 0 R] >>",
                           "<< /Type /Page /Parent 2 0 R /Contents [6 0 R 7 0 R] >>",
                           "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                           streamObject(shared),
                           streamObject(helveticaText(72, 300, "Pageone")),
                           streamObject(firstOwn),
                       } +
                       more);
}

// Two pages drawing one form (object 6), a letterhead: the first at its size, the second at half
// its size from (100, 100). A third page, when asked for, has the form among its resources too
// but does not draw it.
QByteArray sharedFormPdf(bool thirdPage = false)
{
    const QByteArray form =
        helveticaText(72, 750, "Formsecret") + helveticaText(72, 700, "Formkept");
    return assemblePdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R" +
            QByteArray(thirdPage ? " 9 0 R] /Count 3" : "] /Count 2") +
            " /MediaBox [0 0 595 842] /Resources << /Font << /Helv 5 0 R >> /XObject << /Lh 6 0 R "
            ">> >> >>",
        "<< /Type /Page /Parent 2 0 R /Contents 7 0 R >>",
        "<< /Type /Page /Parent 2 0 R /Contents 8 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Type /XObject /Subtype /Form /BBox [0 0 595 842] /Resources << /Font << /Helv 5 0 R "
        ">> >> /Length " +
            QByteArray::number(form.size()) + " >>\nstream\n" + form + "\nendstream",
        streamObject("/Lh Do\n" + helveticaText(72, 300, "Pagezero")),
        streamObject("q 0.5 0 0 0.5 100 100 cm /Lh Do Q\n" + helveticaText(72, 300, "Pageone")),
        "<< /Type /Page /Parent 2 0 R /Contents 10 0 R >>",
        streamObject(helveticaText(72, 300, "Pagetwo")),
    });
}

// A scan of two pages side by side, one picture and one content stream, shown as two pages whose
// crop boxes show a half each. The hidden colour and a word stand on the left half where the box
// of the tests falls.
QByteArray twoUpScanPdf()
{
    const QByteArray content =
        "q 400 0 0 200 0 0 cm /Im Do Q\n" + helveticaText(55, 120, "Leftsecret") +
        helveticaText(20, 30, "Leftkept") + helveticaText(250, 120, "Rightkept");
    return assemblePdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 400 200] /Resources << /Font "
        "<< /Helv 5 0 R >> /XObject << /Im 6 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /CropBox [0 0 200 200] /Contents 7 0 R >>",
        "<< /Type /Page /Parent 2 0 R /CropBox [200 0 400 200] /Contents 7 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        pictureObject(8, 4, QRect(1, 1, 1, 1)),
        streamObject(content),
    });
}

// A field on two pages, its value held by its parent: one widget under the box of the tests on
// the first page, the other hidden on the second, drawing the value in its appearance. The form
// computes the field.
QByteArray hiddenWidgetPdf()
{
    const QByteArray appearance = "BT /Helv 10 Tf 2 5 Td (Hiddenvalue) Tj ET";
    return assemblePdf({
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R] /CO [7 0 R] >> >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 595 842] /Resources << /Font "
        "<< /Helv 5 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /Contents 10 0 R /Annots [8 0 R] >>",
        "<< /Type /Page /Parent 2 0 R /Contents 11 0 R /Annots [9 0 R] >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /T (Groupname) /V (Hiddenvalue) /Kids [7 0 R] >>",
        "<< /FT /Tx /T (Fieldname) /Parent 6 0 R /Kids [8 0 R 9 0 R] >>",
        "<< /Type /Annot /Subtype /Widget /Parent 7 0 R /Rect [72 740 200 760] /P 3 0 R >>",
        "<< /Type /Annot /Subtype /Widget /Parent 7 0 R /Rect [300 100 400 120] /F 2 /P 4 0 R /AP "
        "<< /N 12 0 R >> >>",
        streamObject(helveticaText(72, 400, "Firstpage")),
        streamObject(helveticaText(72, 400, "Secondpage")),
        "<< /Type /XObject /Subtype /Form /BBox [0 0 100 20] /Resources << /Font << /Helv 5 0 R >> "
        ">> /Length " +
            QByteArray::number(appearance.size()) + " >>\nstream\n" + appearance + "\nendstream",
    });
}

// Two pages: the first holds "Copysecret" under the box of the tests and "Keptcopy" below it, the
// second "Otherpage". `kind` adds a copy of the word where a reader of the file finds it apart
// from the pages.
QByteArray copiedWordPdf(const QString &kind)
{
    const QByteArray base = assemblePdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 595 842] /Resources << /Font "
        "<< /Helv 5 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>",
        "<< /Type /Page /Parent 2 0 R /Contents 7 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        streamObject(helveticaText(72, 750, "Copysecret") + helveticaText(72, 400, "Keptcopy")),
        streamObject(helveticaText(72, 400, "Otherpage")),
    });
    QPDF document;
    openPdf(document, base);
    QPDFObjectHandle root = document.getRoot();
    QPDFObjectHandle second = QPDFPageDocumentHelper(document).getAllPages()[1].getObjectHandle();
    const auto parse = [&](const std::string &text) {
        return QPDFObjectHandle::parse(&document, text);
    };
    const auto stream = [&](const std::string &data) { return document.newStream(data); };
    if (kind == "information") {
        document.getTrailer().replaceKey(
            "/Info", document.makeIndirectObject(parse(
                         "<< /Title (The Copysecret report) /Keywords (Copysecret, plan) >>")));
    } else if (kind == "XMP") {
        QPDFObjectHandle xmp = stream("<x:xmpmeta><rdf:RDF><dc:title>Copysecret</dc:title>"
                                      "</rdf:RDF></x:xmpmeta>");
        xmp.getDict().replaceKey("/Type", parse("/Metadata"));
        xmp.getDict().replaceKey("/Subtype", parse("/XML"));
        root.replaceKey("/Metadata", xmp);
    } else if (kind == "bookmark") {
        QPDFObjectHandle outlines = document.makeIndirectObject(parse("<< /Type /Outlines >>"));
        QPDFObjectHandle first =
            document.makeIndirectObject(parse("<< /Title (About Copysecret) >>"));
        QPDFObjectHandle last = document.makeIndirectObject(parse("<< /Title (Keptmark) >>"));
        first.replaceKey("/Dest", QPDFObjectHandle::newArray({second, parse("/Fit")}));
        last.replaceKey("/Dest", QPDFObjectHandle::newArray({second, parse("/Fit")}));
        for (QPDFObjectHandle item : {first, last})
            item.replaceKey("/Parent", outlines);
        first.replaceKey("/Next", last);
        last.replaceKey("/Prev", first);
        outlines.replaceKey("/First", first);
        outlines.replaceKey("/Last", last);
        outlines.replaceKey("/Count", QPDFObjectHandle::newInteger(2));
        root.replaceKey("/Outlines", outlines);
    } else if (kind == "page label") {
        root.replaceKey("/PageLabels", parse("<< /Nums [0 << /S /D /P (Copysecret-) >>] >>"));
    } else if (kind == "named destination") {
        root.replaceKey("/Names", parse("<< /Dests << /Names [(Copysecret place) null] >> >>"));
        root.getKey("/Names").getKey("/Dests").getKey("/Names").setArrayItem(
            1, QPDFObjectHandle::newArray({second, parse("/Fit")}));
    } else if (kind == "embedded file") {
        QPDFObjectHandle file = stream("The Copysecret plan");
        file.getDict().replaceKey("/Type", parse("/EmbeddedFile"));
        QPDFObjectHandle fileEntry =
            document.makeIndirectObject(parse("<< /Type /Filespec /F (plan.txt) >>"));
        fileEntry.replaceKey("/EF", parse("<< >>"));
        fileEntry.getKey("/EF").replaceKey("/F", file);
        root.replaceKey("/Names", parse("<< /EmbeddedFiles << /Names [(plan.txt) null] >> >>"));
        root.getKey("/Names").getKey("/EmbeddedFiles").getKey("/Names").setArrayItem(1, fileEntry);
    } else if (kind == "document script") {
        root.replaceKey("/Names", parse("<< /JavaScript << /Names [(init) << /S /JavaScript /JS "
                                        "(app.alert\\('Copysecret'\\);) >>] >> >>"));
    } else if (kind == "layer name") {
        QPDFObjectHandle layer =
            document.makeIndirectObject(parse("<< /Type /OCG /Name (Copysecret layer) >>"));
        root.replaceKey("/OCProperties", parse("<< /OCGs [] /D << /Order [] >> >>"));
        root.getKey("/OCProperties").getKey("/OCGs").appendItem(layer);
        root.getKey("/OCProperties").getKey("/D").getKey("/Order").appendItem(layer);
    } else if (kind == "note elsewhere") {
        second.replaceKey("/Annots", parse("[<< /Type /Annot /Subtype /Text /Rect [400 300 420 "
                                           "320] /Contents (See Copysecret) >>]"));
    }
    return writePdf(document, Deadline(std::chrono::seconds(60))).pdf;
}

// The pictures pdfimages finds in the PDF.
QList<QImage> picturesIn(const QByteArray &pdf)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("in.pdf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
        return {};
    file.close();
    QProcess tool;
    tool.start("pdfimages", {"-png", file.fileName(), dir.filePath("picture")});
    if (!tool.waitForFinished(60000) || tool.exitCode() != 0)
        return {};
    QList<QImage> pictures;
    for (const QString &name : QDir(dir.path()).entryList({"picture*.png"}))
        pictures.append(QImage(dir.filePath(name)));
    return pictures;
}

int pixelsNear(const QList<QImage> &pictures, const QColor &colour)
{
    int count = 0;
    for (const QImage &picture : pictures) {
        const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < rgb.height(); ++y) {
            for (int x = 0; x < rgb.width(); ++x) {
                const QColor pixel(rgb.pixel(x, y));
                count += std::abs(pixel.red() - colour.red()) +
                             std::abs(pixel.green() - colour.green()) +
                             std::abs(pixel.blue() - colour.blue()) <
                         90;
            }
        }
    }
    return count;
}

// The other pages a redaction's reply says it changed.
QList<int> alsoChangedIn(const httplib::Result &reply)
{
    QList<int> changed;
    for (const QJsonValue page : jsonOf(reply)["also_changed"].toArray())
        changed.append(page.toInt());
    return changed;
}

// The first of the words that a reader still finds in the PDF: in its text as laid out or as
// drawn, or anywhere in its bytes with every stream inflated. Empty when none is left.
QByteArray firstFoundIn(const QByteArray &pdf, const QByteArrayList &words)
{
    const QString text = pdfToText(pdf) + pdfToText(pdf, -1, true);
    const QByteArray expanded = expandedPdf(pdf);
    for (const QByteArray &word : words) {
        if (text.contains(QString::fromUtf8(word)) || expanded.contains(word))
            return word;
    }
    return {};
}

// Whether the page was redrawn as a picture, with the text layer over it.
bool drawsTextLayer(const QByteArray &pdf, int page)
{
    const QString number = QString::number(page + 1);
    return QString::fromUtf8(
               runTool("pdffonts", {"-f", number, "-l", number, "{}"}, pdf).value_or(""))
        .contains("RedactionText");
}

bool isBlack(QRgb pixel)
{
    return qGray(pixel) < 30;
}

} // namespace

class TestRedaction : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void redact_leavesNothingBehind_data();
    void redact_leavesNothingBehind();
    void redact_blacksOutASharedPictureInPlace_data();
    void redact_blacksOutASharedPictureInPlace();
    void redact_editsSharedTextInPlace_data();
    void redact_editsSharedTextInPlace();
    void redact_followsPicturesThroughPatternsMasksAndGlyphs_data();
    void redact_followsPicturesThroughPatternsMasksAndGlyphs();
    void redact_removesEverythingUnderTheBox();
    void redact_keepsTheRestOfThePageReadable();
    void redact_leavesOtherPagesAsTheyWere();
    void redact_removesWhatOtherObjectsReferTo();
    void redact_keepsTheWordWhereItRightlyStays();
    void redact_removesBookmarksAndDestinationsIntoTheBox();
    void wordTally_countsWholeWordsOnly_data();
    void wordTally_countsWholeWordsOnly();
    void wordTally_searchesStreamsDecoded_data();
    void wordTally_searchesStreamsDecoded();
    void checkNoRemovedWordLeft_refusesOnlyALeak_data();
    void checkNoRemovedWordLeft_refusesOnlyALeak();
    void redact_keepsTextLayerFontsFromLookingLikeALeak_data();
    void redact_keepsTextLayerFontsFromLookingLikeALeak();
    void redact_worksOnTurnedAndCroppedPages_data();
    void redact_worksOnTurnedAndCroppedPages();
    void redact_takesBoxesOnSeveralPages();
    void redact_refusesBoxesThatCannotBeApplied_data();
    void redact_refusesBoxesThatCannotBeApplied();

private:
    // Uploads the fixture and redacts the client's default box on page 1.
    QByteArray redactedSecrets();

    ServiceProcess service;
    std::unique_ptr<httplib::Client> client;
    QByteArray token;
    QByteArray original;
    QByteArray redacted;
};

void TestRedaction::initTestCase()
{
    QVERIFY2(service.start(), qPrintable(service.lastError()));
    client = service.client();
    token = service.newSignedInUser("alma@example.com");
    QVERIFY(!token.isEmpty());

    const QByteArray id = idOf(uploadPdf(*client, token, "secrets.pdf", secretsPdf()));
    QVERIFY(!id.isEmpty());
    original = storedPdf(*client, token, id);
    // What is to go is really in the file before: otherwise its absence would prove nothing.
    const QByteArray before = expandedPdf(original);
    for (const QByteArray &secret : kSecrets)
        QVERIFY2(before.contains(secret), secret.constData());
    QVERIFY(pdfToText(original, 1).contains("Zanzibar"));

    // Exactly what the client sends.
    const httplib::Result reply = postOperation(*client, token, id, "redact", R"([
    {
        "h": 40,
        "page": 1,
        "w": 200,
        "x": 72,
        "y": 72
    }
])");
    QCOMPARE(statusOf(reply), 200);
    QCOMPARE(jsonOf(reply)["pages"].toInt(), 3);
    redacted = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(redacted));
}

void TestRedaction::cleanupTestCase()
{
    QVERIFY(service.stop());
}

void TestRedaction::redact_leavesNothingBehind_data()
{
    QTest::addColumn<QByteArray>("pdf");
    QTest::addColumn<QByteArray>("boxes");
    // Words no reader may find afterwards, and words that must still read.
    QTest::addColumn<QByteArrayList>("gone");
    QTest::addColumn<QByteArrayList>("kept");
    QTest::addColumn<QList<int>>("alsoChanged");
    // What the reply says went besides.
    QTest::addColumn<QStringList>("removed");
    // Whether the PDF draws the hidden colour in a picture.
    QTest::addColumn<bool>("picture");
    // A page and a point on it, as the reader sees it, that must be black; page -1 for none.
    QTest::addColumn<int>("blackPage");
    QTest::addColumn<QPoint>("blackPoint");
    // The pages redrawn as a picture; the others changed keep their content, edited in place.
    QTest::addColumn<QList<int>>("redrawn");

    const QByteArray topBox = R"([{"page": 0, "x": 60, "y": 72, "w": 200, "h": 40}])";
    QTest::newRow("shared content stream")
        << sharedStreamPdf() << topBox << QByteArrayList{"Sharedsecret"}
        << QByteArrayList{"Keptshared", "Ownword"} << QList<int>{1} << QStringList() << false << 1
        << QPoint(150, 90) << QList<int>{0};
    QTest::newRow("shared picture")
        << sharedPicturePdf()
        << QByteArray(R"([{"page": 0, "x": 90, "y": 130, "w": 120, "h": 125}])") << QByteArrayList{}
        << QByteArrayList{"Pagezero", "Pageone"} << QList<int>{1} << QStringList() << true << 1
        << QPoint(325, 617) << QList<int>{0};
    QTest::newRow("two-up scan") << twoUpScanPdf()
                                 << QByteArray(
                                        R"([{"page": 0, "x": 40, "y": 40, "w": 100, "h": 70}])")
                                 << QByteArrayList{"Leftsecret"}
                                 << QByteArrayList{"Leftkept", "Rightkept"} << QList<int>{1}
                                 << QStringList() << true << 0 << QPoint(75, 75) << QList<int>{0};
    QTest::newRow("hidden second widget")
        << hiddenWidgetPdf() << topBox << QByteArrayList{"Hiddenvalue", "Groupname", "Fieldname"}
        << QByteArrayList{"Firstpage", "Secondpage"} << QList<int>{1} << QStringList() << false
        << -1 << QPoint() << QList<int>{0};
    const QList<std::pair<QString, QString>> copies{
        {"information", "metadata"},          {"XMP", "metadata"},
        {"bookmark", "bookmarks: 1"},         {"page label", "page labels: 1"},
        {"named destination", "names: 1"},    {"embedded file", "embedded files: 1"},
        {"document script", "scripts: 1"},    {"layer name", "layer names: 1"},
        {"note elsewhere", "annotations: 1"},
    };
    QTest::newRow("word visible elsewhere")
        << wordElsewherePdf() << QByteArray(R"([{"page": 0, "x": 0, "y": 0, "w": 595, "h": 200}])")
        << QByteArrayList{"Kumquatsection"} << QByteArrayList{"Kumquatvalue", "Keptword"}
        << QList<int>{1} << QStringList{"bookmarks: 2", "names: 2", "annotations: 1"} << false << 0
        << QPoint(300, 100) << QList<int>{0};
    QTest::newRow("word in the text layer")
        << helveticaPagePdf(helveticaText(72, 750, "Layersecret") +
                            helveticaText(72, 400, "Layersecret"))
        << topBox << QByteArrayList{} << QByteArrayList{"Layersecret"} << QList<int>{}
        << QStringList() << false << 0 << QPoint(150, 90) << QList<int>{0};
    for (const auto &[kind, removed] : copies) {
        const QList<int> notePage = kind == "note elsewhere" ? QList<int>{1} : QList<int>{};
        QTest::addRow("copy in the %s", qPrintable(kind))
            << copiedWordPdf(kind) << topBox << QByteArrayList{"Copysecret"}
            << QByteArrayList{"Keptcopy", "Otherpage"} << notePage << QStringList{removed} << false
            << 0 << QPoint(150, 90) << QList<int>{0};
    }
}

// Each case redacts, then reads the downloaded file as independent tools do: its text with
// pdftotext, its pictures with pdfimages (the hidden colour was only ever under a box), and every
// string and stream inflated.
void TestRedaction::redact_leavesNothingBehind()
{
    QFETCH(QByteArray, pdf);
    QFETCH(QByteArray, boxes);
    QFETCH(QByteArrayList, gone);
    QFETCH(QByteArrayList, kept);
    QFETCH(QList<int>, alsoChanged);
    QFETCH(QStringList, removed);
    QFETCH(bool, picture);
    QFETCH(int, blackPage);
    QFETCH(QPoint, blackPoint);
    QFETCH(QList<int>, redrawn);

    const QByteArray id = idOf(uploadPdf(*client, token, "corpus.pdf", pdf));
    QVERIFY(!id.isEmpty());
    const QByteArray before = storedPdf(*client, token, id);
    const QByteArray expandedBefore = expandedPdf(before);
    QCOMPARE(pixelsNear(picturesIn(before), kHiddenColour) > 0, picture);
    for (const QByteArray &word : gone)
        QVERIFY2(expandedBefore.contains(word), word.constData());

    const httplib::Result reply = postOperation(*client, token, id, "redact", boxes);
    QVERIFY2(statusOf(reply) == 200, qPrintable(jsonOf(reply)["detail"].toString()));
    QCOMPARE(alsoChangedIn(reply), alsoChanged);
    QStringList went;
    for (const QJsonValue entry : jsonOf(reply)["removed"].toArray())
        went.append(entry.toString());
    QCOMPARE(went, removed);

    const QByteArray after = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(after));
    const QByteArray left = firstFoundIn(after, gone);
    QVERIFY2(left.isEmpty(), left.constData());
    for (const QByteArray &word : kept)
        QVERIFY2(pdfToText(after).contains(word), word.constData());
    if (picture) {
        const QList<QImage> pictures = picturesIn(after);
        QCOMPARE(pixelsNear(pictures, kHiddenColour), 0);
        QVERIFY(pixelsNear(pictures, kShownColour) > 0);
    }
    if (blackPage >= 0)
        QVERIFY(isBlack(renderedPage(after, blackPage).pixel(blackPoint)));
    for (int page : alsoChanged + redrawn)
        QVERIFY2(drawsTextLayer(after, page) == redrawn.contains(page),
                 qPrintable(QString::number(page)));
}

void TestRedaction::redact_blacksOutASharedPictureInPlace_data()
{
    QTest::addColumn<QByteArray>("picture");
    QTest::addColumn<QByteArrayList>("more");
    // Whether the other page keeps its own content, drawing the picture blacked out; otherwise
    // it is redrawn.
    QTest::addColumn<bool>("inPlace");

    const QByteArray rgb = halvedSamples(rgbBytes(kHiddenColour, 8), rgbBytes(kShownColour, 8));
    QTest::newRow("8-bit RGB") << halvedPicture("/ColorSpace /DeviceRGB /BitsPerComponent 8", rgb)
                               << QByteArrayList() << true;
    QTest::newRow("16-bit RGB, compressed")
        << halvedPicture(
               "/ColorSpace /DeviceRGB /BitsPerComponent 16 /Filter /FlateDecode",
               flate(halvedSamples(rgbBytes(kHiddenColour, 16), rgbBytes(kShownColour, 16))))
        << QByteArrayList() << true;
    QTest::newRow("JPEG") << halvedPicture(
                                 "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                                 jpegOfHalvedPicture())
                          << QByteArrayList() << true;
    QTest::newRow("4-bit palette with black")
        << halvedPicture("/ColorSpace [/Indexed /DeviceRGB 2 <C800C800C800000000>] "
                         "/BitsPerComponent 4",
                         fourBitIndexes())
        << QByteArrayList() << true;
    QTest::newRow("soft mask, half transparent on the hidden half")
        << halvedPicture("/ColorSpace /DeviceRGB /BitsPerComponent 8 /SMask 9 0 R", rgb)
        << QByteArrayList{halvedPicture("/ColorSpace /DeviceGray /BitsPerComponent 8",
                                        halvedSamples("\x80", "\xff"))}
        << true;
    QTest::newRow("palette without black")
        << halvedPicture("/ColorSpace [/Indexed /DeviceRGB 1 <C800C800C800>] /BitsPerComponent 8",
                         halvedSamples("\x01", QByteArray(1, '\0')))
        << QByteArrayList() << false;
    QTest::newRow("colour key mask")
        << halvedPicture("/ColorSpace /DeviceRGB /BitsPerComponent 8 /Mask [250 255 250 255 250 "
                         "255]",
                         rgb)
        << QByteArrayList() << false;
}

// A picture that another page draws too is blacked out under the box in its own samples where it
// can be: the other page keeps its content and shows the black, and what was under the box is
// nowhere in the file. Where it cannot, the other page is redrawn.
void TestRedaction::redact_blacksOutASharedPictureInPlace()
{
    QFETCH(QByteArray, picture);
    QFETCH(QByteArrayList, more);
    QFETCH(bool, inPlace);

    const QByteArray id =
        idOf(uploadPdf(*client, token, "shared.pdf", sharedPicturePdf(picture, more)));
    QVERIFY(!id.isEmpty());
    QVERIFY(pixelsNear(picturesIn(storedPdf(*client, token, id)), kHiddenColour) > 0);

    const httplib::Result reply = postOperation(
        *client, token, id, "redact", R"([{"page": 0, "x": 90, "y": 130, "w": 120, "h": 125}])");
    QVERIFY2(statusOf(reply) == 200, qPrintable(jsonOf(reply)["detail"].toString()));
    QCOMPARE(jsonOf(reply)["also_changed"].toArray(), QJsonArray{1});

    const QByteArray after = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(after));
    const QList<QImage> pictures = picturesIn(after);
    QCOMPARE(pixelsNear(pictures, kHiddenColour), 0);
    QVERIFY(pixelsNear(pictures, kShownColour) > 0);
    // The second page draws the picture's left half at x 300 to 350 and its right half beyond.
    const QImage second = renderedPage(after, 1);
    QVERIFY(isBlack(second.pixel(325, 617)));
    QVERIFY(pixelsNear({second.copy(385, 610, 10, 10)}, kShownColour) > 0);
    for (const char *word : {"Pagezero", "Pageone"})
        QVERIFY2(pdfToText(after).contains(word), word);
    QCOMPARE(drawsTextLayer(after, 1), !inPlace);
}

void TestRedaction::redact_editsSharedTextInPlace_data()
{
    QTest::addColumn<QByteArray>("pdf");
    QTest::addColumn<QByteArray>("boxes");
    QTest::addColumn<QByteArrayList>("gone");
    // Words of the second page that must stay where they stood.
    QTest::addColumn<QByteArrayList>("kept");
    QTest::addColumn<QList<int>>("alsoChanged");
    QTest::addColumn<QList<int>>("redrawn");
    // Where the second page must show black, as the reader sees it; none when (-1, -1).
    QTest::addColumn<QPoint>("black");

    const QByteArrayList lines{"Keep", "word", "Lineone", "Linetwo", "Linethree", "Pageone"};
    const auto without = [&](const QByteArray &word) {
        QByteArrayList kept = lines;
        kept.removeAll(word);
        return kept;
    };
    QTest::newRow("a word between kerned words")
        << sharedTextPdf() << QByteArray(R"([{"page": 0, "x": 120, "y": 80, "w": 38, "h": 17}])")
        << QByteArrayList{"Gone"} << lines << QList<int>{1} << QList<int>{0} << QPoint(138, 89);
    QTest::newRow("a word shown by '")
        << sharedTextPdf() << QByteArray(R"([{"page": 0, "x": 60, "y": 146, "w": 80, "h": 13}])")
        << QByteArrayList{"Linetwo"} << without("Linetwo") << QList<int>{1} << QList<int>{0}
        << QPoint(90, 153);
    QTest::newRow("a word shown by \"")
        << sharedTextPdf() << QByteArray(R"([{"page": 0, "x": 60, "y": 162, "w": 110, "h": 11}])")
        << QByteArrayList{"Linethree"} << without("Linethree") << QList<int>{1} << QList<int>{0}
        << QPoint(90, 167);
    QTest::newRow("a form drawn at another size")
        << sharedFormPdf() << QByteArray(R"([{"page": 0, "x": 60, "y": 80, "w": 90, "h": 17}])")
        << QByteArrayList{"Formsecret"} << QByteArrayList{"Formkept", "Pageone"} << QList<int>{1}
        << QList<int>{0} << QPoint(145, 365);
    QTest::newRow("a form that a third page has but does not draw")
        << sharedFormPdf(true) << QByteArray(R"([{"page": 0, "x": 60, "y": 80, "w": 90, "h": 17}])")
        << QByteArrayList{"Formsecret"} << QByteArrayList{"Formkept", "Pageone"} << QList<int>{1}
        << QList<int>{0} << QPoint(145, 365);
    QTest::newRow("a drawing under the box, not only text")
        << sharedTextPdf("0 0 1 rg 120 745 30 10 re f\n")
        << QByteArray(R"([{"page": 0, "x": 120, "y": 80, "w": 38, "h": 17}])")
        << QByteArrayList{"Gone"} << QByteArrayList{} << QList<int>{1} << QList<int>{0, 1}
        << QPoint(-1, -1);
    // The glyph of a Type 3 font draws what its procedure says, wherever it likes.
    QTest::newRow("a Type 3 glyph under the box")
        << sharedTextPdf("BT /Three 20 Tf 125 745 Td (a) Tj ET\n", {}, {},
                         "/Font << /Helv 5 0 R /Three 9 0 R >>",
                         {"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix "
                          "[0.001 0 0 0.001 0 0] /CharProcs << /a 10 0 R >> /Encoding << /Type "
                          "/Encoding /Differences [97 /a] >> /FirstChar 97 /LastChar 97 /Widths "
                          "[1000] >>",
                          streamObject("1000 0 0 0 1000 1000 d1 0 0 1000 1000 re f")})
        << QByteArray(R"([{"page": 0, "x": 120, "y": 80, "w": 38, "h": 17}])")
        << QByteArrayList{"Gone"} << QByteArrayList{} << QList<int>{1} << QList<int>{0, 1}
        << QPoint(-1, -1);
    // Text in a layer that is off is not drawn: where it lies is not known.
    QTest::newRow("text of a hidden layer under the box")
        << sharedTextPdf("/OC /Off BDC BT /Helv 12 Tf 72 760 Td (Layersecret) Tj ET EMC\n", {},
                         "/OCProperties << /OCGs [9 0 R] /D << /OFF [9 0 R] >> >>",
                         "/Properties << /Off 9 0 R >>", {"<< /Type /OCG /Name (Hidden) >>"})
        << QByteArray(R"([{"page": 0, "x": 60, "y": 75, "w": 100, "h": 22}])")
        << QByteArrayList{"Gone", "Layersecret"} << QByteArrayList{} << QList<int>{1}
        << QList<int>{0, 1} << QPoint(-1, -1);
    QTest::newRow("nothing shared under the box")
        << sharedTextPdf({}, helveticaText(72, 500, "Ownsecret"))
        << QByteArray(R"([{"page": 0, "x": 60, "y": 330, "w": 100, "h": 20}])")
        << QByteArrayList{"Ownsecret"} << lines << QList<int>{} << QList<int>{0} << QPoint(-1, -1);
}

// Text of a content stream or form that another page draws too goes from that stream or form,
// glyph by glyph: the other page keeps its own content and every other word where it stood, and
// shows black where it shows the box. Content with more than text under the box has that page
// redrawn instead.
void TestRedaction::redact_editsSharedTextInPlace()
{
    QFETCH(QByteArray, pdf);
    QFETCH(QByteArray, boxes);
    QFETCH(QByteArrayList, gone);
    QFETCH(QByteArrayList, kept);
    QFETCH(QList<int>, alsoChanged);
    QFETCH(QList<int>, redrawn);
    QFETCH(QPoint, black);

    const QByteArray id = idOf(uploadPdf(*client, token, "shared.pdf", pdf));
    QVERIFY(!id.isEmpty());
    const QByteArray before = storedPdf(*client, token, id);
    for (const QByteArray &word : gone)
        QVERIFY2(expandedPdf(before).contains(word), word.constData());

    const httplib::Result reply = postOperation(*client, token, id, "redact", boxes);
    QVERIFY2(statusOf(reply) == 200, qPrintable(jsonOf(reply)["detail"].toString()));
    QCOMPARE(alsoChangedIn(reply), alsoChanged);

    const QByteArray after = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(after));
    const QByteArray left = firstFoundIn(after, gone);
    QVERIFY2(left.isEmpty(), left.constData());
    for (const QByteArray &word : kept) {
        const QRectF was = wordBox(before, 1, word);
        const QRectF is = wordBox(after, 1, word);
        QVERIFY2(!was.isEmpty(), word.constData());
        QVERIFY2(std::abs(is.left() - was.left()) < 0.5 && std::abs(is.top() - was.top()) < 0.5 &&
                     std::abs(is.right() - was.right()) < 0.5,
                 word.constData());
    }
    for (int page : {0, 1})
        QVERIFY2(drawsTextLayer(after, page) == redrawn.contains(page),
                 qPrintable(QString::number(page)));
    if (black.x() >= 0) {
        const QImage second = renderedPage(after, 1);
        QVERIFY(!isBlack(renderedPage(before, 1).pixel(black)));
        QVERIFY(isBlack(second.pixel(black)));
    }
}

void TestRedaction::redact_followsPicturesThroughPatternsMasksAndGlyphs_data()
{
    QTest::addColumn<QByteArray>("pdf");
    QTest::addColumn<int>("status");

    for (const char *how : {"tiling pattern", "soft mask", "Type 3 glyph"})
        QTest::addRow("%s of the redacted page only", how)
            << pictureDrawnThroughPdf(how, false) << 200;
    // A soft mask lies where the page stood when it was set: the picture is blacked out there.
    QTest::newRow("soft mask, the picture drawn by another page too")
        << pictureDrawnThroughPdf("soft mask", true) << 200;
    // Where a pattern or glyph shows the picture is not followed: the other page would keep what
    // lay under the box.
    for (const char *how : {"tiling pattern", "Type 3 glyph"})
        QTest::addRow("%s, the picture drawn by another page too", how)
            << pictureDrawnThroughPdf(how, true) << 422;
}

// A picture drawn under the box through a pattern, a soft mask or a glyph goes with the redrawn
// page. One that another page draws too is blacked out where the box lay over it, or, where that
// place is not known, refused rather than left in the file.
void TestRedaction::redact_followsPicturesThroughPatternsMasksAndGlyphs()
{
    QFETCH(QByteArray, pdf);
    QFETCH(int, status);

    const QByteArray id = idOf(uploadPdf(*client, token, "through.pdf", pdf));
    QVERIFY(!id.isEmpty());
    // The picture's samples as stored: a hidden pixel, then a shown one.
    const QByteArray samples = QByteArray::fromHex("00c800c800c8");
    const QByteArray before = storedPdf(*client, token, id);
    QVERIFY(expandedPdf(before).contains(samples));
    const httplib::Result reply = postOperation(
        *client, token, id, "redact", R"([{"page": 0, "x": 90, "y": 130, "w": 220, "h": 125}])");
    QVERIFY2(statusOf(reply) == status, qPrintable(jsonOf(reply)["detail"].toString()));
    const QByteArray after = storedPdf(*client, token, id);
    if (status != 200) {
        QCOMPARE(after, before);
        return;
    }
    QVERIFY(!expandedPdf(after).contains(samples));
    QVERIFY(pdfToText(after).contains("Pageone"));
}

void TestRedaction::redact_removesEverythingUnderTheBox()
{
    QVERIFY(!pdfToText(redacted, 1).contains("Zanzibar"));
    QVERIFY(!pdfToText(redacted, 1, true).contains("Zanzibar"));
    const QByteArray after = expandedPdf(redacted);
    QVERIFY(after.contains("/Type /Page"));
    for (const QByteArray &secret : kSecrets)
        QVERIFY2(!after.contains(secret), secret.constData());

    const QImage page = renderedPage(redacted, 1);
    for (const QPoint inside : {QPoint(74, 74), QPoint(172, 92), QPoint(270, 110)})
        QVERIFY2(isBlack(page.pixel(inside)),
                 qPrintable(QString("%1,%2").arg(inside.x()).arg(inside.y())));
}

void TestRedaction::redact_keepsTheRestOfThePageReadable()
{
    const QString text = pdfToText(redacted, 1);
    QVERIFY2(text.contains("Neighbour") && text.contains("Footnote"), qPrintable(text));
    // The note far from the box stays; the picture of the page keeps its look outside the box.
    QVERIFY(expandedPdf(redacted).contains("Farnote"));
    const QImage before = renderedPage(original, 1);
    const QImage after = renderedPage(redacted, 1);
    QCOMPARE(after.size(), before.size());
    int darkBefore = 0;
    int darkAfter = 0;
    for (int y = 0; y < before.height(); ++y) {
        for (int x = 0; x < before.width(); ++x) {
            if (QRect(70, 70, 204, 44).contains(x, y))
                continue;
            darkBefore += qGray(before.pixel(x, y)) < 128;
            darkAfter += qGray(after.pixel(x, y)) < 128;
        }
    }
    QVERIFY(darkBefore > 200);
    QVERIFY2(std::abs(darkAfter - darkBefore) < darkBefore / 5,
             qPrintable(QString("%1 dark pixels, %2 before").arg(darkAfter).arg(darkBefore)));
}

void TestRedaction::redact_removesWhatOtherObjectsReferTo()
{
    const QByteArray id = idOf(uploadPdf(*client, token, "references.pdf", referencesPdf()));
    QVERIFY(!id.isEmpty());
    const QList<QByteArray> gone{"Kumquatvalue", "Quokkanote", "Popupcopy"};
    const QByteArray before = expandedPdf(storedPdf(*client, token, id));
    for (const QByteArray &word : gone)
        QVERIFY2(before.contains(word), word.constData());

    // The top 200 points of the page, across its width.
    QCOMPARE(statusOf(postOperation(*client, token, id, "redact",
                                    R"([{"page": 0, "x": 0, "y": 0, "w": 595, "h": 200}])")),
             200);
    const QByteArray redactedPdf = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(redactedPdf));
    const QByteArray after = expandedPdf(redactedPdf);
    for (const QByteArray &word : gone)
        QVERIFY2(!after.contains(word), word.constData());
    QVERIFY(after.contains("Keptreply"));
    QVERIFY(!after.contains("/IRT"));
    QVERIFY(pdfToText(redactedPdf).contains("Keptword"));
}

void TestRedaction::redact_keepsTheWordWhereItRightlyStays()
{
    const QByteArray id = idOf(uploadPdf(*client, token, "elsewhere.pdf", wordElsewherePdf()));
    QVERIFY(!id.isEmpty());
    QCOMPARE(statusOf(postOperation(*client, token, id, "redact",
                                    R"([{"page": 0, "x": 0, "y": 0, "w": 595, "h": 200}])")),
             200);
    const QByteArray redactedPdf = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(redactedPdf));
    // The field under the box went; the same word further down and on the next page stays, and
    // only there: the note that repeats it loses its text.
    const QByteArray after = expandedPdf(redactedPdf);
    QVERIFY(!after.contains("/V (Kumquatvalue)"));
    QVERIFY(after.contains("(Kumquatvalue) Tj"));
    QVERIFY(!after.contains("(Kumquatvalue, again)"));
    QVERIFY(after.contains("/Subtype /Text"));
    const QString firstPage = pdfToText(redactedPdf, 0);
    QCOMPARE(firstPage.count("Kumquatvalue"), 1);
    QVERIFY(firstPage.contains("Keptword"));
}

void TestRedaction::redact_removesBookmarksAndDestinationsIntoTheBox()
{
    const QByteArray id = idOf(uploadPdf(*client, token, "elsewhere.pdf", wordElsewherePdf()));
    QVERIFY(!id.isEmpty());
    const QList<QByteArray> gone{"Kumquatvalue chapter", "Kumquatsection", "kumquatplace",
                                 "Kumquatold"};
    const QList<QByteArray> kept{"Keptchapter", "Keptsection", "keptplace", "/Keptold"};
    const QByteArray before = expandedPdf(storedPdf(*client, token, id));
    for (const QByteArray &word : gone + kept)
        QVERIFY2(before.contains(word), word.constData());

    QCOMPARE(statusOf(postOperation(*client, token, id, "redact",
                                    R"([{"page": 0, "x": 0, "y": 0, "w": 595, "h": 200}])")),
             200);
    const QByteArray redactedPdf = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(redactedPdf));
    const QByteArray after = expandedPdf(redactedPdf);
    for (const QByteArray &word : gone)
        QVERIFY2(!after.contains(word), word.constData());
    for (const QByteArray &word : kept)
        QVERIFY2(after.contains(word), word.constData());
    // The link to the named place under the box stays, leading nowhere; the other still leads.
    QCOMPARE(after.count("/Subtype /Link"), 2);

    // The bookmark under a bookmark that went takes its place.
    QPDF document;
    openPdf(document, redactedPdf);
    QPDFOutlineDocumentHelper outlines(document);
    QStringList titles;
    for (QPDFOutlineObjectHelper &item : outlines.getTopLevelOutlines()) {
        titles.append(QString::fromStdString(item.getTitle()));
        QVERIFY(item.getKids().empty());
        QCOMPARE(item.getObjectHandle().getKey("/Parent").getObjGen(),
                 document.getRoot().getKey("/Outlines").getObjGen());
    }
    QCOMPARE(titles, QStringList({"Keptsection", "Keptchapter"}));
    QCOMPARE(document.getRoot().getKey("/Outlines").getKey("/Count").getIntValue(), 2);
}

void TestRedaction::wordTally_countsWholeWordsOnly_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("count");

    QTest::newRow("in a content stream") << QByteArray("BT (Zanzibar) Tj ET") << "Zanzibar" << 1;
    QTest::newRow("beside punctuation")
        << QByteArray("Zanzibar, Zanzibar. \"Zanzibar\"") << "Zanzibar" << 3;
    QTest::newRow("inside longer words")
        << QByteArray("xZanzibar Zanzibars Zanzibar2 _Zanzibar") << "Zanzibar" << 1;
    QTest::newRow("a name") << QByteArray("/Zanzibar 12 Tf") << "Zanzibar" << 0;
    QTest::newRow("inside numbers")
        << QByteArray("4711 (4711) 0.4711 4711.5 14711 47110") << "4711" << 2;
    QTest::newRow("a number ending a sentence") << QByteArray("It was 4711.") << "4711" << 1;
    QTest::newRow("UTF-8") << QByteArray("Z\xC3\xBCrich Z\xC3\xBCrichsee") << QString("Zürich")
                           << 1;
    QTest::newRow("a single-byte encoding")
        << QByteArray("(Z\xFCrich) Tj") << QString("Zürich") << 1;
    QTest::newRow("at the very end") << QByteArray("ends with Zanzibar") << "Zanzibar" << 1;
    QTest::newRow("too short to tell from syntax") << QByteArray("re f Q (re)") << "re" << -1;
}

void TestRedaction::wordTally_countsWholeWordsOnly()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, word);
    QFETCH(int, count);

    WordTally tally({word});
    if (count < 0) {
        QVERIFY(tally.words().isEmpty());
        return;
    }
    tally.countText(text.toStdString());
    QCOMPARE(tally.counts(), QList<qint64>{count});
}

void TestRedaction::wordTally_searchesStreamsDecoded_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<qint64>("count");

    // Megabytes of text, searched piece by piece: words that cross the end of a piece, start
    // right at it or right before it count once; a longer word across it not at all.
    QByteArray text(6 * WordTally::kStreamPiece, ' ');
    const QList<std::pair<int, QByteArray>> atEnds{{-4, "Zanzibar"},  {-1, "Zanzibar"},
                                                   {-2, "Zanzibar"},  {0, "Zanzibar"},
                                                   {-1, "xZanzibar"}, {-8, "Zanzibar"}};
    for (qsizetype piece = 0; piece < atEnds.size(); ++piece) {
        const auto [offset, word] = atEnds[piece];
        text.replace((piece + 1) * qsizetype(WordTally::kStreamPiece) + offset, word.size(), word);
    }
    QTest::newRow("long and compressed") << flateStreamObject(text) << qint64(5);
    QTest::newRow("damaged, stored in the clear")
        << streamObject("BT (Zanzibar) Tj ET", " /Filter /FlateDecode") << qint64(1);
}

void TestRedaction::wordTally_searchesStreamsDecoded()
{
    QFETCH(QByteArray, stream);
    QFETCH(qint64, count);

    const QByteArray pdf = assemblePdf({"<< /Type /Catalog /Data 2 0 R >>", stream});
    QPDF document;
    openPdf(document, pdf);
    WordTally tally({"Zanzibar"});
    tally.countReachable({document.getTrailer()}, {}, Deadline(std::chrono::seconds(60)));
    QCOMPARE(tally.counts(), QList<qint64>{count});
}

void TestRedaction::checkNoRemovedWordLeft_refusesOnlyALeak_data()
{
    QTest::addColumn<QByteArray>("redacted");
    QTest::addColumn<bool>("refused");

    // The first page was redrawn and "Zanzibar" was under its box: it may stand in the file only
    // as often as a reader sees it on the pages.
    const QByteArray clean = twoPagesPdf("Blacked", "Neighbour", "()", "()");
    QTest::newRow("word gone") << clean << false;
    QTest::newRow("word seen on a page") << twoPagesPdf("Blacked", "Zanzibar", "()", "()") << false;
    QTest::newRow("word seen in a compressed stream")
        << twoPagesPdf("Blacked", "Zanzibar", "()", "()", true) << false;
    QTest::newRow("word in a note")
        << twoPagesPdf("Blacked", "Neighbour", "()", "(See Zanzibar)") << true;
    QTest::newRow("word seen on a page and in a note")
        << twoPagesPdf("Blacked", "Zanzibar", "()", "(See Zanzibar)") << true;
    QTest::newRow("word in a note, in UTF-16")
        << twoPagesPdf("Blacked", "Neighbour", "()", "<FEFF005A0061006E007A0069006200610072>")
        << true;
    QTest::newRow("word as a form value")
        << twoPagesPdf("Blacked", "Neighbour", "(Zanzibar)", "()") << true;
    QTest::newRow("word outside the crop box")
        << withPageBoxes(twoPagesPdf("Zanzibar", "Neighbour", "()", "()"), QRectF(0, 0, 595, 500),
                         0)
        << true;
    // What the redrawn page's own drawing brings holds no text of the document, and neither do
    // font programs; what else the resources of any page hold is searched.
    const QByteArray licence = "Zanzibar Software, free of charge";
    QTest::newRow("word in the font program of the redrawn page")
        << withResourceOnPage(clean, 0, "font", licence) << false;
    QTest::newRow("word in a font program on another page")
        << withResourceOnPage(clean, 1, "font", licence) << false;
    QTest::newRow("word in the picture of the redrawn page")
        << withResourceOnPage(clean, 0, "picture", licence) << false;
    QTest::newRow("word in a picture on another page")
        << withResourceOnPage(clean, 1, "picture", licence) << true;
    QTest::newRow("word in a form not drawn")
        << withResourceOnPage(clean, 0, "form", "BT (Zanzibar) Tj ET") << true;
}

void TestRedaction::checkNoRemovedWordLeft_refusesOnlyALeak()
{
    QFETCH(QByteArray, redacted);
    QFETCH(bool, refused);

    try {
        checkNoRemovedWordLeft({"Zanzibar", "a"}, redacted, {0},
                               Deadline(std::chrono::seconds(60)));
        QVERIFY(!refused);
    } catch (const RequestRefused &refusal) {
        QVERIFY2(refused, qPrintable(refusal.detail));
        QCOMPARE(refusal.status, 422);
    }
}

void TestRedaction::redact_leavesOtherPagesAsTheyWere()
{
    for (int page : {0, 2}) {
        QCOMPARE(pdfToText(redacted, page), pdfToText(original, page));
        QCOMPARE(renderedPage(redacted, page), renderedPage(original, page));
    }
    const QByteArray after = expandedPdf(redacted);
    QVERIFY(after.contains("Aardvark") && after.contains("Quixote"));
}

void TestRedaction::redact_keepsTextLayerFontsFromLookingLikeALeak_data()
{
    QTest::addColumn<QRectF>("cropBox");
    QTest::addColumn<int>("rotation");
    QTest::addColumn<bool>("wholePage");

    const QRectF uncropped(0, 0, 595, 842);
    const QRectF cropped(30, 250, 540, 580);
    for (int rotation : {0, 90, 180, 270})
        QTest::addRow("turned %d, two paragraphs", rotation) << uncropped << rotation << false;
    QTest::newRow("cropped, two paragraphs") << cropped << 0 << false;
    QTest::newRow("cropped and turned 90, two paragraphs") << cropped << 90 << false;
    QTest::newRow("whole page") << uncropped << 0 << true;
    QTest::newRow("whole page, turned 90") << uncropped << 90 << true;
    QTest::newRow("whole page, cropped and turned 270") << cropped << 270 << true;
}

// The service's own sample embeds the system's fonts, whose licence holds words of the paragraphs
// under the box ("This", "that", "more"); the text layer of the redrawn page brings that licence
// once more in its own font.
void TestRedaction::redact_keepsTextLayerFontsFromLookingLikeALeak()
{
    QFETCH(QRectF, cropBox);
    QFETCH(int, rotation);
    QFETCH(bool, wholePage);

    const QByteArray pdf = withPageBoxes(samplePdf("Secret", 2), cropBox, rotation);
    QRectF box(0, 0, 2000, 2000);
    if (!wholePage) {
        // The second and third paragraphs, where the reader sees them.
        box = QRectF();
        for (const QString &word : QStringList{"This", "something", "letters."}) {
            const QRectF found = wordBox(pdf, 0, word);
            QVERIFY2(!found.isEmpty(), qPrintable(word));
            box = box.united(found);
        }
        box.adjust(-1, -1, 1, 1);
    }
    const QByteArray id = idOf(uploadPdf(*client, token, "sample.pdf", pdf));
    const QJsonArray body{QJsonObject{
        {"page", 0}, {"x", box.x()}, {"y", box.y()}, {"w", box.width()}, {"h", box.height()}}};
    const httplib::Result reply =
        postOperation(*client, token, id, "redact", QJsonDocument(body).toJson());
    QVERIFY2(statusOf(reply) == 200, qPrintable(jsonOf(reply)["detail"].toString()));

    const QByteArray after = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(after));
    QCOMPARE(pageRotations(after).value(0), rotation);
    for (bool raw : {false, true}) {
        const QString text = pdfToText(after, 0, raw);
        QVERIFY2(!text.contains("extraction") && !text.contains("sample"), qPrintable(text));
        QVERIFY2(text.contains("desktop") != wholePage, qPrintable(text));
    }
    QCOMPARE(pdfToText(after, 1), pdfToText(pdf, 1));
}

void TestRedaction::redact_worksOnTurnedAndCroppedPages_data()
{
    QTest::addColumn<QRectF>("cropBox");
    QTest::addColumn<int>("rotation");

    QTest::newRow("turned 90") << QRectF(0, 0, 595, 842) << 90;
    QTest::newRow("turned 180") << QRectF(0, 0, 595, 842) << 180;
    QTest::newRow("cropped") << QRectF(40, 300, 500, 500) << 0;
    QTest::newRow("cropped and turned 270") << QRectF(40, 300, 500, 500) << 270;
}

void TestRedaction::redact_worksOnTurnedAndCroppedPages()
{
    QFETCH(QRectF, cropBox);
    QFETCH(int, rotation);

    const QByteArray pdf = withPageBoxes(secretsPdf(), cropBox, rotation);
    const QByteArray id = idOf(uploadPdf(*client, token, "turned.pdf", pdf));
    // The box where the reader sees the word, found by an independent reader.
    const QRectF word = wordBox(pdf, 0, "Aardvark");
    QVERIFY(!word.isEmpty());
    const QRectF box = word.adjusted(-1, -1, 1, 1);
    const QJsonArray body{QJsonObject{
        {"page", 0}, {"x", box.x()}, {"y", box.y()}, {"w", box.width()}, {"h", box.height()}}};
    QCOMPARE(statusOf(postOperation(*client, token, id, "redact", QJsonDocument(body).toJson())),
             200);

    const QByteArray after = storedPdf(*client, token, id);
    QVERIFY(qpdfChecksClean(after));
    QCOMPARE(pageRotations(after).value(0), rotation);
    const QString text = pdfToText(after, 0);
    QVERIFY2(!text.contains("Aardvark") && text.contains("Neighbour") && text.contains("Footnote"),
             qPrintable(text));
    // The text layer reads in lines as the page did, words of one letter included.
    QVERIFY2(text.contains("Page 1 of 3, a b c"), qPrintable(text));
    QVERIFY(!expandedPdf(after).contains("Aardvark"));
    QVERIFY(isBlack(renderedPage(after, 0).pixel(box.center().toPoint())));
}

void TestRedaction::redact_takesBoxesOnSeveralPages()
{
    const QByteArray id = idOf(uploadPdf(*client, token, "secrets.pdf", secretsPdf()));
    const QByteArray body = R"([{"page": 0, "x": 72, "y": 72, "w": 200, "h": 40},
                                {"page": 2, "x": 72, "y": 72, "w": 200, "h": 40}])";
    QCOMPARE(statusOf(postOperation(*client, token, id, "redact", body)), 200);
    const QByteArray after = expandedPdf(storedPdf(*client, token, id));
    QVERIFY(!after.contains("Aardvark") && !after.contains("Quixote"));
    QVERIFY(after.contains("Zanzibar"));
}

void TestRedaction::redact_refusesBoxesThatCannotBeApplied_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    QTest::newRow("no box") << QByteArray("[]") << 422;
    QTest::newRow("page past the end")
        << QByteArray(R"([{"page": 3, "x": 72, "y": 72, "w": 200, "h": 40}])") << 422;
    QTest::newRow("negative page")
        << QByteArray(R"([{"page": -1, "x": 72, "y": 72, "w": 200, "h": 40}])") << 422;
    QTest::newRow("no width") << QByteArray(R"([{"page": 0, "x": 72, "y": 72, "w": 0, "h": 40}])")
                              << 422;
    QTest::newRow("off the page") << QByteArray(
                                         R"([{"page": 0, "x": 4000, "y": 72, "w": 200, "h": 40}])")
                                  << 422;
    QTest::newRow("one good box, one bad")
        << QByteArray(R"([{"page": 0, "x": 72, "y": 72, "w": 200, "h": 40},
                          {"page": 9, "x": 72, "y": 72, "w": 200, "h": 40}])")
        << 422;
    QTest::newRow("an object, not an array")
        << QByteArray(R"({"page": 0, "x": 72, "y": 72, "w": 200, "h": 40})") << 400;
    QTest::newRow("no height") << QByteArray(R"([{"page": 0, "x": 72, "y": 72, "w": 200}])") << 400;
    QTest::newRow("text for a number")
        << QByteArray(R"([{"page": 0, "x": "72", "y": 72, "w": 200, "h": 40}])") << 400;
    QTest::newRow("not json") << QByteArray("page 0, 72 72 200 40") << 400;
}

void TestRedaction::redact_refusesBoxesThatCannotBeApplied()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);

    const QByteArray id = idOf(uploadPdf(*client, token, "secrets.pdf", secretsPdf()));
    const QByteArray before = storedPdf(*client, token, id);
    const httplib::Result reply = postOperation(*client, token, id, "redact", body);
    QCOMPARE(statusOf(reply), status);
    QVERIFY(!jsonOf(reply)["detail"].toString().isEmpty());
    QCOMPARE(storedPdf(*client, token, id), before);
}

QTEST_MAIN(TestRedaction)
#include "tst_redaction.moc"
