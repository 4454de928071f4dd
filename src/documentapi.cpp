/*
 * Translates document operations into ApiClient requests and the service's JSON replies into plain
 * values. An edit takes two stages: a builder such as rotation() yields a path segment and a body,
 * and edit() posts them to the document's URL. Uploads share sendFile() and saved downloads share
 * download(), which set the fields that make ApiClient stream from or to disk. Replies come back
 * raw through the handler; the caller passes them to the matching reader, such as documentsIn() or
 * hitsIn().
 */
#include "documentapi.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace {

// QJsonDocument is built from an array or an object, not from a bare value, hence the two
// branches. Any other kind of value would come out as an empty object.
QByteArray indented(const QJsonValue &value)
{
    return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Indented)
                           : QJsonDocument(value.toObject()).toJson(QJsonDocument::Indented);
}

// The name stands in a quoted parameter: a double quote would end it and CR or LF the header, so
// those three are escaped as browsers escape them in form data. All else goes as it is, in UTF-8.
QByteArray fileDisposition(const QString &fileName)
{
    QString name = fileName;
    // For example, a"b.pdf goes out as filename="a%22b.pdf", so the quoted parameter still ends at
    // its own closing quote.
    name.replace(QLatin1Char('"'), QLatin1String("%22"))
        .replace(QLatin1Char('\r'), QLatin1String("%0D"))
        .replace(QLatin1Char('\n'), QLatin1String("%0A"));
    return "form-data; name=\"file\"; filename=\"" + name.toUtf8() + '"';
}

} // namespace

// The id is encoded as one path segment: "a/b" becomes /api/pdf/a%2Fb. The tail is appended as
// given, so free text in it must be encoded by the caller, as find() does. An empty id gets an
// empty URL, because otherwise remove() would address /api/pdf/ itself.
QUrl DocumentApi::documentUrl(const QString &id, const QString &tail)
{
    // Percent-encoding cannot hide a dot segment: "%2E%2E" means ".." to every URL normaliser.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        return QUrl();
    return ApiClient::url(QStringLiteral("/api/pdf/") +
                          QString::fromLatin1(QUrl::toPercentEncoding(id)) + tail);
}

DocumentApi::Edit DocumentApi::rotation(int page, int degrees)
{
    return {QStringLiteral("rotate"), indented(QJsonObject{{QStringLiteral("page"), page},
                                                           {QStringLiteral("deg"), degrees}})};
}

DocumentApi::Edit DocumentApi::pageDeletion(int page)
{
    return {QStringLiteral("delete-page"), indented(QJsonObject{{QStringLiteral("page"), page}})};
}

// The numbers go out in the list's own order; gaps and duplicates are not checked here.
DocumentApi::Edit DocumentApi::reordering(const QList<int> &order)
{
    QJsonArray pages;
    for (int page : order)
        pages.append(page);
    return {QStringLiteral("reorder"), indented(QJsonObject{{QStringLiteral("order"), pages}})};
}

DocumentApi::Edit DocumentApi::splitting(int firstPage, int lastPage)
{
    return {QStringLiteral("split"), indented(QJsonObject{{QStringLiteral("start"), firstPage},
                                                          {QStringLiteral("end"), lastPage}})};
}

// The empty body matters to edit(), which then sets no Content-Type, and to ApiClient, which
// starts the clock with the longer answer limit because there is nothing to send.
DocumentApi::Edit DocumentApi::compression()
{
    return {QStringLiteral("compress"), QByteArray()};
}

DocumentApi::Edit DocumentApi::textStamp(int page, const QString &text)
{
    return {QStringLiteral("add-text"),
            indented(QJsonObject{{QStringLiteral("text"), text}, {QStringLiteral("page"), page}})};
}

// The password travels in the body, so it is not part of the request target that ApiClient passes
// to Trace::event().
DocumentApi::Edit DocumentApi::protection(const QString &password)
{
    return {QStringLiteral("protect"),
            indented(QJsonObject{{QStringLiteral("password"), password}})};
}

DocumentApi::Edit DocumentApi::watermarking(const QString &text)
{
    return {QStringLiteral("watermark"), indented(QJsonObject{{QStringLiteral("text"), text}})};
}

