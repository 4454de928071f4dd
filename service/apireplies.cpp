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

QJsonObject documentJson(const Document &document)
{
    return {{"id", document.id},
            {"title", document.title},
            {"pages", document.pages},
            {"modified", document.modified}};
}

void setAttachmentName(httplib::Response &response, const QString &fileName)
{
    response.set_header("Content-Disposition", "attachment; filename*=UTF-8''" +
                                                   QUrl::toPercentEncoding(fileName).toStdString());
}
