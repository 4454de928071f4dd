/*
 * Maps the HTTP addresses of the PDF service to handlers and turns their results and refusals into
 * replies. A request first passes refuseOtherMethods, which checks it against the routes list that
 * install fills. Most routes are then wrapped by signedIn, which finds the user from the bearer
 * token, reads a body if the route takes one, and calls the handler through serveGuarded. Handlers
 * either write a reply themselves or throw RequestRefused, which serveGuarded turns into one. The
 * registered handlers hold a bare pointer to the Api object, so it must outlive the server's use
 * of them.
 */
#include "api.h"

#include "apireplies.h"
#include "cpugate.h"
#include "httpserver.h"
#include "idempotency.h"
#include "pageimages.h"
#include "pdfimport.h"
#include "rendercache.h"
#include "requestbody.h"
#include "workerpool.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>
#include <QUrl>

#include <memory>

namespace {

constexpr int kDefaultPreviewWidth = 760;
// An address and a password of the longest allowed, every character escaped.
constexpr size_t kSignInBodyLimit = 8 * 1024;
// The largest edit with a JSON body but reorder: 100 redaction boxes, or a stamp's text.
constexpr size_t kEditBodyLimit = 64 * 1024;
// A reorder lists every page; the client sends it indented, some 14 bytes a page.
constexpr size_t kReorderBytesPerPage = 16;
// The parts' headers and boundaries around an uploaded file.
constexpr size_t kFormOverhead = 64 * 1024;
// The most that file() reads from disk for one call of its content provider, so a large PDF is
// never whole in memory.
constexpr qint64 kFileChunk = 256 * 1024;
// Group 1 is the document's id, one path segment without a slash. Handlers read it as matches[1],
// so a suffix added to this pattern can only bring groups from 2 on, as the page number in preview
// does.
const char kDocumentRoute[] = R"(/api/pdf/([^/]+))";
const char kDownloadPath[] = "/downloads/qt/pdf";

// Fallback wording for replies that have a status but no text of their own, and for unexpected
// exceptions.
QString defaultDetail(int status)
{
    switch (status) {
    case 400:
        return QStringLiteral("The request is malformed.");
    case 404:
        return QStringLiteral("There is nothing at this address.");
    case 413:
        return QStringLiteral("The upload is larger than this service accepts.");
    case 416:
        return QStringLiteral("The requested range is not available.");
    default:
        return status >= 500 ? QStringLiteral("The service could not complete the request.")
                             : QStringLiteral("The request was refused.");
    }
}

// Gives an empty result when there is no usable token, which userForToken then refuses as
// malformed. "bearer  abc" gives "abc", while "Bearer" alone and "Bearerabc" give nothing. The
// length test comes first, so that reading the character after the scheme stays within the header.
QByteArray bearerToken(const httplib::Request &request)
{
    const QByteArray header =
        QByteArray::fromStdString(request.get_header_value("Authorization")).trimmed();
    const QByteArray scheme = "Bearer";
    // The scheme's name is case-insensitive; at least one space separates it from the token.
    if (header.size() <= scheme.size() || header.left(scheme.size()).toLower() != "bearer" ||
        (header[scheme.size()] != ' ' && header[scheme.size()] != '\t'))
        return {};
    return header.mid(scheme.size()).trimmed();
}

// The request target for the log: bytes that could start a control sequence or a new line, and
// any that are not ASCII, are written as %XX.
std::string loggedTarget(const std::string &target)
{
    std::string logged;
    // When there is no '?', find gives npos and substr keeps the whole target.
    for (const char c : target.substr(0, target.find('?'))) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
            // Room for the percent sign, two hex digits and the closing NUL: a line feed becomes
            // %0A.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            logged += escaped;
        } else {
            logged += c;
        }
    }
    return logged;
}

// Accepts whole numbers from 0 up to the largest int. Empty text, letters, a negative number or
// one too large, such as 99999999999, give nothing, and the caller decides which error that is.
std::optional<int> parseCount(const std::string &text)
{
    bool ok = false;
    const int value = QByteArray::fromStdString(text).toInt(&ok);
    if (!ok || value < 0)
        return std::nullopt;
    return value;
}