QRect DocumentApi::wholePoints(const QRectF &box)
{
    return QRect(qRound(box.x()), qRound(box.y()), qRound(box.width()), qRound(box.height()));
}

// Unlike the other edits, the body is an array at its top level, and every rectangle repeats the
// page number. With no boxes it is an empty JSON array, which is still a body and so is sent as
// JSON.
DocumentApi::Edit DocumentApi::redaction(int page, const QList<QRect> &boxes)
{
    QJsonArray rectangles;
    for (const QRect &box : boxes)
        rectangles.append(QJsonObject{{QStringLiteral("page"), page},
                                      {QStringLiteral("x"), box.x()},
                                      {QStringLiteral("y"), box.y()},
                                      {QStringLiteral("w"), box.width()},
                                      {QStringLiteral("h"), box.height()}});
    return {QStringLiteral("redact"), indented(rectangles)};
}

DocumentApi::Edit DocumentApi::undoing()
{
    return {QStringLiteral("undo"), QByteArray()};
}

DocumentApi::Edit DocumentApi::redoing()
{
    return {QStringLiteral("redo"), QByteArray()};
}

// The number is one that versionsIn() read from the service.
DocumentApi::Edit DocumentApi::restoring(int version)
{
    return {QStringLiteral("restore"),
            QJsonDocument(QJsonObject{{QStringLiteral("version"), version}}).toJson()};
}

ApiCall *DocumentApi::list(QObject *context, Handler done)
{
    ApiClient::Request request;
    request.url = ApiClient::url(QStringLiteral("/api/pdf/list"));
    // Naming the question only registers the call. Older list requests keep running until someone
    // calls askAnew() for it.
    request.question = ApiClient::Question::List;
    return client->send(request, context, std::move(done));
}

std::optional<QList<DocumentApi::Document>> DocumentApi::documentsIn(const QByteArray &listReply)
{
    const QJsonValue list =
        QJsonDocument::fromJson(listReply).object().value(QStringLiteral("pdfs"));
    // A body that is not JSON, or has no "pdfs" array, gives nullopt, while {"pdfs": []} gives an
    // empty list. Callers can thus tell an unreadable reply from a service without documents.
    if (!list.isArray())
        return std::nullopt;
    QList<Document> documents;
    for (const QJsonValue &element : list.toArray()) {
        const QJsonObject pdf = element.toObject();
        // A missing field, or one of the wrong type, becomes an empty string or 0; the entry is
        // kept.
        documents.append({pdf.value(QStringLiteral("id")).toString(),
                          pdf.value(QStringLiteral("title")).toString(),
                          pdf.value(QStringLiteral("pages")).toInt(),
                          pdf.value(QStringLiteral("modified")).toString()});
    }
    return documents;
}

// Thumbnails and previews differ in both kind and question: thumbnails wait while two are already
// in flight, and either group can be aborted without touching the other. Page 0 at width 800 asks
// for /preview/0?w=800.
ApiCall *DocumentApi::pageImage(const QString &id, int page, int width, bool thumbnail,
                                const QByteArray &ifNoneMatch, QObject *context, Handler done)
{
    ApiClient::Request request;
    request.url = documentUrl(id, QStringLiteral("/preview/%1?w=%2").arg(page).arg(width));
    request.kind = thumbnail ? ApiClient::Kind::Thumbnail : ApiClient::Kind::Quick;
    request.question = thumbnail ? ApiClient::Question::Thumbnails : ApiClient::Question::Preview;
    // If the service answers 304, the result has ok false, since only a 2xx status counts. The
    // handler has to look at the status to tell "unchanged" from a failure.
    if (!ifNoneMatch.isEmpty())
        request.headers.append({"If-None-Match", ifNoneMatch});
    return client->send(request, context, std::move(done));
}

// As a signed-in POST, each call gets a fresh Idempotency-Key from send(), so calling edit() twice
// is two edits, not a repeat of one.
ApiCall *DocumentApi::edit(const QString &id, const Edit &edit, QObject *context, Handler done)
{
    ApiClient::Request request;
    request.method = "POST";
    request.url = documentUrl(id, QLatin1Char('/') + edit.name);
    request.kind = ApiClient::Kind::Command;
    request.body = edit.body;
    if (!edit.body.isEmpty())
        request.contentType = "application/json";
    return client->send(request, context, std::move(done));
}

