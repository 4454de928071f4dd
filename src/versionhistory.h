#pragma once

#include "documentapi.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class ApiCall;

// The earlier states the service keeps of the selected document, when it offers them: what they
// make possible, and undo, redo and restore sent for that document. A service that does not
// announce the feature is never asked about it.
class VersionHistory : public QObject {
    Q_OBJECT

public:
    using State = DocumentApi::Version;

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

    // A step through the kept states, as a command: what to send and the status texts of its
    // outcome. Nothing when the step is not possible now.
    struct Step {
        QString documentId;
        DocumentApi::Edit edit;
        QString doneText;
        QString failedText;
    };
    std::optional<Step> undoStep() const;
    std::optional<Step> redoStep() const;
    // A state of the document, which need not be the one followed now: a dialog may stay open
    // across a reload.
    std::optional<Step> restoreStep(const QString &documentId, int version) const;

signals:
    // What is possible may have changed.
    void changed();

private:
    const State *currentState() const;
    const State *nextState() const;
    void forget();

    DocumentApi documents;
    bool isOn = false;
    QString id;
    QList<State> known;
    bool undoAllowed = false;
    bool redoAllowed = false;
    QPointer<ApiCall> asking;
};