// Whether an If-None-Match header names `etag`, compared weakly as HTTP asks for this header. A
// malformed header names nothing, so the image is sent.
bool anyEntityTagMatches(const httplib::Request &request, const std::string &etag)
{
    // The header may be sent more than once, so each of its values is searched.
    for (size_t i = 0; i < request.get_header_value_count("If-None-Match"); ++i) {
        const std::string value = request.get_header_value("If-None-Match", i);
        if (QByteArray::fromStdString(value).trimmed() == "*")
            return true;
        size_t at = 0;
        while (at < value.size()) {
            if (value[at] == ' ' || value[at] == '\t' || value[at] == ',') {
                ++at;
                continue;
            }
            // Skipping the weak mark is what makes the comparison weak. With W/"a", "b" the scan
            // steps over W/, compares "a", then skips the comma and the space and compares "b".
            if (value.compare(at, 2, "W/") == 0)
                at += 2;
            // A tag has to start with a quote and have a closing one. If not, the break gives up
            // on this value only, and the next If-None-Match value is still searched.
            const size_t end = value[at] == '"' ? value.find('"', at + 1) : std::string::npos;
            if (end == std::string::npos)
                break;
            // The piece compared includes both quotes, so a tag that merely begins like this one
            // does not match.
            if (value.compare(at, end + 1 - at, etag) == 0)
                return true;
            at = end + 1;
        }
    }
    return false;
}

QString pageCountText(int pages)
{
    return pages == 1 ? QStringLiteral("1 page") : QStringLiteral("%1 pages").arg(pages);
}

} // namespace

// The parameter settings has been moved from by the time quota is set up, so quota reads
// this->settings. That needs settings to be declared before quota in the class, as members are
// initialised in the order of their declaration.
Api::Api(Accounts &accounts, DocumentStore &documents, SearchIndex &searchIndex,
         WorkerPool &pdfWorkers, RenderCache &renderCache, CpuGate &cpu, SignInThrottle &throttle,
         IdempotencyKeys &idempotency, ApiSettings settings)
    : accounts(accounts), documents(documents), searchIndex(searchIndex), pdfWorkers(pdfWorkers),
      renderCache(renderCache), pageKeys(pdfWorkers), cpu(cpu), throttle(throttle),
      idempotency(idempotency), settings(std::move(settings)),
      quota(documents, this->settings.quotaBytes)
{}