// No question is set, so askAnew() never aborts this request.
ApiCall *DocumentApi::versions(const QString &id, QObject *context, Handler done)
{
    ApiClient::Request request;
    request.url = documentUrl(id, QStringLiteral("/versions"));
    return client->send(request, context, std::move(done));
}

ApiCall *DocumentApi::upload(FileBody *file, const QString &fileName, QObject *context,
                             Handler done)
{
    return sendFile(ApiClient::url(QStringLiteral("/api/pdf/upload")), file, fileName, context,
                    std::move(done));
}

ApiCall *DocumentApi::merge(const QString &id, FileBody *file, const QString &fileName,
                            QObject *context, Handler done)
{
    return sendFile(documentUrl(id, QStringLiteral("/merge")), file, fileName, context,
                    std::move(done));
}

// The page and the box go in the query, because the form that ApiClient builds has the file as its
// single part.
ApiCall *DocumentApi::addImage(const QString &id, int page, const QRect &box, FileBody *file,
                               const QString &fileName, QObject *context, Handler done)
{
    return sendFile(documentUrl(id, QStringLiteral("/add-image?page=%1&x=%2&y=%3&w=%4&h=%5")
                                        .arg(page)
                                        .arg(box.x())
                                        .arg(box.y())
                                        .arg(box.width())
                                        .arg(box.height())),
                    file, fileName, context, std::move(done));
}

// The file must already have been opened with FileBody::open(), which fixes the size that is sent.
// Ownership passes to the form and with it to the reply, so the file is deleted once the request
// has ended and the caller must not delete it.
ApiCall *DocumentApi::sendFile(const QUrl &url, FileBody *file, const QString &fileName,
                               QObject *context, Handler done)
{
    ApiClient::Request request;
    request.method = "POST";
    request.url = url;
    request.kind = ApiClient::Kind::Command;
    request.file = file;
    request.fileDisposition = fileDisposition(fileName);
    return client->send(request, context, std::move(done));
}

// The format goes into the query unencoded, so it must be a plain word without characters such as
// & or #.
ApiCall *DocumentApi::convert(const QString &id, const QString &format, const QString &saveTo,
                              QObject *context, Handler done)
{
    return download(documentUrl(id, QStringLiteral("/convert?to=") + format), saveTo, context,
                    std::move(done));
}

ApiCall *DocumentApi::file(const QString &id, const QString &saveTo, QObject *context, Handler done)
{
    return download(documentUrl(id, QStringLiteral("/file")), saveTo, context, std::move(done));
}

// As a Command, a long transfer is not cut off by the quick limit but only when it stalls. A
// non-empty saveTo makes ApiClient write the answer to that path; with an empty one the bytes
// would stay in the result's body.
ApiCall *DocumentApi::download(const QUrl &url, const QString &saveTo, QObject *context,
                               Handler done)
{
    ApiClient::Request request;
    request.url = url;
    request.kind = ApiClient::Kind::Command;
    request.saveTo = saveTo;
    return client->send(request, context, std::move(done));
}

ApiCall *DocumentApi::text(const QString &id, QObject *context, Handler done)
{
    ApiClient::Request request;
    request.url = documentUrl(id, QStringLiteral("/text"));
    // With no body to send, the clock starts at the answer limit, 120 seconds by default, instead
    // of the 30 seconds a Quick request gets in total.
    request.kind = ApiClient::Kind::Command;
    return client->send(request, context, std::move(done));
}

QString DocumentApi::textIn(const ApiResult &result)
{
    return result.object().value(QStringLiteral("text")).toString();
}

ApiCall *DocumentApi::remove(const QString &id, QObject *context, Handler done)
{
    ApiClient::Request request;
    request.method = "DELETE";
    request.url = documentUrl(id);
    request.kind = ApiClient::Kind::Command;
    return client->send(request, context, std::move(done));
}

