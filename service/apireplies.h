#pragma once

#include "documentstore.h"

#include <httplib.h>

#include <QJsonObject>

// Replies shared by the routes: JSON bodies, and errors as {"detail": sentence}.
void sendJson(httplib::Response &response, const QJsonObject &object, int status = 200);
void sendError(httplib::Response &response, int status, const QString &detail);
QJsonObject documentJson(const Document &document);
// A download named after the document, in any script.
void setAttachmentName(httplib::Response &response, const QString &fileName);