// Each route is registered twice: with the library, which calls it, and in routes, from which
// refuseOtherMethods works out what an address accepts. The get and post helpers do both, so use
// them for new routes.
void Api::install(httplib::Server &server)
{
    const std::string document = kDocumentRoute;
    const auto get = [&](const std::string &pattern, const httplib::Server::Handler &handler) {
        server.Get(pattern, handler);
        routes.emplace_back("GET", pattern);
    };
    const auto post = [&](const std::string &pattern,
                          const httplib::Server::HandlerWithContentReader &handler) {
        server.Post(pattern, handler);
        routes.emplace_back("POST", pattern);
    };
    // A multipart body is larger than the file within it, so the body limit leaves room for the
    // form around it. upload() then holds the file itself to maxUploadBytes exactly.
    const size_t uploadLimit = size_t(settings.maxUploadBytes) + kFormOverhead;
    // With maxPages at 1000 this allows 65536 + 16000 = 81536 bytes.
    const size_t reorderLimit = kEditBodyLimit + kReorderBytesPerPage * size_t(settings.maxPages);

    // Signing in cannot ask for a token, so this route bypasses signedIn. It therefore has no
    // serveGuarded around it either, and signIn must catch CpuGate::Busy itself.
    post("/api/auth/native-login",
         [this](const Request &request, Response &response, const httplib::ContentReader &body) {
             Request complete = request;
             if (readBody(complete, response, body, kSignInBodyLimit, BodyKind::Json))
                 signIn(complete, response);
         });
    post("/api/auth/logout", signedIn(&Api::logout, 0));
    get("/api/me", signedIn(&Api::me));
    get("/api/pdf/list", signedIn(&Api::listDocuments));
    get("/api/pdf/search", signedIn(&Api::search));
    // Follows the same steps as signedIn with a body, but is written out because the spool file
    // must be open before the body is read. The turn lives until the handler returns, so the
    // account's slot is held during the import too, not just while bytes arrive.
    post("/api/pdf/upload", [this, uploadLimit](const Request &request, Response &response,
                                                const httplib::ContentReader &body) {
        const std::optional<BodyTurn> turn = admitBody(request, response);
        if (!turn)
            return;
        const User *user = &turn->user;
        // The file goes to disk as it arrives, never whole into memory.
        const std::unique_ptr<QTemporaryFile> spool = documents.newSpoolFile();
        if (!spool->open()) {
            sendError(response, 507,
                      QStringLiteral("The service has no room to take this upload."));
            leaveBodyUnread(request, response);
            return;
        }
        Request complete = request;
        if (!readBody(complete, response, body, uploadLimit, BodyKind::Files, spool.get()))
            return;
        // serveGuarded is inside the function handed to idempotency.serve, so a refusal has
        // already become a reply when that function returns.
        idempotency.serve(
            user->id, complete, response,
            [&] { serveGuarded(response, [&] { upload(complete, response, *user, *spool); }); },
            spool.get());
    });
    get(document + R"(/preview/(\d+))", signedIn(&Api::preview));
    get(document + "/file", signedIn(&Api::file));
    get(document + "/text", signedIn(&Api::text));
    get(document + "/find", signedIn(&Api::find));
    // The helpers cover only GET and POST, so the routes entry is added by hand on the next line.
    // Without it, refuseOtherMethods would answer a DELETE that carries a body with 404, and Allow
    // would leave the method out.
    server.Delete(document, signedIn(&Api::removeDocument, 0));
    routes.emplace_back("DELETE", document);
    post(document + "/rotate", signedIn(&Api::rotate, kEditBodyLimit));
    post(document + "/delete-page", signedIn(&Api::deletePage, kEditBodyLimit));
    post(document + "/reorder", signedIn(&Api::reorder, reorderLimit));
    post(document + "/split", signedIn(&Api::split, kEditBodyLimit));
    post(document + "/compress", signedIn(&Api::compress, kEditBodyLimit));
    post(document + "/add-text", signedIn(&Api::addText, kEditBodyLimit));
    post(document + "/watermark", signedIn(&Api::watermark, kEditBodyLimit));
    post(document + "/add-image", signedIn(&Api::addImage, uploadLimit, BodyKind::Files));
    post(document + "/merge", signedIn(&Api::merge, uploadLimit, BodyKind::Files));
    post(document + "/protect", signedIn(&Api::protect, kEditBodyLimit));
    post(document + "/redact", signedIn(&Api::redact, kEditBodyLimit));
    get(document + "/convert", signedIn(&Api::convert));
    // Without history these addresses are not registered and end as 404. me() lists "versions"
    // under the same condition, so a client can tell beforehand.
    if (documents.keepsHistory()) {
        get(document + "/versions", signedIn(&Api::versions));
        post(document + "/undo", signedIn(&Api::undo, kEditBodyLimit));
        post(document + "/redo", signedIn(&Api::redo, kEditBodyLimit));
        post(document + "/restore", signedIn(&Api::restore, kEditBodyLimit));
    }
    get("/api/updates", signedIn(&Api::updates));
    post("/api/download/qt/pdf", signedIn(&Api::downloadLink, kEditBodyLimit));
    get(kDownloadPath,
        [this](const Request &request, Response &response) { downloadPage(request, response); });
    get("/healthz", [this](const Request &, Response &response) { health(response); });

    // Runs before the library looks for a route; Unhandled lets the request go on, Handled sends
    // the reply as it stands.
    server.set_pre_routing_handler([this](const Request &request, Response &response) {
        return refuseOtherMethods(request, response);
    });
    // One MiB above the file limit is more than the 64 KiB allowed in uploadLimit, so for uploads
    // the library's own cap is the looser of the two.
    server.set_payload_max_length(size_t(settings.maxUploadBytes) + 1024 * 1024);
    // The library calls this for error statuses. A reply that already has a body keeps it; an
    // empty one, such as the library's own 404, gets the default text for its status.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const Request &, Response &response) {
            if (!response.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            sendError(response, response.status, defaultDetail(response.status));
            return httplib::Server::HandlerResponse::Handled;
        }));
    // Receives whatever serveGuarded does not catch. The exception's text goes to the log only,
    // and the client gets the general wording for 500.
    server.set_exception_handler([](const Request &, Response &response, std::exception_ptr error) {
        QString what = QStringLiteral("unknown error");
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &exception) {
            what = QString::fromLocal8Bit(exception.what());
        } catch (...) {
        }
        // The request itself is logged next, by the logger.
        qWarning("request failed: %s", qPrintable(what));
        sendError(response, 500, defaultDetail(500));
    });
    server.set_logger([](const Request &request, const Response &response) {
        // Only the method, the path and the status: never a header, a query or a body. The path
        // is logged as sent, still percent-encoded, so it cannot forge log lines. A page image
        // that this request had to draw is marked, so that drawing can be counted.
        const bool drawn = response.get_header_value("X-Cache") == "miss";
        // The method is text from the client as well, so it goes through the same escaping as the
        // path.
        qInfo("%s %s %d%s", loggedTarget(request.method).c_str(),
              loggedTarget(request.target).c_str(), response.status, drawn ? " drawn" : "");
    });
}

