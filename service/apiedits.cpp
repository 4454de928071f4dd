// The routes that change documents or make new ones from them, and the conversions.
#include "api.h"

#include "apireplies.h"
#include "compression.h"
#include "cpugate.h"
#include "pageedits.h"
#include "pageimages.h"
#include "pdfimport.h"
#include "redaction.h"
#include "rendercache.h"
#include "stamps.h"
#include "textexport.h"
#include "workerpool.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace {

// The original's title is cut so that, with its suffix, a derived title stays within the 200
// characters an upload's title may have.
constexpr int kMaxDerivedTitle = 180;
constexpr int kMaxRedactionBoxes = 100;
// AES-256 uses the first 127 bytes of the password; longer ones are refused, not cut short.
constexpr int kMaxPasswordBytes = 127;

RequestRefused malformed(const QString &detail)
{
    return RequestRefused(400, detail);
}

QJsonValue jsonBody(const httplib::Request &request)
{
    QJsonParseError error;
    const QJsonDocument body =
        QJsonDocument::fromJson(QByteArray::fromStdString(request.body), &error);
    if (error.error != QJsonParseError::NoError)
        throw malformed(QStringLiteral("The body must be JSON."));
    return body.isArray() ? QJsonValue(body.array()) : QJsonValue(body.object());
}

QJsonObject jsonObjectBody(const httplib::Request &request)
{
    const QJsonValue body = jsonBody(request);
    if (!body.isObject())
        throw malformed(QStringLiteral("The body must be a JSON object."));
    return body.toObject();
}

double numberValue(const QJsonValue &value, const QString &name)
{
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        throw malformed(QStringLiteral("\"%1\" must be a number.").arg(name));
    return value.toDouble();
}

int integerValue(const QJsonValue &value, const QString &name)
{
    const double number = numberValue(value, name);
    if (number != std::floor(number))
        throw malformed(QStringLiteral("\"%1\" must be a whole number.").arg(name));
    if (std::abs(number) > std::numeric_limits<int>::max())
        throw RequestRefused(422, QStringLiteral("\"%1\" is out of range.").arg(name));
    return int(number);
}

double numberField(const QJsonObject &object, const QString &key)
{
    return numberValue(object.value(key), key);
}

int integerField(const QJsonObject &object, const QString &key)
{
    return integerValue(object.value(key), key);
}

QString stringField(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        throw malformed(QStringLiteral("\"%1\" must be a string.").arg(key));
    return value.toString();
}

double queryNumber(const httplib::Request &request, const char *key)
{
    bool ok = false;
    const double value = QByteArray::fromStdString(request.get_param_value(key)).toDouble(&ok);
    if (!ok || !std::isfinite(value))
        throw malformed(
            QStringLiteral("The query parameter \"%1\" must be a number.").arg(QLatin1String(key)));
    return value;
}

QString derivedTitle(const QString &title, const QString &suffix)
{
    return title.left(kMaxDerivedTitle) + QLatin1Char(' ') + suffix;
}

RequestRefused protectedDocumentRefusal()
{
    return RequestRefused(422, QStringLiteral("This document is protected with a password, so "
                                              "the service cannot change or read it. Edit the "
                                              "original and protect it again."));
}

// What the image is, by its first bytes, whatever the upload claims.
QByteArray imageFormat(const QByteArray &image)
{
    if (image.startsWith("\x89PNG\r\n\x1a\n"))
        return "png";
    if (image.startsWith("\xff\xd8\xff"))
        return "jpeg";
    if (image.startsWith("BM"))
        return "bmp";
    return {};
}

QImage decodedImage(const QByteArray &upload)
{
    const QByteArray format = imageFormat(upload);
    if (format.isEmpty())
        throw RequestRefused(415, QStringLiteral("Send a PNG, JPEG or BMP image."));
    QByteArray data = upload;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // The reader refuses images that would decode into more than its allocation limit.
    QImageReader reader(&buffer, format);
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        throw RequestRefused(422, QStringLiteral("This image is damaged or too large to read."));
    return image;
}

QList<RedactionBox> redactionBoxes(const httplib::Request &request)
{
    const QJsonValue body = jsonBody(request);
    if (!body.isArray())
        throw malformed(QStringLiteral("Send a JSON array of boxes, each an object with \"page\", "
                                       "\"x\", \"y\", \"w\" and \"h\"."));
    const QJsonArray array = body.toArray();
    if (array.size() > kMaxRedactionBoxes)
        throw RequestRefused(
            422,
            QStringLiteral("At most %1 boxes can be redacted at once.").arg(kMaxRedactionBoxes));
    QList<RedactionBox> boxes;
    for (const QJsonValue &item : array) {
        if (!item.isObject())
            throw malformed(QStringLiteral("Each box must be a JSON object."));
        const QJsonObject box = item.toObject();
        boxes.append(
            {integerField(box, "page"), QRectF(numberField(box, "x"), numberField(box, "y"),
                                               numberField(box, "w"), numberField(box, "h"))});
    }
    return boxes;
}

