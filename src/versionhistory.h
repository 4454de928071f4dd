#pragma once

#include "documentapi.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class ApiCall;

// The earlier states the service keeps of the selected document, when it offers them: what they
// make possible, and undo, redo and restore sent for that document. A service that does not
// announce the feature is never asked about it.
class VersionHistory : public QObject {
    Q_OBJECT

public:
    using State = DocumentApi::Version;
    // How a step ended, with the status text that says so.
    using Done = std::function<void(bool ok, const QString &statusText)>;

    VersionHistory(DocumentApi documents, QObject *parent);

    void setOffered(bool offered);
    bool offered() const { return isOn; }

    // Asks for the states of the document (an empty id forgets them). Until they arrive nothing
    // is possible, so no step is taken on another document's or an outdated history.
    void follow(const QString &id);
    const QString &document() const { return id; }
    // Nothing is possible until the states are asked for again: an edit is under way, and a step
    // now could take back another change than the one it names.
    void pause();
    const QList<State> &states() const { return known; }
    bool canUndo() const;
    bool canRedo() const;
    // Another state than the current one is kept.
    bool canRestore() const;

    void undo(QObject *context, const Done &done);
    void redo(QObject *context, const Done &done);
    // Restores a state of the document, which need not be the one followed now: a dialog may
    // stay open across a reload.
    void restore(const QString &documentId, int version, QObject *context, const Done &done);

signals:
    // What is possible may have changed.
    void changed();

private:
    const State *currentState() const;
    const State *nextState() const;
    void forget();
    void step(const QString &documentId, const DocumentApi::Edit &edit, const QString &doneText,
              const QString &failedText, QObject *context, const Done &done);

    DocumentApi documents;
    bool isOn = false;
    QString id;
    QList<State> known;
    bool undoAllowed = false;
    bool redoAllowed = false;
    QPointer<ApiCall> asking;
};