// For a load balancer: no token, and a plain answer whether this instance can serve.
void Api::health(Response &response)
{
    if (documents.answers())
        sendJson(response, {{"status", "ok"}});
    else
        sendError(response, 503,
                  QStringLiteral("The database or the files folder does not answer."));
}

// For routes without a body: no slot is taken and idempotency plays no part. signedInUser has
// already written the 401 when it returns nothing, so there is no else branch.
httplib::Server::Handler Api::signedIn(UserHandler handler)
{
    return [this, handler](const Request &request, Response &response) {
        if (const std::optional<User> user = signedInUser(request, response))
            serveSignedIn(handler, request, response, *user);
    };
}

// For routes that take a body. The order matters: the token and the account's slot are checked
// before the body is read, so a request that will be refused does not have its body taken in
// first. idempotency.serve comes last, as it is given the completed request.
httplib::Server::HandlerWithContentReader Api::signedIn(UserHandler handler, size_t bodyLimit,
                                                        BodyKind kind)
{
    return [this, handler, bodyLimit, kind](const Request &request, Response &response,
                                            const httplib::ContentReader &body) {
        const std::optional<BodyTurn> turn = admitBody(request, response);
        if (!turn)
            return;
        const User *user = &turn->user;
        // The library hands over the request line and headers; the body is read only now.
        Request complete = request;
        if (!readBody(complete, response, body, bodyLimit, kind))
            return;
        idempotency.serve(user->id, complete, response,
                          [&] { serveSignedIn(handler, complete, response, *user); });
    };
}

// Nothing returned means that the refusal is already written and the caller must just return. On
// success the slot moves into the BodyTurn, so the caller has to keep that object for as long as
// the slot should be held.
std::optional<Api::BodyTurn> Api::admitBody(const Request &request, Response &response)
{
    const std::optional<User> user = signedInUser(request, response);
    if (!user) {
        leaveBodyUnread(request, response);
        return std::nullopt;
    }
    std::optional<BodyReaders::Slot> reading = bodyReaders.take(user->id);
    if (!reading) {
        refuseBodyForNow(request, response);
        return std::nullopt;
    }
    return BodyTurn{*user, std::move(*reading)};
}

// The slots are counted per account, so other accounts are not held up by this. Retry-After asks
// the client to wait one second.
void Api::refuseBodyForNow(const Request &request, Response &response)
{
    response.set_header("Retry-After", "1");
    sendError(response, 429,
              QStringLiteral("This account is sending %1 requests at once already; send this one "
                             "when one of them is done.")
                  .arg(BodyReaders::kPerAccount));
    leaveBodyUnread(request, response);
}