// The name an edit is recorded under in the history: its route's last segment.
QString operationOf(const httplib::Request &request)
{
    return QString::fromStdString(request.path).section(QLatin1Char('/'), -1);
}

RequestRefused noSuchDocument()
{
    return RequestRefused(404, QStringLiteral("There is no such document."));
}

} // namespace

Api::HeldDocument Api::holdForEditing(const Request &request, const User &user)
{
    const QString id = QString::fromStdString(request.matches[1].str());
    HeldDocument held{documents.lockForEditing(id), {}, {}};
    const std::optional<Document> document = documents.find(user.id, id);
    if (!document)
        throw RequestRefused(404, QStringLiteral("There is no such document."));
    if (document->passwordProtected)
        throw protectedDocumentRefusal();
    QFile file(documents.pathOf(*document));
    if (!file.open(QIODevice::ReadOnly))
        throw RequestRefused(404, QStringLiteral("There is no such document."));
    held.document = *document;
    held.pdf = file.readAll();
    return held;
}

void Api::runPdfWork(const std::function<void()> &work)
{
    const CpuGate::Pass pass(cpu);
    try {
        work();
    } catch (const RequestRefused &) {
        throw;
    } catch (const std::exception &) {
        // qpdf's errors on a damaged file, or a file too large to change in memory.
        throw RequestRefused(422, QStringLiteral("This PDF is too damaged for this change. The "
                                                 "document is unchanged."));
    }
}

void Api::storeEdit(const Request &request, Response &response, const User &user, const Edit &edit,
                    EditHistory history)
{
    const HeldDocument held = holdForEditing(request, user);
    EditedPdf edited;
    runPdfWork([&] { edited = edit(held.pdf, Deadline(settings.editTimeLimit)); });
    const StorageQuota::Room room = quota.reserve(user.id, edited.pdf.size());
    const std::optional<Document> next =
        documents.replace(held.document, edited.pdf, edited.pages, operationOf(request), history);
    if (!next)
        throw RequestRefused(404, QStringLiteral("There is no such document."));
    QJsonObject reply = documentJson(*next);
    if (history == EditHistory::Cleared && documents.keepsHistory())
        reply.insert("history_cleared", true);
    sendJson(response, reply);
}

void Api::storeNewDocument(Response &response, const User &user, const QString &title,
                           const EditedPdf &pdf, const QString &operation, bool passwordProtected)
{
    const StorageQuota::Room room = quota.reserve(user.id, pdf.pdf.size());
    const Document document =
        documents.add(user.id, title, pdf.pdf, pdf.pages, passwordProtected, operation);
    sendJson(response, documentJson(document), 201);
}

QByteArray Api::uploadedFile(const Request &request, const QString &missingDetail) const
{
    if (!request.has_file("file"))
        throw malformed(missingDetail);
    const std::string &content = request.get_file_value("file").content;
    if (qint64(content.size()) > settings.maxUploadBytes)
        throw RequestRefused(413, QStringLiteral("The file is larger than the %1 MB this service "
                                                 "accepts.")
                                      .arg(settings.maxUploadBytes / (1024 * 1024)));
    return QByteArray::fromStdString(content);
}

void Api::rotate(const Request &request, Response &response, const User &user)
{
    const QJsonObject body = jsonObjectBody(request);
    const int page = integerField(body, "page");
    const int degrees = integerField(body, "deg");
    storeEdit(request, response, user, [&](const QByteArray &pdf, const Deadline &deadline) {
        return rotatePage(pdf, page, degrees, deadline);
    });
}

void Api::deletePage(const Request &request, Response &response, const User &user)
{
    const int page = integerField(jsonObjectBody(request), "page");
    storeEdit(request, response, user, [&](const QByteArray &pdf, const Deadline &deadline) {
        return ::deletePage(pdf, page, deadline);
    });
}

void Api::reorder(const Request &request, Response &response, const User &user)
{
    const QJsonValue order = jsonObjectBody(request).value("order");
    if (!order.isArray())
        throw malformed(QStringLiteral("\"order\" must be an array of page numbers."));
    QList<int> pages;
    for (const QJsonValue &page : order.toArray())
        pages.append(integerValue(page, QStringLiteral("order")));
    storeEdit(request, response, user, [&](const QByteArray &pdf, const Deadline &deadline) {
        return reorderPages(pdf, pages, deadline);
    });
}

