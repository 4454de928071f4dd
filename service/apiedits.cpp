// The routes that change documents or make new ones from them, and the conversions.
#include "api.h"

#include "apireplies.h"
#include "editjobs.h"
#include "textexport.h"
#include "workerpool.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryFile>

#include <cmath>

namespace {

// The original's title is cut so that, with its suffix, a derived title stays within the 200
// characters an upload's title may have.
constexpr int kMaxDerivedTitle = 180;
constexpr int kMaxRedactionBoxes = 100;
// AES-256 uses the first 127 bytes of the password; longer ones are refused, not cut short.
constexpr int kMaxPasswordBytes = 127;
// Bytes read per step, so copying a version holds at most 256 KiB of it in memory at a time.
constexpr qint64 kCopyPiece = 256 * 1024;

// Builds the refusal but does not throw it; callers write "throw malformed(...)". It is for
// requests of the wrong shape or type (400). Values that are well formed but not acceptable get a
// 422 instead.
RequestRefused malformed(const QString &detail)
{
    return RequestRefused(400, detail);
}

// Accepts an array or an object at the top level and leaves it to the caller to tell which. An
// empty body is a parse error too, so it ends in the same 400.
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

// The name is used only in the message. A key that is missing from an object arrives here as an
// undefined value, which is not a number, so absent fields are refused just like fields of the
// wrong type.
double numberValue(const QJsonValue &value, const QString &name)
{
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        throw malformed(QStringLiteral("\"%1\" must be a number.").arg(name));
    return value.toDouble();
}

// JSON has a single number type, so wholeness is tested by value: 90 and 90.0 both give 90, 1.5 is
// a 400 and 3000000000 is a 422.
int integerValue(const QJsonValue &value, const QString &name)
{
    const double number = numberValue(value, name);
    if (number != std::floor(number))
        throw malformed(QStringLiteral("\"%1\" must be a whole number.").arg(name));
    // This must come before the cast, because converting a double that does not fit an int is
    // undefined behaviour. Testing the absolute value makes the range symmetric, so -2147483648 is
    // refused as well.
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

// With the longest kept title and "(protected)" this gives 180 + 1 + 11 = 192 characters.
QString derivedTitle(const QString &title, const QString &suffix)
{
    return title.left(kMaxDerivedTitle) + QLatin1Char(' ') + suffix;
}

// Shared by holdForEditing and convert, so that editing and reading a protected document are
// refused in the same words.
RequestRefused protectedDocumentRefusal()
{
    return RequestRefused(422, QStringLiteral("This document is protected with a password, so "
                                              "the service cannot change or read it. Edit the "
                                              "original and protect it again."));
}

// Checks the shape of the list and its length before any box is converted. Page numbers must be
// whole, while positions and sizes may be fractions; they go into the job as sent. One bad box
// refuses the whole request, so a redaction is not carried out in part.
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
    // A path that ends in "/rotate" is recorded as "rotate". Renaming a route therefore also
    // changes the name that new history entries get.
    return QString::fromStdString(request.path).section(QLatin1Char('/'), -1);
}

// A kept version can be as large as an upload: it is copied a piece at a time.
void copyInPieces(QFile &from, QFile &to)
{
    // A version of 600 KiB is copied as pieces of 256, 256 and 88 KiB; the empty read after them
    // ends the loop.
    for (QByteArray piece = from.read(kCopyPiece); !piece.isEmpty();
         piece = from.read(kCopyPiece)) {
        // A short write counts as a full disk. Throwing here leaves the document as it was,
        // because restore calls replace only after the whole copy is made.
        if (to.write(piece) != piece.size())
            throw RequestRefused(507, QStringLiteral("The service has no room to store this "
                                                     "change. The document is unchanged."));
    }
}

RequestRefused noSuchDocument()
{
    return RequestRefused(404, QStringLiteral("There is no such document."));
}

} // namespace

// The common start of the routes that have a PDF worker process a stored document, and of restore.
// It refuses by throwing, so a caller that gets a result holds both the turn and a document that
// was found, is not protected and has its file. Callers that take input parse it first, so a
// malformed request does not take a turn.
Api::HeldDocument Api::holdForEditing(const Request &request, const User &user)
{
    const QString id = QString::fromStdString(request.matches[1].str());
    // The turn is taken before the lookup on purpose. Looked up first, the document could be
    // replaced by another edit while this one waits, and the work would then start from an
    // outdated version.
    HeldDocument held{documents.lockForEditing(id), {}};
    const std::optional<Document> document = documents.find(user.id, id);
    if (!document)
        throw RequestRefused(404, QStringLiteral("There is no such document."));
    if (document->passwordProtected)
        throw protectedDocumentRefusal();
    // A record whose file is gone is answered as a missing document here, before a worker is given
    // a path it cannot open.
    if (!QFile::exists(documents.pathOf(*document)))
        throw RequestRefused(404, QStringLiteral("There is no such document."));
    held.document = *document;
    return held;
}