// A missing, malformed, unknown or lapsed token all lead to the same 401. A successful call may
// also renew the token, since userForToken does that.
std::optional<User> Api::signedInUser(const Request &request, Response &response)
{
    std::optional<User> user = accounts.userForToken(bearerToken(request));
    if (!user) {
        response.set_header("WWW-Authenticate", "Bearer");
        sendError(response, 401, QStringLiteral("Sign in to continue."));
    }
    return user;
}

void Api::serveSignedIn(UserHandler handler, const Request &request, Response &response,
                        const User &user)
{
    serveGuarded(response, [&] { (this->*handler)(request, response, user); });
}

// Lets code at any depth below a handler refuse a request by throwing. Other exceptions pass
// through to the exception handler and become a 500. Headers set before the throw are not removed
// here, which preview relies on for X-Cache.
void Api::serveGuarded(Response &response, const std::function<void()> &serve)
{
    try {
        serve();
    } catch (const RequestRefused &refusal) {
        sendError(response, refusal.status, refusal.detail);
    } catch (const CpuGate::Busy &) {
        sendBusy(response);
    }
}

// Goes through routes until one fits both path and method. Paths that fit with another method are
// gathered for Allow: a GET of /api/pdf/upload fits the POST route and also the DELETE pattern,
// with "upload" as the id, and so gets 405 with "POST, DELETE".
httplib::Server::HandlerResponse Api::refuseOtherMethods(const Request &request,
                                                         Response &response) const
{
    // Nothing of a body is read before a route takes it, and the connection ends after a reply
    // that leaves one unread.
    const bool hasBody =
        request.has_header("Transfer-Encoding") ||
        (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0");
    const auto refuse = [&](int status, const QString &detail) {
        sendError(response, status, detail);
        if (hasBody)
            HttpServer::closeAfterReply(response);
        return httplib::Server::HandlerResponse::Handled;
    };
    std::string allowed;
    for (const auto &[method, pattern] : routes) {
        // The pattern has to match the whole path, so /api/pdf/abc/file does not count as the
        // document address itself.
        if (!std::regex_match(request.path, pattern))
            continue;
        // HEAD is let through wherever GET is registered, and a body is refused for both.
        if (method == request.method || (method == "GET" && request.method == "HEAD")) {
            if (hasBody && method == "GET")
                return refuse(400, QStringLiteral("This address takes no request body."));
            return httplib::Server::HandlerResponse::Unhandled;
        }
        allowed += (allowed.empty() ? "" : ", ") + method;
    }
    // Without a body the library can answer 404 itself, and the error handler supplies the text.
    // With one, the refusal is made here so that the connection is closed after it.
    if (allowed.empty())
        return hasBody ? refuse(404, defaultDetail(404))
                       : httplib::Server::HandlerResponse::Unhandled;
    response.set_header("Allow", allowed);
    return refuse(405, QStringLiteral("This address takes %1 requests only.")
                           .arg(QString::fromStdString(allowed)));
}

// The account's id goes into the lookup together with the id from the path. When nothing is found
// the 404 is already written, and the caller only has to return.
std::optional<Document> Api::ownDocument(const Request &request, Response &response,
                                         const User &user)
{
    const QString id = QString::fromStdString(request.matches[1].str());
    std::optional<Document> document = documents.find(user.id, id);
    if (!document)
        sendError(response, 404, QStringLiteral("There is no such document."));
    return document;
}

void Api::signIn(const Request &request, Response &response)
{
    const QByteArray body = QByteArray::fromStdString(request.body);
    // A body that is not JSON, or is JSON but not an object, gives an empty object here, so it
    // ends in the same 400 as a missing field.
    const QJsonObject fields = QJsonDocument::fromJson(body).object();
    if (!fields.value("email").isString() || !fields.value("password").isString()) {
        sendError(
            response, 400,
            QStringLiteral("Send a JSON object with the strings \"email\" and \"password\"."));
        return;
    }
    // Only the address is trimmed; spaces around a password are part of it.
    const QString email = fields.value("email").toString().trimmed();
    const QByteArray password = fields.value("password").toString().toUtf8();

    // The core is taken first: an attempt turned away as busy is not counted for its address,
    // so a flood of them cannot crowd an address under lockout out of the throttle.
    std::optional<QByteArray> token;
    // The pass lives until the end of the try block, so the core stays taken during the slow hash
    // check in accounts.signIn. Making the pass is also where Busy can arise before the throttle
    // is asked.
    try {
        const CpuGate::Pass pass(cpu);
        const std::chrono::seconds wait = throttle.admit(email);
        if (wait.count() > 0) {
            response.set_header("Retry-After", std::to_string(wait.count()));
            sendError(response, 429,
                      QStringLiteral("Too many failed sign-in attempts. Try again in %1 seconds.")
                          .arg(wait.count()));
            return;
        }
        token = accounts.signIn(email, password);
    } catch (const CpuGate::Busy &) {
        sendBusy(response);
        return;
    }
    // One message for both cases, so the reply does not tell whether the address has an account.
    if (!token) {
        sendError(response, 401, QStringLiteral("The e-mail address or password is incorrect."));
        return;
    }
    throttle.recordSuccess(email);
    sendJson(response, {{"token", QString::fromLatin1(*token)}});
}

void Api::logout(const Request &request, Response &response, const User &)
{
    // Ends only the token this request was sent with; other sign-ins of the same account go on.
    accounts.revoke(bearerToken(request));
    response.status = 204;
}

void Api::me(const Request &, Response &response, const User &user)
{
    // The limits must be complete before reply is built, because the reply takes a copy of them.
    // The quota figures appear only when a quota is set.
    QJsonObject limits{{"upload_bytes", settings.maxUploadBytes}};
    if (quota.isOn()) {
        limits.insert("quota_bytes", quota.bytes());
        limits.insert("used_bytes", quota.used(user.id));
    }
    QJsonObject reply{{"user", QJsonObject{{"name", user.name}, {"email", user.email}}},
                      {"plan_label", user.planLabel},
                      {"corvane", QJsonObject{{"included", user.included}}},
                      {"limits", limits}};
    // The list is left out altogether when the service has neither feature.
    QJsonArray features;
    if (documents.keepsHistory())
        features.append(QStringLiteral("versions"));
    if (documents.isIndexed())
        features.append(QStringLiteral("search"));
    if (!features.isEmpty())
        reply.insert("features", features);
    sendJson(response, reply);
}

void Api::listDocuments(const Request &, Response &response, const User &user)
{
    QJsonArray pdfs;
    for (const Document &document : documents.list(user.id)) {
        QJsonObject entry = documentJson(document);
        if (documents.isIndexed())
            entry.insert("indexed", document.indexed);
        pdfs.append(entry);
    }
    sendJson(response, {{"pdfs", pdfs}});
}

// The file's bytes are already in spool; the request supplies only the presence of the field and
// the file's name. Runs inside serveGuarded, so the calls below may refuse by throwing.
void Api::upload(const Request &request, Response &response, const User &user,
                 QTemporaryFile &spool)
{
    if (!request.has_file("file")) {
        sendError(response, 400,
                  QStringLiteral("Send the PDF as a multipart form field named \"file\"."));
        return;
    }
    if (spool.size() > settings.maxUploadBytes) {
        sendError(response, 413,
                  QStringLiteral("The file is larger than the %1 MB this service accepts.")
                      .arg(settings.maxUploadBytes / (1024 * 1024)));
        return;
    }
    const std::unique_ptr<QTemporaryFile> rewritten = documents.newSpoolFile();
    // The import opens the spool by its file name, so bytes still in the buffer have to reach the
    // disk first. A failed flush, like a file that cannot be opened, is answered as lack of room.
    if (!spool.flush() || !rewritten->open())
        throw RequestRefused(507, QStringLiteral("The service has no room to take this upload."));
    const ImportedPdf imported =
        pdfWorkers.importUpload(spool.fileName(), *rewritten, settings.maxPages);
    if (!imported.accepted()) {
        sendError(response, imported.refusalStatus, imported.refusal);
        return;
    }
    // The upload is stored as it came when it is intact, otherwise the rewritten copy takes its
    // place.
    QTemporaryFile &stored = imported.intact ? spool : *rewritten;
    // Reserved by the size of the file that is kept, not of the one sent, and held in room until
    // after documents.add.
    const StorageQuota::Room room = quota.reserve(user.id, stored.size());
    const Document document = documents.add(
        user.id, titleFromFileName(QString::fromStdString(request.get_file_value("file").filename)),
        stored, imported.pages);
    sendJson(response, documentJson(document), 201);
}

// Works in stages so that the costly one comes last: check width and page, find the page's key,
// answer 304 if the client has the image, and only then fetch or draw it.
void Api::preview(const Request &request, Response &response, const User &user)
{
    int width = kDefaultPreviewWidth;
    if (request.has_param("w")) {
        const std::optional<int> requested = parseCount(request.get_param_value("w"));
        if (!requested) {
            sendError(response, 400,
                      QStringLiteral("The width \"w\" must be a whole number of pixels."));
            return;
        }
        // A number out of range is brought to the nearest limit rather than refused, so w=0 gives
        // the smallest width. As this happens before the tag is made, all widths over the maximum
        // share one tag and one cached image.
        width = std::clamp(*requested, PageImages::kMinWidth, PageImages::kMaxWidth);
    }
    const std::optional<Document> document = ownDocument(request, response, user);
    if (!document)
        return;
    const std::optional<int> page = parseCount(request.matches[2].str());
    // In a document of three pages, 2 is the last that passes and 3 gives the 404.
    if (!page || *page >= document->pages) {
        sendError(response, 404,
                  QStringLiteral("This document has %1; pages are counted from 0.")
                      .arg(pageCountText(document->pages)));
        return;
    }

    const QString path = documents.pathOf(*document);
    // A protected document's pages all show the same padlock, and its page boxes cannot be read
    // without the password.
    std::optional<PageKey> pageKey;
    if (!document->passwordProtected) {
        bool wasKnown = false;
        try {
            pageKey = pageKeys.keyOf(path, *page, &wasKnown);
        } catch (const RequestRefused &) {
            // A page refused before is refused again without any work.
            response.set_header("X-Cache", wasKnown ? "hit" : "miss");
            throw;
        }
    }
    // Names what the image shows, for use in the tag: the padlock, the page's digest, or, when
    // there is no digest, text such as "version 3 page 0", which changes with the version.
    QByteArray picture = "padlock";
    if (!document->passwordProtected) {
        picture =
            pageKey && !pageKey->digest.isEmpty()
                ? pageKey->digest
                : QStringLiteral("version %1 page %2").arg(document->version).arg(*page).toUtf8();
    }
    const std::string etag = PageKeys::entityTag(document->id, width, picture);
    // Used for both the 304 and the full reply, so that they carry the same headers. no-cache lets
    // the client keep the image but makes it ask again each time, which is what brings
    // If-None-Match here. Error replies never reach it and get no tag.
    const auto describeImage = [&] {
        response.set_header("ETag", etag);
        response.set_header("Cache-Control", "private, no-cache");
        if (pageKey) {
            response.set_header("Corvane-Page-Size",
                                std::to_string(pageKey->visibleSize.width()) + 'x' +
                                    std::to_string(pageKey->visibleSize.height()));
        }
    };
    // Comes before the cache is asked, so a client with a current image costs no drawing.
    if (anyEntityTagMatches(request, etag)) {
        describeImage();
        response.status = 304;
        return;
    }
    bool wasCached = false;
    QByteArray png;
    // Only RequestRefused is caught and remembered. CpuGate::Busy passes by to serveGuarded, so a
    // moment without a free core does not mark the page as one that cannot be drawn.
    try {
        png = renderCache.fetch(
            RenderCache::keyFor(document->id, etag),
            [&] {
                return document->passwordProtected ? PageImages::lockedPagePng(width)
                                                   : pdfWorkers.drawPage(path, *page, width);
            },
            &wasCached);
    } catch (const RequestRefused &refusal) {
        // A page that cannot be drawn is refused at every width, without drawing it again.
        if (!document->passwordProtected)
            pageKeys.rememberRefusal(path, *page, {refusal.status, refusal.detail});
        response.set_header("X-Cache", wasCached ? "hit" : "miss");
        throw;
    }
    response.set_header("X-Cache", wasCached ? "hit" : "miss");
    if (png.isEmpty()) {
        sendError(response, 422, QStringLiteral("This page cannot be drawn."));
        return;
    }
    describeImage();
    response.set_content(png.constData(), size_t(png.size()), "image/png");
}

void Api::file(const Request &request, Response &response, const User &user)
{
    const std::optional<Document> document = ownDocument(request, response, user);
    if (!document)
        return;
    // Opened now, so that the bytes stay readable even if the document is deleted mid-transfer.
    auto pdf = std::make_shared<QFile>(documents.pathOf(*document));
    // A file that is gone although the document was found gets the same 404 as an unknown
    // document.
    if (!pdf->open(QIODevice::ReadOnly)) {
        sendError(response, 404, QStringLiteral("There is no such document."));
        return;
    }
    setAttachmentName(response, document->title + QLatin1String(".pdf"));
    // The library calls the provider after this method has returned, so the lambda shares
    // ownership of the open file. It is called again with a new offset until all is sent: 600 KiB
    // go out as 256, 256 and 88. Returning false, on a failed read or write, ends the transfer.
    response.set_content_provider(
        size_t(pdf->size()), "application/pdf",
        [pdf](size_t offset, size_t length, httplib::DataSink &sink) {
            const QByteArray chunk = pdf->seek(qint64(offset))
                                         ? pdf->read(std::min(qint64(length), kFileChunk))
                                         : QByteArray();
            return !chunk.isEmpty() && sink.write(chunk.constData(), size_t(chunk.size()));
        });
}

void Api::text(const Request &request, Response &response, const User &user)
{
    const std::optional<Document> document = ownDocument(request, response, user);
    if (!document)
        return;
    if (document->passwordProtected) {
        sendError(response, 422,
                  QStringLiteral("This document is protected with a password, so the service "
                                 "cannot read its text."));
        return;
    }
    // A blank line separates the pages. An empty page still gets its separators.
    const QString text =
        pdfWorkers.pageTexts(documents.pathOf(*document)).join(QLatin1String("\n\n"));
    sendJson(response, {{"text", text}});
}

void Api::removeDocument(const Request &request, Response &response, const User &user)
{
    const QString id = QString::fromStdString(request.matches[1].str());
    if (!documents.remove(user.id, id)) {
        sendError(response, 404, QStringLiteral("There is no such document."));
        return;
    }
    // Done only once the removal has succeeded, so a request for an id that is not the user's
    // leaves the cache alone.
    renderCache.forgetDocument(id);
    response.status = 204;
}

void Api::updates(const Request &request, Response &response, const User &)
{
    // A missing parameter reads as empty text and so ends in the 404 too.
    if (request.get_param_value("client") != "qt" || request.get_param_value("app") != "pdf") {
        sendError(response, 404, QStringLiteral("No updates are published for this client."));
        return;
    }
    sendJson(response, {{"version", settings.clientVersion}});
}

// The address is a path without a host. The page behind it is registered without signedIn, so a
// browser can open it with no token.
void Api::downloadLink(const Request &, Response &response, const User &)
{
    sendJson(response, {{"url", QString::fromLatin1(kDownloadPath)}});
}

void Api::downloadPage(const Request &, Response &response)
{
    // A single arg call fills both places marked %1. The version is escaped because it is put into
    // HTML.
    const QString page =
        QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                       "<title>Corvane PDF %1</title></head><body>"
                       "<h1>Corvane PDF %1</h1>"
                       "<p>This local service publishes no installers. Build the client from "
                       "its source tree as its README describes.</p></body></html>")
            .arg(settings.clientVersion.toHtmlEscaped());
    response.set_content(page.toStdString(), "text/html; charset=utf-8");
}