void Api::split(const Request &request, Response &response, const User &user)
{
    const QJsonObject body = jsonObjectBody(request);
    const int first = integerField(body, "start");
    const int last = integerField(body, "end");
    HeldDocument held = holdForEditing(request, user);
    EditedPdf extract;
    runPdfWork(
        [&] { extract = extractPages(held.pdf, first, last, Deadline(settings.editTimeLimit)); });
    held.turn.end();
    // Page numbers in titles are for people: counted from 1.
    const QString range = first == last
                              ? QStringLiteral("(page %1)").arg(first + 1)
                              : QStringLiteral("(pages %1-%2)").arg(first + 1).arg(last + 1);
    storeNewDocument(response, user, derivedTitle(held.document.title, range), extract,
                     QStringLiteral("split"));
}

void Api::compress(const Request &request, Response &response, const User &user)
{
    const HeldDocument held = holdForEditing(request, user);
    CompressedPdf compressed;
    runPdfWork([&] {
        compressed = compressPdf(documents.pathOf(held.document), Deadline(settings.editTimeLimit));
    });
    Document document = held.document;
    if (compressed.isSmaller()) {
        const StorageQuota::Room room = quota.reserve(user.id, compressed.edited.pdf.size());
        const std::optional<Document> next = documents.replace(
            held.document, compressed.edited.pdf, compressed.edited.pages, operationOf(request));
        if (!next)
            throw RequestRefused(404, QStringLiteral("There is no such document."));
        document = *next;
    }
    QJsonObject reply = documentJson(document);
    reply.insert("compressed", compressed.isSmaller());
    reply.insert("bytes_before", compressed.bytesBefore);
    reply.insert("bytes_after",
                 compressed.isSmaller() ? compressed.bytesAfter : compressed.bytesBefore);
    reply.insert("note", compressed.isSmaller()
                             ? QStringLiteral("Compressed from %1 to %2 bytes.")
                                   .arg(compressed.bytesBefore)
                                   .arg(compressed.bytesAfter)
                             : QStringLiteral("This document is already as small as this service "
                                              "can make it; it was left as it was."));
    sendJson(response, reply);
}

void Api::addText(const Request &request, Response &response, const User &user)
{
    const QJsonObject body = jsonObjectBody(request);
    const QString text = stringField(body, "text");
    const int page = integerField(body, "page");
    storeEdit(request, response, user, [&](const QByteArray &pdf, const Deadline &deadline) {
        return stampText(pdf, page, text, deadline);
    });
}

void Api::watermark(const Request &request, Response &response, const User &user)
{
    const QString text = stringField(jsonObjectBody(request), "text");
    storeEdit(request, response, user, [&](const QByteArray &pdf, const Deadline &deadline) {
        return addWatermark(pdf, text, deadline);
    });
}

void Api::addImage(const Request &request, Response &response, const User &user)
{
    bool ok = false;
    const int page = QByteArray::fromStdString(request.get_param_value("page")).toInt(&ok);
    if (!ok)
        throw malformed(QStringLiteral("The query parameter \"page\" must be a whole number."));
    const QRectF box(queryNumber(request, "x"), queryNumber(request, "y"),
                     queryNumber(request, "w"), queryNumber(request, "h"));
    if (box.width() <= 0 || box.height() <= 0)
        throw RequestRefused(422, QStringLiteral("The image needs a width and a height above 0."));
    const QImage image = decodedImage(uploadedFile(
        request, QStringLiteral("Send the image as a multipart form field named \"file\".")));
    storeEdit(request, response, user, [&](const QByteArray &pdf, const Deadline &deadline) {
        return placeImage(pdf, page, box, image, deadline);
    });
}

void Api::merge(const Request &request, Response &response, const User &user)
{
    const QByteArray upload = uploadedFile(
        request, QStringLiteral("Send the PDF as a multipart form field named \"file\"."));
    ImportedPdf imported;
    {
        const CpuGate::Pass pass(cpu);
        imported = importPdf(upload, settings.maxPages);
    }
    if (!imported.accepted())
        throw RequestRefused(imported.refusalStatus, imported.refusal);
    storeEdit(request, response, user, [&](const QByteArray &pdf, const Deadline &deadline) {
        EditedPdf merged = appendPdf(pdf, imported.pdf, deadline);
        if (merged.pages > settings.maxPages)
            throw RequestRefused(422, QStringLiteral("Together the documents would have %1 pages; "
                                                     "this service keeps at most %2.")
                                          .arg(merged.pages)
                                          .arg(settings.maxPages));
        return merged;
    });
}