// A QTemporaryFile gets its name and its place on disk only when it is opened, so a failure to
// create one shows up here and becomes a 507 before any PDF work starts.
std::unique_ptr<QTemporaryFile> Api::newResultFile() const
{
    std::unique_ptr<QTemporaryFile> file = documents.newSpoolFile();
    if (!file->open())
        throw RequestRefused(507, QStringLiteral("The service has no room to store this change. "
                                                 "The document is unchanged."));
    return file;
}

// The shared path of the simple edits: hold the document, let a worker write the result into a new
// file, reserve room for it, then make it the current version. The turn lasts until the function
// returns, so two edits of one document run one after the other and the second builds on the
// result of the first. An exception at any step before replace leaves the stored version in place.
void Api::storeEdit(const Request &request, Response &response, const User &user,
                    const EditJob &edit, EditHistory history)
{
    const HeldDocument held = holdForEditing(request, user);
    const std::unique_ptr<QTemporaryFile> edited = newResultFile();
    const EditResult result = pdfWorkers.edit(documents.pathOf(held.document), edit, *edited);
    // The size is known only after the worker has finished, so the reservation comes here. It is
    // for the full size of the new file, not the difference from the old one. Keep it in a named
    // variable: it has to live until replace has stored the file.
    const StorageQuota::Room room = quota.reserve(user.id, edited->size());
    const std::optional<Document> next =
        documents.replace(held.document, *edited, result.pages, operationOf(request), history);
    if (!next)
        throw RequestRefused(404, QStringLiteral("There is no such document."));
    QJsonObject reply = documentJson(*next);
    // The client is told that the history was cleared only if this service keeps one; otherwise
    // there was nothing to lose.
    if (history == EditHistory::Cleared && documents.keepsHistory())
        reply.insert("history_cleared", true);
    // Only a redaction adds these two fields. They are sent even when empty, so a client can rely
    // on them being in the reply.
    if (edit.kind == EditJob::Kind::Redact) {
        QJsonArray alsoChanged;
        for (int page : result.alsoChanged)
            alsoChanged.append(page);
        reply.insert("also_changed", alsoChanged);
        reply.insert("removed", QJsonArray::fromStringList(result.removed));
    }
    sendJson(response, reply);
}

// Adds a separate document instead of a version of an existing one, hence the 201. It needs no
// edit turn, and split and protect give theirs up before calling it. The passwordProtected flag is
// stored with the document, and holdForEditing and convert later go by it.
void Api::storeNewDocument(Response &response, const User &user, const QString &title,
                           QTemporaryFile &pdf, int pages, const QString &operation,
                           bool passwordProtected)
{
    const StorageQuota::Room room = quota.reserve(user.id, pdf.size());
    const Document document =
        documents.add(user.id, title, pdf, pages, passwordProtected, operation);
    sendJson(response, documentJson(document), 201);
}

// The limit applies to the file's own content, without the rest of the multipart body, and a file
// of exactly the limit is accepted. The caller supplies the sentence for a missing file, since one
// route wants an image and another a PDF.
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

// Both values are only checked to be whole numbers that fit an int. Whether the page exists and
// the angle is usable is not decided here.
void Api::rotate(const Request &request, Response &response, const User &user)
{
    const QJsonObject body = jsonObjectBody(request);
    EditJob edit;
    edit.kind = EditJob::Kind::Rotate;
    edit.page = integerField(body, "page");
    edit.degrees = integerField(body, "deg");
    storeEdit(request, response, user, edit);
}

void Api::deletePage(const Request &request, Response &response, const User &user)
{
    EditJob edit;
    edit.kind = EditJob::Kind::DeletePage;
    edit.page = integerField(jsonObjectBody(request), "page");
    storeEdit(request, response, user, edit);
}

void Api::reorder(const Request &request, Response &response, const User &user)
{
    const QJsonValue order = jsonObjectBody(request).value("order");
    if (!order.isArray())
        throw malformed(QStringLiteral("\"order\" must be an array of page numbers."));
    EditJob edit;
    edit.kind = EditJob::Kind::Reorder;
    // Each entry is checked under the name "order", so the message names the field and not the
    // position of the bad entry. The list is passed on in the order sent, without a check for
    // repeated or absent pages.
    for (const QJsonValue &page : order.toArray())
        edit.order.append(integerValue(page, QStringLiteral("order")));
    storeEdit(request, response, user, edit);
}

