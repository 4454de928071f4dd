#pragma once

#include "documentstore.h"

#include <httplib.h>

#include <QJsonObject>

// Replies shared by the routes: JSON bodies, and errors as {"detail": sentence}.
void sendJson(httplib::Response &response, const QJsonObject &object, int status = 200);
void sendError(httplib::Response &response, int status, const QString &detail);
// 503 with Retry-After: every core is taken and too many requests wait for one.
void sendBusy(httplib::Response &response);
QJsonObject documentJson(const Document &document);
// A download named after the document, in any script.
void setAttachmentName(httplib::Response &response, const QString &fileName);
