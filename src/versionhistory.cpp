#include "versionhistory.h"

#include "apiclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

VersionHistory::VersionHistory(ApiClient *client, QObject *parent) : QObject(parent), client(client)
{}

bool VersionHistory::isOffered(const QJsonObject &account)
{
    return account.value(QStringLiteral("features"))
        .toArray()
        .contains(QJsonValue(QStringLiteral("versions")));
}

void VersionHistory::setOffered(bool offered)
{
    if (offered == isOn)
        return;
    isOn = offered;
    const QString followed = id;
    forget();
    if (isOn)
        follow(followed);
    emit changed();
}

void VersionHistory::follow(const QString &documentId)
{
    id = documentId;
    forget();
    emit changed();
    if (!isOn || id.isEmpty())
        return;
    ApiClient::Request request;
    request.url = ApiClient::docUrl(id, QStringLiteral("/versions"));
    asking = client->send(request, this, [this](const ApiResult &result) {
        if (result.ok)
            readVersions(result.body);
        emit changed();
    });
}

void VersionHistory::pause()
{
    forget();
    emit changed();
}

void VersionHistory::forget()
{
    if (asking)
        asking->abort();
    known.clear();
    undoAllowed = false;
    redoAllowed = false;
}

void VersionHistory::readVersions(const QByteArray &body)
{
    const QJsonObject reply = QJsonDocument::fromJson(body).object();
    for (const QJsonValue &element : reply.value(QStringLiteral("versions")).toArray()) {
        const QJsonObject state = element.toObject();
        const QJsonValue version = state.value(QStringLiteral("version"));
        // A state without a number could be neither named nor restored.
        if (!version.isDouble())
            continue;
        known.append(State{version.toInt(), state.value(QStringLiteral("made")).toString(),
                           state.value(QStringLiteral("operation")).toString(),
                           state.value(QStringLiteral("pages")).toInt(),
                           state.value(QStringLiteral("current")).toBool()});
    }
    undoAllowed = reply.value(QStringLiteral("can_undo")).toBool();
    redoAllowed = reply.value(QStringLiteral("can_redo")).toBool();
}

const VersionHistory::State *VersionHistory::currentState() const
{
    for (const State &state : known) {
        if (state.current)
            return &state;
    }
    return nullptr;
}

const VersionHistory::State *VersionHistory::nextState() const
{
    const State *current = currentState();
    const State *next = nullptr;
    for (const State &state : known) {
        if (current && state.version > current->version && (!next || state.version < next->version))
            next = &state;
    }
    return next;
}

// Undo and redo name the operation they take back or bring back, so each needs that state known.
bool VersionHistory::canUndo() const
{
    return undoAllowed && currentState();
}

bool VersionHistory::canRedo() const
{
    return redoAllowed && nextState();
}

bool VersionHistory::canRestore() const
{
    return known.size() > 1 && currentState();
}

void VersionHistory::undo(QObject *context, const Done &done)
{
    if (!canUndo())
        return;
    //: %1 is the operation taken back, as the service names it, such as "rotate".
    step(id, QStringLiteral("/undo"), QByteArray(), tr("  Undid %1").arg(currentState()->operation),
         tr("  Undo failed"), context, done);
}

void VersionHistory::redo(QObject *context, const Done &done)
{
    if (!canRedo())
        return;
    //: %1 is the operation made again, as the service names it, such as "rotate".
    step(id, QStringLiteral("/redo"), QByteArray(), tr("  Redid %1").arg(nextState()->operation),
         tr("  Redo failed"), context, done);
}

void VersionHistory::restore(const QString &documentId, int version, QObject *context,
                             const Done &done)
{
    if (!isOn)
        return;
    step(documentId, QStringLiteral("/restore"),
         QJsonDocument(QJsonObject{{QStringLiteral("version"), version}}).toJson(),
         tr("  Restored"), tr("  Restore failed"), context, done);
}

void VersionHistory::step(const QString &documentId, const QString &tail, const QByteArray &body,
                          const QString &doneText, const QString &failedText, QObject *context,
                          const Done &done)
{
    ApiClient::Request request;
    request.method = "POST";
    request.url = ApiClient::docUrl(documentId, tail);
    request.kind = ApiClient::Kind::Command;
    request.body = body;
    if (!body.isEmpty())
        request.contentType = "application/json";
    pause();
    client->send(request, context, [done, doneText, failedText](const ApiResult &result) {
        done(result.ok, result.ok ? doneText : failedText);
    });
}
