#include "pagewords.h"

#include "deadline.h"

#include <QDataStream>
#include <QIODevice>

#include <poppler-qt6.h>

namespace {

constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_6_4;
// Words longer than this are no words but runs of glyphs: they are cut.
constexpr int kMaxWordLength = 200;

void fold(char32_t codePoint, int source, FoldedText &out, bool keepSources)
{
    const auto append = [&](QChar c) {
        out.text.append(c);
        if (keepSources)
            out.source.push_back(source);
    };
    if (codePoint < 0x80) {
        append(QChar(char16_t(codePoint >= 'A' && codePoint <= 'Z' ? codePoint + 32 : codePoint)));
        return;
    }
    const QString decomposed =
        QString::fromUcs4(&codePoint, 1).normalized(QString::NormalizationForm_KD);
    for (const char32_t part : decomposed.toUcs4()) {
        if (QChar::category(part) == QChar::Mark_NonSpacing)
            continue;
        const QString folded = QString::fromUcs4(&part, 1).toCaseFolded();
        for (const QChar c : folded)
            append(c);
    }
}

FoldedText foldText(QStringView text, bool keepSources)
{
    FoldedText out;
    out.text.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const int source = int(i);
        char32_t codePoint = text[i].unicode();
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        fold(codePoint, source, out, keepSources);
    }
    return out;
}

// Text in UTF-8 and boxes in single precision: a page's words take some 30 bytes each.
void writeWords(QDataStream &stream, const PageWords &words)
{
    stream << qint32(words.size());
    for (const Word &word : words) {
        stream << word.text.toUtf8() << float(word.box.x()) << float(word.box.y())
               << float(word.box.width()) << float(word.box.height()) << word.spaceAfter;
    }
}

bool readWords(QDataStream &stream, PageWords &words)
{
    qint32 count = 0;
    stream >> count;
    if (count < 0 || count > kMaxWordsPerPage)
        return false;
    words.reserve(count);
    for (qint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i) {
        QByteArray text;
        float x = 0, y = 0, width = 0, height = 0;
        bool spaceAfter = true;
        stream >> text >> x >> y >> width >> height >> spaceAfter;
        words.append({QString::fromUtf8(text), QRectF(x, y, width, height), spaceAfter});
    }
    return stream.status() == QDataStream::Ok;
}

} // namespace

QByteArray encodeWords(const PageWords &words)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(kStreamVersion);
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    writeWords(stream, words);
    return bytes;
}

std::optional<PageWords> decodeWords(const QByteArray &bytes)
{
    QDataStream stream(bytes);
    stream.setVersion(kStreamVersion);
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    PageWords words;
    if (!readWords(stream, words))
        return std::nullopt;
    return words;
}

QByteArray encodeDocumentWords(const QList<PageWords> &pages)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(kStreamVersion);
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    stream << qint32(pages.size());
    for (const PageWords &words : pages)
        writeWords(stream, words);
    return bytes;
}

std::optional<QList<PageWords>> decodeDocumentWords(const QByteArray &bytes)
{
    QDataStream stream(bytes);
    stream.setVersion(kStreamVersion);
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    qint32 count = 0;
    stream >> count;
    if (count < 0 || stream.status() != QDataStream::Ok)
        return std::nullopt;
    QList<PageWords> pages;
    for (qint32 page = 0; page < count; ++page) {
        PageWords words;
        if (!readWords(stream, words))
            return std::nullopt;
        pages.append(words);
    }
    return pages;
}

bool spaceFollows(const PageWords &words, qsizetype i)
{
    if (i + 1 >= words.size())
        return false;
    // A word that has no space after it but is followed by one further left, or lower, ends a
    // line.
    return words[i].spaceAfter || words[i + 1].box.left() < words[i].box.right() - 1 ||
           words[i + 1].box.top() > words[i].box.bottom();
}

QString pageText(const PageWords &words)
{
    QString text;
    for (qsizetype i = 0; i < words.size(); ++i) {
        text += words[i].text;
        if (spaceFollows(words, i))
            text += QLatin1Char(' ');
    }
    return text;
}

QString foldForSearch(QStringView text)
{
    return foldText(text, false).text;
}

FoldedText foldWithSources(QStringView text)
{
    return foldText(text, true);
}

std::optional<QList<PageWords>> readDocumentWords(Poppler::Document &document,
                                                  const Deadline &deadline)
{
    QList<PageWords> pages;
    for (int i = 0; i < document.numPages(); ++i) {
        if (deadline.passed())
            return std::nullopt;
        PageWords words;
        const std::unique_ptr<Poppler::Page> page = document.page(i);
        if (page) {
            const auto boxes = page->textList(Poppler::Page::Rotate0, Deadline::closurePassed,
                                              deadline.asClosure());
            for (const std::unique_ptr<Poppler::TextBox> &box : boxes) {
                if (words.size() == kMaxWordsPerPage)
                    break;
                words.append(
                    {box->text().left(kMaxWordLength), box->boundingBox(), box->hasSpaceAfter()});
            }
        }
        pages.append(words);
    }
    if (deadline.passed())
        return std::nullopt;
    return pages;
}