void Api::protect(const Request &request, Response &response, const User &user)
{
    const QByteArray password = stringField(jsonObjectBody(request), "password").toUtf8();
    if (password.isEmpty())
        throw RequestRefused(422, QStringLiteral("The password must not be empty."));
    if (password.size() > kMaxPasswordBytes)
        throw RequestRefused(
            422,
            QStringLiteral("The password is too long: at most %1 bytes.").arg(kMaxPasswordBytes));
    if (password.contains('\0'))
        throw RequestRefused(422, QStringLiteral("The password must not contain a null "
                                                 "character."));
    HeldDocument held = holdForEditing(request, user);
    EditedPdf encrypted;
    runPdfWork([&] {
        encrypted = protectWithPassword(held.pdf, password, Deadline(settings.editTimeLimit));
    });
    held.turn.end();
    storeNewDocument(response, user,
                     derivedTitle(held.document.title, QStringLiteral("(protected)")), encrypted,
                     QStringLiteral("protect"), true);
}

void Api::redact(const Request &request, Response &response, const User &user)
{
    const QList<RedactionBox> boxes = redactionBoxes(request);
    // Redaction exists to remove content: no earlier state may keep it.
    storeEdit(
        request, response, user,
        [&](const QByteArray &pdf, const Deadline &deadline) {
            return ::redact(pdf, boxes, deadline);
        },
        EditHistory::Cleared);
}

void Api::convert(const Request &request, Response &response, const User &user)
{
    const std::string format = request.get_param_value("to");
    if (format != "docx" && format != "txt")
        throw malformed(QStringLiteral("\"to\" must be docx or txt."));
    const std::optional<Document> document = ownDocument(request, response, user);
    if (!document)
        return;
    if (document->passwordProtected)
        throw protectedDocumentRefusal();
    const std::optional<QStringList> pages = pdfWorkers.pageTexts(documents.pathOf(*document));
    setAttachmentName(response,
                      document->title + QLatin1Char('.') + QString::fromStdString(format));
    if (format == "docx") {
        const QByteArray docx = wordDocument(document->title, *pages);
        response.set_content(docx.constData(), size_t(docx.size()),
                             "application/vnd.openxmlformats-officedocument.wordprocessingml."
                             "document");
    } else {
        const QByteArray text = plainText(*pages);
        response.set_content(text.constData(), size_t(text.size()), "text/plain; charset=utf-8");
    }
}

void Api::versions(const Request &request, Response &response, const User &user)
{
    const std::optional<Document> document = ownDocument(request, response, user);
    if (!document)
        return;
    QJsonArray versions;
    bool canUndo = false;
    bool canRedo = false;
    for (const DocumentState &state : documents.states(*document)) {
        versions.append(QJsonObject{{"version", state.version},
                                    {"made", state.made},
                                    {"operation", state.operation},
                                    {"pages", state.pages},
                                    {"current", state.version == document->version}});
        canUndo = canUndo || state.version < document->version;
        canRedo = canRedo || state.version > document->version;
    }
    sendJson(response, {{"versions", versions}, {"can_undo", canUndo}, {"can_redo", canRedo}});
}

void Api::undo(const Request &request, Response &response, const User &user)
{
    moveThroughHistory(request, response, user, HistoryStep::Back);
}

void Api::redo(const Request &request, Response &response, const User &user)
{
    moveThroughHistory(request, response, user, HistoryStep::Forward);
}

void Api::moveThroughHistory(const Request &request, Response &response, const User &user,
                             HistoryStep step)
{
    const QString id = QString::fromStdString(request.matches[1].str());
    const auto lock = documents.lockForEditing(id);
    const std::optional<Document> current = documents.find(user.id, id);
    if (!current)
        throw noSuchDocument();
    const bool back = step == HistoryStep::Back;
    const std::optional<Document> moved =
        back ? documents.undo(*current) : documents.redo(*current);
    if (!moved)
        throw RequestRefused(409, back ? QStringLiteral("There is nothing to undo.")
                                       : QStringLiteral("There is nothing to redo."));
    sendJson(response, documentJson(*moved));
}

void Api::restore(const Request &request, Response &response, const User &user)
{
    const int version = integerField(jsonObjectBody(request), "version");
    const HeldDocument held = holdForEditing(request, user);
    const QList<DocumentState> states = documents.states(held.document);
    const auto state = std::find_if(states.begin(), states.end(), [&](const DocumentState &kept) {
        return kept.version == version;
    });
    QFile file;
    if (state != states.end())
        file.setFileName(documents.pathOf(*state));
    if (state == states.end() || !file.open(QIODevice::ReadOnly))
        throw RequestRefused(404,
                             QStringLiteral("This document keeps no version %1.").arg(version));
    const QByteArray pdf = file.readAll();
    const StorageQuota::Room room = quota.reserve(user.id, pdf.size());
    const std::optional<Document> next =
        documents.replace(held.document, pdf, state->pages, operationOf(request));
    if (!next)
        throw noSuchDocument();
    sendJson(response, documentJson(*next));
}