// Copies a range of pages into a new document and leaves the original untouched. It does not use
// storeEdit, because the result is not a next version of the source.
void Api::split(const Request &request, Response &response, const User &user)
{
    const QJsonObject body = jsonObjectBody(request);
    EditJob edit;
    edit.kind = EditJob::Kind::Extract;
    edit.page = integerField(body, "start");
    edit.lastPage = integerField(body, "end");
    HeldDocument held = holdForEditing(request, user);
    const std::unique_ptr<QTemporaryFile> extract = newResultFile();
    const EditResult result = pdfWorkers.edit(documents.pathOf(held.document), edit, *extract);
    // The turn protects the source file while the worker reads it. Ending it here lets other edits
    // go on while the extract is stored; after this only the title is used, from the copy in held.
    held.turn.end();
    // Page numbers in titles are for people: counted from 1.
    const QString range =
        edit.page == edit.lastPage
            ? QStringLiteral("(page %1)").arg(edit.page + 1)
            : QStringLiteral("(pages %1-%2)").arg(edit.page + 1).arg(edit.lastPage + 1);
    storeNewDocument(response, user, derivedTitle(held.document.title, range), *extract,
                     result.pages, QStringLiteral("split"));
}

// Does the steps of storeEdit itself, because the result may be dropped: a new version is stored
// only if it is strictly smaller. Otherwise the reply describes the unchanged document, nothing is
// added to the history and no room is reserved.
void Api::compress(const Request &request, Response &response, const User &user)
{
    const HeldDocument held = holdForEditing(request, user);
    EditJob edit;
    edit.kind = EditJob::Kind::Compress;
    const std::unique_ptr<QTemporaryFile> compressed = newResultFile();
    const EditResult result = pdfWorkers.edit(documents.pathOf(held.document), edit, *compressed);
    const bool smaller = result.bytesAfter < result.bytesBefore;
    Document document = held.document;
    if (smaller) {
        const StorageQuota::Room room = quota.reserve(user.id, compressed->size());
        const std::optional<Document> next =
            documents.replace(held.document, *compressed, result.pages, operationOf(request));
        if (!next)
            throw RequestRefused(404, QStringLiteral("There is no such document."));
        document = *next;
    }
    QJsonObject reply = documentJson(document);
    reply.insert("compressed", smaller);
    reply.insert("bytes_before", result.bytesBefore);
    // Reports the size the document really has now. If 1000 bytes would have become 1200, the
    // reply says compressed false with 1000 both before and after.
    reply.insert("bytes_after", smaller ? result.bytesAfter : result.bytesBefore);
    reply.insert("note", smaller ? QStringLiteral("Compressed from %1 to %2 bytes.")
                                       .arg(result.bytesBefore)
                                       .arg(result.bytesAfter)
                                 : QStringLiteral("This document is already as small as this "
                                                  "service can make it; it was left as it was."));
    sendJson(response, reply);
}

void Api::addText(const Request &request, Response &response, const User &user)
{
    const QJsonObject body = jsonObjectBody(request);
    EditJob edit;
    edit.kind = EditJob::Kind::AddText;
    edit.text = stringField(body, "text");
    edit.page = integerField(body, "page");
    storeEdit(request, response, user, edit);
}

void Api::watermark(const Request &request, Response &response, const User &user)
{
    EditJob edit;
    edit.kind = EditJob::Kind::Watermark;
    edit.text = stringField(jsonObjectBody(request), "text");
    storeEdit(request, response, user, edit);
}

// The body is a multipart form with the image, so the page and the box come from the query string.
// The page is parsed as integer text, which is stricter than the JSON routes: "2.0" is refused
// here.
void Api::addImage(const Request &request, Response &response, const User &user)
{
    bool ok = false;
    EditJob edit;
    edit.kind = EditJob::Kind::AddImage;
    edit.page = QByteArray::fromStdString(request.get_param_value("page")).toInt(&ok);
    if (!ok)
        throw malformed(QStringLiteral("The query parameter \"page\" must be a whole number."));
    edit.box = QRectF(queryNumber(request, "x"), queryNumber(request, "y"),
                      queryNumber(request, "w"), queryNumber(request, "h"));
    if (edit.box.width() <= 0 || edit.box.height() <= 0)
        throw RequestRefused(422, QStringLiteral("The image needs a width and a height above 0."));
    // Decoded by the worker, within its limits.
    edit.data = uploadedFile(
        request, QStringLiteral("Send the image as a multipart form field named \"file\"."));
    storeEdit(request, response, user, edit);
}

