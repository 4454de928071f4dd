/*
 * Builds the replies the routes share. Errors go through sendJson too, so status, body and content
 * type are set in one place. documentJson only returns an object, which a route can extend before
 * sending.
 */
#include "apireplies.h"

#include <QJsonDocument>
#include <QUrl>

void sendJson(httplib::Response &response, const QJsonObject &object, int status)
{
    response.status = status;
    response.set_content(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString(),
                         "application/json");
}

void sendError(httplib::Response &response, int status, const QString &detail)
{
    sendJson(response, {{"detail", detail}}, status);
}

void sendBusy(httplib::Response &response)
{
    response.set_header("Retry-After", "2");
    sendError(response, 503, QStringLiteral("The service is busy. Try again in a moment."));
}

QJsonObject documentJson(const Document &document)
{
    return {{"id", document.id},
            {"title", document.title},
            {"pages", document.pages},
            {"modified", document.modified}};
}

void setAttachmentName(httplib::Response &response, const QString &fileName)
{
    // filename= for readers that know only ASCII, with what cannot be said in it replaced;
    // filename*= with the name as it is.
    std::string fallback;
    for (const QChar c : fileName) {
        const char16_t u = c.unicode();
        // A quote or backslash would break the quoted name, and control characters have no place
        // in a header. "Año 5%.pdf" becomes "A_o 5_.pdf". The loop sees UTF-16 units, so an emoji
        // outside the basic plane becomes two underscores.
        fallback += (u < 0x20 || u >= 0x7f || u == '"' || u == '\\' || u == '%') ? '_' : char(u);
    }
    response.set_header("Content-Disposition", "attachment; filename=\"" + fallback +
                                                   "\"; filename*=UTF-8''" +
                                                   QUrl::toPercentEncoding(fileName).toStdString());
}
