#include "pagewords.h"

#include "deadline.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

#include <cstring>
#include <string>

#include <poppler-qt6.h>

namespace {

constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_6_4;
// Words longer than this are no words but runs of glyphs: they are cut.
constexpr int kMaxWordLength = 200;

// Appends what `codePoint` folds to: its compatibility decomposition without combining marks,
// case folded.
void foldSlowly(char32_t codePoint, QString &out)
{
    const QString decomposed =
        QString::fromUcs4(&codePoint, 1).normalized(QString::NormalizationForm_KD);
    for (const char32_t part : decomposed.toUcs4()) {
        if (QChar::category(part) == QChar::Mark_NonSpacing)
            continue;
        out += QString::fromUcs4(&part, 1).toCaseFolded();
    }
}

// What each code point of the Basic Multilingual Plane folds to, worked out once: every page's
// text is folded when it is indexed and every snippet's when it is cut, and Unicode
// normalisation a character at a time is slow.
class PlaneFolding {
public:
    PlaneFolding()
    {
        starts.reserve(0x10001);
        for (char32_t codePoint = 0; codePoint < 0x10000; ++codePoint) {
            starts.push_back(int(folded.size()));
            foldSlowly(codePoint, folded);
        }
        starts.push_back(int(folded.size()));
    }

    QStringView of(char32_t codePoint) const
    {
        return QStringView(folded).mid(starts[codePoint],
                                       starts[codePoint + 1] - starts[codePoint]);
    }

private:
    QString folded;
    std::vector<int> starts;
};

FoldedText foldText(QStringView text, bool keepSources)
{
    static const PlaneFolding plane;
    // Built as a standard string, whose appends are inlined: most characters fold to one.
    std::u16string folded;
    folded.reserve(size_t(text.size()));
    FoldedText out;
    if (keepSources)
        out.source.reserve(size_t(text.size()));
    QString slowly;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const int source = int(i);
        char32_t codePoint = text[i].unicode();
        if (codePoint < 0x80) {
            folded.push_back(
                char16_t(codePoint >= 'A' && codePoint <= 'Z' ? codePoint + 32 : codePoint));
            if (keepSources)
                out.source.push_back(source);
            continue;
        }
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        QStringView part;
        if (codePoint < 0x10000) {
            part = plane.of(codePoint);
        } else {
            slowly.clear();
            foldSlowly(codePoint, slowly);
            part = slowly;
        }
        folded.append(part.utf16(), size_t(part.size()));
        if (keepSources)
            out.source.insert(out.source.end(), size_t(part.size()), source);
    }
    out.text = QString::fromUtf16(folded.data(), qsizetype(folded.size()));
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

// Reads what writeWords() wrote (QDataStream's layout: big-endian, a byte array as its length
// and bytes, a bool as one byte) straight from memory: find and undo decode many pages while a
// request waits, and a QDataStream reads each value through its device.
class WordReader {
public:
    explicit WordReader(const QByteArray &bytes)
        : at(bytes.constData()), end(bytes.constData() + bytes.size())
    {}

    bool integer(qint32 &value)
    {
        quint32 bits = 0;
        if (!word(bits))
            return false;
        value = qint32(bits);
        return true;
    }

    bool words(PageWords &words)
    {
        qint32 count = 0;
        if (!integer(count) || count < 0 || count > kMaxWordsPerPage)
            return false;
        words.reserve(count);
        for (qint32 i = 0; i < count; ++i) {
            quint32 length = 0;
            if (!word(length))
                return false;
            // A null array: an empty word.
            if (length == 0xffffffff)
                length = 0;
            if (quint32(end - at) < length)
                return false;
            const QString text = QString::fromUtf8(at, qsizetype(length));
            at += length;
            float box[4] = {};
            for (float &side : box) {
                quint32 bits = 0;
                if (!word(bits))
                    return false;
                std::memcpy(&side, &bits, sizeof side);
            }
            if (at == end)
                return false;
            const bool spaceAfter = *at++ != 0;
            words.append({text, QRectF(box[0], box[1], box[2], box[3]), spaceAfter});
        }
        return true;
    }

private:
    bool word(quint32 &value)
    {
        if (end - at < 4)
            return false;
        value = qFromBigEndian<quint32>(at);
        at += 4;
        return true;
    }

    const char *at;
    const char *const end;
};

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
    PageWords words;
    if (!WordReader(bytes).words(words))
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
    WordReader reader(bytes);
    qint32 count = 0;
    if (!reader.integer(count) || count < 0)
        return std::nullopt;
    QList<PageWords> pages;
    for (qint32 page = 0; page < count; ++page) {
        PageWords words;
        if (!reader.words(words))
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
