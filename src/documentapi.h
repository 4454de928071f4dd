#pragma once

#include "apiclient.h"

#include <QList>
#include <QRect>
#include <QRectF>
#include <QString>

#include <optional>

// The document service's routes, one typed call each, over the request layer: with the account
// menu's requests, the only place that names paths and JSON keys.
class DocumentApi {
public:
    using Handler = ApiClient::Handler;

    // One entry of the list, as the service sent it.
    struct Document {
        QString id;
        QString title;
        int pages = 0;
        QString modified; // as the service wrote it; its form is the service's own
    };

    // A change that needs no upload: its name as the service knows it ("rotate"), and its body.
    struct Edit {
        QString name;
        QByteArray body;
    };
    static Edit rotation(int page, int degrees);
    static Edit pageDeletion(int page);
    static Edit reordering(const QList<int> &order);
    static Edit splitting(int firstPage, int lastPage);
    static Edit compression();
    static Edit textStamp(int page, const QString &text);
    static Edit protection(const QString &password);
    static Edit watermarking(const QString &text);
    // Page points are sent as whole numbers.
    static QRect wholePoints(const QRectF &box);
    // Boxes in whole page points from the top-left corner of the visible page.
    static Edit redaction(int page, const QList<QRect> &boxes);
    static Edit undoing();
    static Edit redoing();
    static Edit restoring(int version);

    explicit DocumentApi(ApiClient *client) : client(client) {}

    // Every request still open about the question is given up: a newer one makes it pointless.
    void askAnew(ApiClient::Question question) { client->askAnew(question); }

    ApiCall *list(QObject *context, Handler done);
    // The documents of a list reply; nothing when the reply holds no list.
    static std::optional<QList<Document>> documentsIn(const QByteArray &listReply);

    ApiCall *pageImage(const QString &id, int page, int width, bool thumbnail,
                       const QByteArray &ifNoneMatch, QObject *context, Handler done);
    ApiCall *edit(const QString &id, const Edit &edit, QObject *context, Handler done);
    // The kept states of a document, newest first, and what they make possible.
    struct Version {
        int version = 0;
        QString made; // as the service wrote it
        QString operation;
        int pages = 0;
        bool current = false;
    };
    struct Versions {
        QList<Version> states;
        bool canUndo = false;
        bool canRedo = false;
    };
    ApiCall *versions(const QString &id, QObject *context, Handler done);
    static Versions versionsIn(const QByteArray &reply);

    // Uploads send the file as the form's one part, read as it goes; the call takes it over.
    ApiCall *upload(FileBody *file, const QString &fileName, QObject *context, Handler done);
    ApiCall *merge(const QString &id, FileBody *file, const QString &fileName, QObject *context,
                   Handler done);
    ApiCall *addImage(const QString &id, int page, const QRect &box, FileBody *file,
                      const QString &fileName, QObject *context, Handler done);

    // Downloads are written to the path as they arrive; the file is replaced only when whole.
    ApiCall *convert(const QString &id, const QString &format, const QString &saveTo,
                     QObject *context, Handler done);
    ApiCall *file(const QString &id, const QString &saveTo, QObject *context, Handler done);
    ApiCall *text(const QString &id, QObject *context, Handler done);
    static QString textIn(const ApiResult &result);
    ApiCall *remove(const QString &id, QObject *context, Handler done);

    // The documents whose text holds the query's words, best first, with the first snippet.
    struct ContentMatch {
        QString id;
        QString snippet;
    };
    ApiCall *search(const QString &query, QObject *context, Handler done);
    // Nothing when the reply holds no results.
    static std::optional<QList<ContentMatch>> contentMatchesIn(const QByteArray &reply);
    // Where the query's words stand in one document: pages in order, boxes in page points from
    // the top-left corner of the visible page.
    struct PageHits {
        int page = 0;
        QList<QRectF> boxes;
    };
    struct Hits {
        QList<PageHits> pages;
        bool indexed = true;
    };
    ApiCall *find(const QString &id, const QString &query, QObject *context, Handler done);
    static std::optional<Hits> hitsIn(const QByteArray &reply);

private:
    // The service's address of a document: "/api/pdf/" + id + tail, the id encoded as exactly one
    // path segment. An id that cannot be one (empty, "." or "..") gives an empty URL, whose
    // request fails without being sent.
    static QUrl documentUrl(const QString &id, const QString &tail = QString());
    ApiCall *sendFile(const QUrl &url, FileBody *file, const QString &fileName, QObject *context,
                      Handler done);
    ApiCall *download(const QUrl &url, const QString &saveTo, QObject *context, Handler done);

    ApiClient *client;
};