// There is no nullopt here: an unreadable reply gives no states and both flags false, which offers
// neither undo nor redo.
DocumentApi::Versions DocumentApi::versionsIn(const QByteArray &reply)
{
    const QJsonObject object = QJsonDocument::fromJson(reply).object();
    Versions versions;
    for (const QJsonValue &element : object.value(QStringLiteral("versions")).toArray()) {
        const QJsonObject state = element.toObject();
        const QJsonValue version = state.value(QStringLiteral("version"));
        // A state without a number could be neither named nor restored.
        if (!version.isDouble())
            continue;
        versions.states.append({version.toInt(), state.value(QStringLiteral("made")).toString(),
                                state.value(QStringLiteral("operation")).toString(),
                                state.value(QStringLiteral("pages")).toInt(),
                                state.value(QStringLiteral("current")).toBool()});
    }
    versions.canUndo = object.value(QStringLiteral("can_undo")).toBool();
    versions.canRedo = object.value(QStringLiteral("can_redo")).toBool();
    return versions;
}

ApiCall *DocumentApi::search(const QString &query, QObject *context, Handler done)
{
    ApiClient::Request request;
    // Without the encoding, a character such as & would end the parameter: "a&b" is sent as
    // q=a%26b.
    request.url = ApiClient::url(QStringLiteral("/api/pdf/search?q=") +
                                 QString::fromLatin1(QUrl::toPercentEncoding(query)));
    request.question = ApiClient::Question::Search;
    return client->send(request, context, std::move(done));
}

std::optional<QList<DocumentApi::ContentMatch>>
DocumentApi::contentMatchesIn(const QByteArray &reply)
{
    const QJsonValue results =
        QJsonDocument::fromJson(reply).object().value(QStringLiteral("results"));
    if (!results.isArray())
        return std::nullopt;
    QList<ContentMatch> matches;
    for (const QJsonValue &element : results.toArray()) {
        const QJsonObject result = element.toObject();
        // Just the first hit supplies the snippet. For an empty "hits" array, first() yields an
        // undefined value, so the match is kept with an empty snippet.
        const QJsonObject firstHit =
            result.value(QStringLiteral("hits")).toArray().first().toObject();
        matches.append({result.value(QStringLiteral("id")).toString(),
                        firstHit.value(QStringLiteral("snippet")).toString()});
    }
    return matches;
}

ApiCall *DocumentApi::find(const QString &id, const QString &query, QObject *context, Handler done)
{
    ApiClient::Request request;
    request.url = documentUrl(id, QStringLiteral("/find?q=") +
                                      QString::fromLatin1(QUrl::toPercentEncoding(query)));
    request.question = ApiClient::Question::Find;
    return client->send(request, context, std::move(done));
}

// As in documentsIn(), nullopt means the reply had no "pages" array, and an empty result means
// nothing was found.
std::optional<DocumentApi::Hits> DocumentApi::hitsIn(const QByteArray &reply)
{
    const QJsonObject object = QJsonDocument::fromJson(reply).object();
    const QJsonValue pages = object.value(QStringLiteral("pages"));
    if (!pages.isArray())
        return std::nullopt;
    Hits hits;
    // A reply that does not mention "indexed" counts as indexed; it takes an explicit false to say
    // otherwise.
    hits.indexed = object.value(QStringLiteral("indexed")).toBool(true);
    for (const QJsonValue &element : pages.toArray()) {
        const QJsonObject page = element.toObject();
        PageHits pageHits{page.value(QStringLiteral("page")).toInt(), {}};
        for (const QJsonValue &value : page.value(QStringLiteral("boxes")).toArray()) {
            const QJsonObject box = value.toObject();
            const QRectF rect(box.value(QStringLiteral("x")).toDouble(),
                              box.value(QStringLiteral("y")).toDouble(),
                              box.value(QStringLiteral("w")).toDouble(),
                              box.value(QStringLiteral("h")).toDouble());
            // isValid() requires a width and a height above 0, so a box with w 0 is dropped.
            if (rect.isValid())
                pageHits.boxes.append(rect);
        }
        // A page whose boxes were all dropped is left out too, so each page in the result has at
        // least one box to show.
        if (pageHits.page >= 0 && !pageHits.boxes.isEmpty())
            hits.pages.append(pageHits);
    }
    return hits;
}
