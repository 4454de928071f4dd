#pragma once

#include "accounts.h"
#include "documentstore.h"
#include "signinthrottle.h"

#include <httplib.h>

#include <QString>

#include <optional>

class CpuGate;
class PageImages;
class RenderCache;

struct ApiSettings {
    qint64 maxUploadBytes = 100 * 1024 * 1024;
    QString clientVersion;
};

// The REST interface the client speaks. Every reply that is not a success carries a JSON object
// {"detail": sentence} with a 4xx status; every route but sign-in and the public download page
// needs a valid bearer token.
class Api {
public:
    Api(Accounts &accounts, DocumentStore &documents, PageImages &pageImages,
        RenderCache &renderCache, CpuGate &cpu, ApiSettings settings);

    void install(httplib::Server &server);

private:
    using Request = httplib::Request;
    using Response = httplib::Response;
    using UserHandler = void (Api::*)(const Request &, Response &, const User &);

    httplib::Server::Handler signedIn(UserHandler handler);
    std::optional<Document> ownDocument(const Request &request, Response &response,
                                        const User &user);

    void signIn(const Request &request, Response &response);
    void me(const Request &request, Response &response, const User &user);
    void listDocuments(const Request &request, Response &response, const User &user);
    void upload(const Request &request, Response &response, const User &user);
    void preview(const Request &request, Response &response, const User &user);
    void file(const Request &request, Response &response, const User &user);
    void text(const Request &request, Response &response, const User &user);
    void removeDocument(const Request &request, Response &response, const User &user);
    void updates(const Request &request, Response &response, const User &user);
    void downloadLink(const Request &request, Response &response, const User &user);
    void downloadPage(const Request &request, Response &response);

    Accounts &accounts;
    DocumentStore &documents;
    PageImages &pageImages;
    RenderCache &renderCache;
    CpuGate &cpu;
    SignInThrottle throttle;
    const ApiSettings settings;
};
