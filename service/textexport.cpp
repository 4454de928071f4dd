/*
 * Turns a document's page texts into a Word file or into plain UTF-8. The Word file is a zip
 * archive of two fixed XML parts and two generated ones, the title and the body. In page text,
 * control characters become spaces first; for Word the text is then split into lines and stripped
 * of what XML cannot hold. Nothing is shared between calls, and results are built whole in memory.
 */
#include "textexport.h"

#include "zipwriter.h"

#include <QXmlStreamWriter>

namespace {

// The part names are the entry names wordDocument uses, with a slash in front. Renaming an entry
// means changing it here and in the relationships below.
const char kContentTypes[] =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Default Extension="xml" ContentType="application/xml"/>
<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>
<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>
</Types>
)";

const char kPackageRelationships[] =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>
<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>
</Relationships>
)";

const char kWordNamespace[] = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Some PDFs store the space between words as a control character (U+0002, say): it reads as the
// space it stands for.
QString withSpacesForControls(const QString &text)
{
    QString spaced = text;
    for (QChar &c : spaced) {
        // One character replaces one, so the length stays. A form feed inside a page becomes a
        // space too, which leaves plainText's own page breaks as the only ones in its result.
        if (c.category() == QChar::Other_Control && c != QLatin1Char('\n') &&
            c != QLatin1Char('\t'))
            c = QLatin1Char(' ');
    }
    return spaced;
}

// XML 1.0 has no place for most control characters, and Word refuses a file that holds one.
QString xmlSafe(const QString &text)
{
    QString safe;
    safe.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A character beyond U+FFFF takes two code units and is kept only as a whole pair; ++i
        // steps over the second. A surrogate without its partner fails both tests and is dropped,
        // as are U+FFFE and U+FFFF.
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            safe += c;
            safe += text[++i];
        } else if (c == QLatin1Char('\t') ||
                   (c.unicode() >= 0x20 && !c.isSurrogate() && c.unicode() < 0xFFFE)) {
            safe += c;
        }
    }
    return safe;
}

QByteArray documentXml(const QStringList &pageTexts)
{
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writer.writeStartDocument(QStringLiteral("1.0"), true);
    // Declared before the first element is opened, so that it lands on the root and the elements
    // below share the prefix.
    writer.writeNamespace(QLatin1String(kWordNamespace), QStringLiteral("w"));
    writer.writeStartElement(QLatin1String(kWordNamespace), QStringLiteral("document"));
    writer.writeStartElement(QLatin1String(kWordNamespace), QStringLiteral("body"));
    for (qsizetype page = 0; page < pageTexts.size(); ++page) {
        if (page > 0) {
            writer.writeStartElement(QLatin1String(kWordNamespace), QStringLiteral("p"));
            writer.writeStartElement(QLatin1String(kWordNamespace), QStringLiteral("r"));
            writer.writeEmptyElement(QLatin1String(kWordNamespace), QStringLiteral("br"));
            // An empty element still takes attributes until the next write, so this one goes on
            // br. The two end calls below close the run and the paragraph.
            writer.writeAttribute(QLatin1String(kWordNamespace), QStringLiteral("type"),
                                  QStringLiteral("page"));
            writer.writeEndElement();
            writer.writeEndElement();
        }
        for (const QString &line :
             withSpacesForControls(pageTexts[page]).split(QLatin1Char('\n'))) {
            writer.writeStartElement(QLatin1String(kWordNamespace), QStringLiteral("p"));
            // The extracted lines are padded with spaces where the page had room; a paragraph
            // does not need them.
            const QString text = xmlSafe(line).trimmed();
            // A blank line still gives a paragraph, only without a run, so gaps between lines
            // survive. An empty page splits into one empty line and gives one empty paragraph.
            if (!text.isEmpty()) {
                writer.writeStartElement(QLatin1String(kWordNamespace), QStringLiteral("r"));
                writer.writeStartElement(QLatin1String(kWordNamespace), QStringLiteral("t"));
                writer.writeAttribute(QStringLiteral("xml:space"), QStringLiteral("preserve"));
                writer.writeCharacters(text);
                writer.writeEndElement();
                writer.writeEndElement();
            }
            writer.writeEndElement();
        }
    }
    writer.writeEndElement();
    writer.writeEndElement();
    writer.writeEndDocument();
    return xml;
}

QByteArray coreProperties(const QString &title)
{
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    const QString corePropertiesNamespace =
        QStringLiteral("http://schemas.openxmlformats.org/package/2006/metadata/core-properties");
    const QString dublinCore = QStringLiteral("http://purl.org/dc/elements/1.1/");
    writer.writeStartDocument(QStringLiteral("1.0"), true);
    writer.writeNamespace(corePropertiesNamespace, QStringLiteral("cp"));
    writer.writeNamespace(dublinCore, QStringLiteral("dc"));
    writer.writeStartElement(corePropertiesNamespace, QStringLiteral("coreProperties"));
    // The title does not pass through withSpacesForControls, so a line feed between A and B is
    // dropped and leaves AB.
    writer.writeTextElement(dublinCore, QStringLiteral("title"), xmlSafe(title));
    writer.writeEndElement();
    writer.writeEndDocument();
    return xml;
}

} // namespace

QByteArray wordDocument(const QString &title, const QStringList &pageTexts)
{
    ZipWriter zip;
    zip.add(QStringLiteral("[Content_Types].xml"), kContentTypes);
    zip.add(QStringLiteral("_rels/.rels"), kPackageRelationships);
    zip.add(QStringLiteral("docProps/core.xml"), coreProperties(title));
    zip.add(QStringLiteral("word/document.xml"), documentXml(pageTexts));
    return zip.finish();
}

QByteArray plainText(const QStringList &pageTexts)
{
    QString text;
    for (qsizetype page = 0; page < pageTexts.size(); ++page) {
        if (page > 0)
            text += QLatin1Char('\f');
        text += withSpacesForControls(pageTexts[page]);
        // An empty page gets a line as well: the pages "a" and "" give a, line feed, form feed,
        // line feed.
        if (!text.endsWith(QLatin1Char('\n')))
            text += QLatin1Char('\n');
    }
    return text.toUtf8();
}
