#pragma once

#include "accounts.h"
#include "documentstore.h"
#include "editjobs.h"
#include "pagekeys.h"
#include "pdfedit.h"
#include "requestbody.h"
#include "signinthrottle.h"
#include "storagequota.h"

#include <httplib.h>

#include <QString>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <vector>

class CpuGate;
class IdempotencyKeys;
class QTemporaryFile;
class RenderCache;
class SearchIndex;
class WorkerPool;

struct ApiSettings {
    qint64 maxUploadBytes = 100 * 1024 * 1024;
    int maxPages = 50000;
    QString clientVersion;
    // Longest a request may spend on its own work (a search; PDF work keeps the workers' limit).
    std::chrono::milliseconds timeLimit = std::chrono::seconds(30);
    // Most bytes one account keeps, history included; 0 for no limit.
    qint64 quotaBytes = 0;
};

// The REST interface the client speaks. Every reply that is not a success carries a JSON object
// {"detail": sentence} with a 4xx status; every route but sign-in and the public download page
// needs a valid bearer token.
class Api {
public:
    Api(Accounts &accounts, DocumentStore &documents, SearchIndex &searchIndex,
        WorkerPool &pdfWorkers, RenderCache &renderCache, CpuGate &cpu, SignInThrottle &throttle,
        IdempotencyKeys &idempotency, ApiSettings settings);

    void install(httplib::Server &server);

private:
    using Request = httplib::Request;
    using Response = httplib::Response;
    using UserHandler = void (Api::*)(const Request &, Response &, const User &);

    // The document's current version, held still: edits of it wait until this is released.
    struct HeldDocument {
        DocumentStore::EditTurn turn;
        Document document;
    };
    enum class HistoryStep { Back, Forward };

    // Routes a request to `handler` once its bearer token is known to be valid; the second form,
    // for the routes that change something, then reads the body, at most `bodyLimit` bytes of
    // it, and honours an Idempotency-Key.
    httplib::Server::Handler signedIn(UserHandler handler);
    httplib::Server::HandlerWithContentReader signedIn(UserHandler handler, size_t bodyLimit,
                                                       BodyKind kind = BodyKind::Json);
    void serveSignedIn(UserHandler handler, const Request &request, Response &response,
                       const User &user);
    // Runs a route; what it refuses or finds too busy becomes the reply.
    void serveGuarded(Response &response, const std::function<void()> &serve);
    std::optional<User> signedInUser(const Request &request, Response &response);
    // The caller's account and its turn to send a body; nothing once the reply says why not
    // (no valid token, or too many bodies of the account at once).
    struct BodyTurn {
        User user;
        BodyReaders::Slot reading;
    };
    std::optional<BodyTurn> admitBody(const Request &request, Response &response);
    // 429: the account is sending as many bodies at once as it may.
    void refuseBodyForNow(const Request &request, Response &response);
    // 405 with the methods the path takes, when it takes some but not this one.
    httplib::Server::HandlerResponse refuseOtherMethods(const Request &request,
                                                        Response &response) const;
    void health(Response &response);
    std::optional<Document> ownDocument(const Request &request, Response &response,
                                        const User &user);
    HeldDocument holdForEditing(const Request &request, const User &user);
    // An empty file in the files folder for a PDF worker to write a new version into.
    std::unique_ptr<QTemporaryFile> newResultFile() const;
    // Has a PDF worker make `edit` on the current version and stores its result as the next one,
    // recorded in the history under the route's name.
    void storeEdit(const Request &request, Response &response, const User &user,
                   const EditJob &edit, EditHistory history = EditHistory::Kept);
    void storeNewDocument(Response &response, const User &user, const QString &title,
                          QTemporaryFile &pdf, int pages, const QString &operation,
                          bool passwordProtected = false);
    QByteArray uploadedFile(const Request &request, const QString &missingDetail) const;

    void signIn(const Request &request, Response &response);
    void logout(const Request &request, Response &response, const User &user);
    void me(const Request &request, Response &response, const User &user);
    void listDocuments(const Request &request, Response &response, const User &user);
    void upload(const Request &request, Response &response, const User &user,
                QTemporaryFile &spool);
    void preview(const Request &request, Response &response, const User &user);
    void file(const Request &request, Response &response, const User &user);
    void text(const Request &request, Response &response, const User &user);
    void removeDocument(const Request &request, Response &response, const User &user);
    void rotate(const Request &request, Response &response, const User &user);
    void deletePage(const Request &request, Response &response, const User &user);
    void reorder(const Request &request, Response &response, const User &user);
    void split(const Request &request, Response &response, const User &user);
    void compress(const Request &request, Response &response, const User &user);
    void addText(const Request &request, Response &response, const User &user);
    void watermark(const Request &request, Response &response, const User &user);
    void addImage(const Request &request, Response &response, const User &user);
    void merge(const Request &request, Response &response, const User &user);
    void protect(const Request &request, Response &response, const User &user);
    void redact(const Request &request, Response &response, const User &user);
    void convert(const Request &request, Response &response, const User &user);
    void versions(const Request &request, Response &response, const User &user);
    void undo(const Request &request, Response &response, const User &user);
    void redo(const Request &request, Response &response, const User &user);
    void restore(const Request &request, Response &response, const User &user);
    void moveThroughHistory(const Request &request, Response &response, const User &user,
                            HistoryStep step);
    void search(const Request &request, Response &response, const User &user);
    void find(const Request &request, Response &response, const User &user);
    void updates(const Request &request, Response &response, const User &user);
    void downloadLink(const Request &request, Response &response, const User &user);
    void downloadPage(const Request &request, Response &response);

    Accounts &accounts;
    DocumentStore &documents;
    SearchIndex &searchIndex;
    WorkerPool &pdfWorkers;
    RenderCache &renderCache;
    PageKeys pageKeys;
    CpuGate &cpu;
    SignInThrottle &throttle;
    IdempotencyKeys &idempotency;
    const ApiSettings settings;
    StorageQuota quota;
    BodyReaders bodyReaders;
    std::vector<std::pair<std::string, std::regex>> routes;
};