void Api::merge(const Request &request, Response &response, const User &user)
{
    EditJob edit;
    edit.kind = EditJob::Kind::Merge;
    edit.data = uploadedFile(
        request, QStringLiteral("Send the PDF as a multipart form field named \"file\"."));
    // Of the edits here only a merge carries the page limit, as it is the one that brings in pages
    // from another file.
    edit.maxPages = settings.maxPages;
    storeEdit(request, response, user, edit);
}

// Makes an encrypted copy as a new document; the original stays unprotected and can still be
// edited. The password is checked completely before the turn is taken.
void Api::protect(const Request &request, Response &response, const User &user)
{
    // Converted first because the limit counts UTF-8 bytes, not characters: 63 two-byte letters
    // make 126 bytes and pass, 64 make 128 and are refused.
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
    EditJob edit;
    edit.kind = EditJob::Kind::Protect;
    edit.data = password;
    HeldDocument held = holdForEditing(request, user);
    const std::unique_ptr<QTemporaryFile> encrypted = newResultFile();
    const EditResult result = pdfWorkers.edit(documents.pathOf(held.document), edit, *encrypted);
    held.turn.end();
    storeNewDocument(response, user,
                     derivedTitle(held.document.title, QStringLiteral("(protected)")), *encrypted,
                     result.pages, QStringLiteral("protect"), true);
}

void Api::redact(const Request &request, Response &response, const User &user)
{
    EditJob edit;
    edit.kind = EditJob::Kind::Redact;
    edit.boxes = redactionBoxes(request);
    // Redaction exists to remove content: no earlier state may keep it.
    storeEdit(request, response, user, edit, EditHistory::Cleared);
}

// Only reads the document, so it takes no edit turn. The format is checked before the lookup, so
// an unknown one is a 400 whether or not the document exists.
void Api::convert(const Request &request, Response &response, const User &user)
{
    const std::string format = request.get_param_value("to");
    if (format != "docx" && format != "txt")
        throw malformed(QStringLiteral("\"to\" must be docx or txt."));
    const std::optional<Document> document = ownDocument(request, response, user);
    // Returns without throwing, because ownDocument was given the response to fill in when it
    // finds nothing.
    if (!document)
        return;
    if (document->passwordProtected)
        throw protectedDocumentRefusal();
    const std::optional<QStringList> pages = pdfWorkers.pageTexts(documents.pathOf(*document));
    setAttachmentName(response,
                      document->title + QLatin1Char('.') + QString::fromStdString(format));
    if (format == "docx") {
        const QByteArray docx = wordDocument(document->title, *pages);
        // The length is passed explicitly because a docx is a zip archive and can contain zero
        // bytes, which would end a plain C string early.
        response.set_content(docx.constData(), size_t(docx.size()),
                             "application/vnd.openxmlformats-officedocument.wordprocessingml."
                             "document");
    } else {
        const QByteArray text = plainText(*pages);
        response.set_content(text.constData(), size_t(text.size()), "text/plain; charset=utf-8");
    }
}

// The current version need not be the newest, since undo moves back. With versions 1, 2 and 3 kept
// and 2 current, both flags are true; with 1 current, only can_redo is.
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

// Takes the turn before the lookup, as holdForEditing does, so the step starts from the version
// that is current once other edits are done. It does not apply that method's checks for a password
// or a file. No PDF is written, so nothing is reserved. Having no state in the wanted direction is
// a 409.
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

// Brings back an earlier state by storing a copy of it as the next version, where undo and redo
// move between the versions that exist. The kept version is looked up under the turn, so another
// edit cannot change the history in between.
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
    // A version that is not listed and one whose file cannot be opened get the same 404. The order
    // of the two tests matters: the file has a name only if the state was found.
    if (state == states.end() || !file.open(QIODevice::ReadOnly))
        throw RequestRefused(404,
                             QStringLiteral("This document keeps no version %1.").arg(version));
    // Replace is given a copy, so the kept version's own file stays in place for its entry in the
    // history.
    const std::unique_ptr<QTemporaryFile> copy = newResultFile();
    copyInPieces(file, *copy);
    const StorageQuota::Room room = quota.reserve(user.id, copy->size());
    // The page count comes from the kept state, as the bytes are the same and no worker opens the
    // file here.
    const std::optional<Document> next =
        documents.replace(held.document, *copy, state->pages, operationOf(request));
    if (!next)
        throw noSuchDocument();
    sendJson(response, documentJson(*next));
}
