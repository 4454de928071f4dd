/*
 * Holds what is known of one document's kept states and works out which undo, redo and restore
 * steps they allow. follow() empties that knowledge, asks the service and fills it from the
 * answer, and changed() tells listeners to look again at both points. Steps are only described
 * here, not sent.
 */
#include "versionhistory.h"

#include "apiclient.h"

VersionHistory::VersionHistory(DocumentApi documents, QObject *parent)
    : QObject(parent), documents(documents)
{}

void VersionHistory::setOffered(bool offered)
{
    if (offered == isOn)
        return;
    isOn = offered;
    // forget() leaves the id alone, so a document followed while the feature was off is asked
    // about once it is on.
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
    asking = documents.versions(id, this, [this](const ApiResult &result) {
        // A failed answer leaves nothing possible, as forget() left it.
        if (result.ok) {
            const DocumentApi::Versions versions = DocumentApi::versionsIn(result.body);
            known = versions.states;
            undoAllowed = versions.canUndo;
            redoAllowed = versions.canRedo;
        }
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
    // The request is ended before the states are cleared, so nothing that runs during the abort
    // leaves states behind.
    if (asking)
        asking->abort();
    known.clear();
    undoAllowed = false;
    redoAllowed = false;
}

// The pointer leads into known and holds only until that list changes; it is null when no state is
// marked current.
const VersionHistory::State *VersionHistory::currentState() const
{
    for (const State &state : known) {
        if (state.current)
            return &state;
    }
    return nullptr;
}

// Finds the lowest version above the current one, whatever the order of the list: with 5, 2 and 3
// kept and 2 current, 5 is taken first and then gives way to 3.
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

std::optional<VersionHistory::Step> VersionHistory::undoStep() const
{
    if (!canUndo())
        return std::nullopt;
    //: %1 is the operation taken back, as the service names it, such as "rotate".
    return Step{id, DocumentApi::undoing(), tr("  Undid %1").arg(currentState()->operation),
                tr("  Undo failed")};
}

// Redo names the operation of the next state, while undo names that of the current one.
std::optional<VersionHistory::Step> VersionHistory::redoStep() const
{
    if (!canRedo())
        return std::nullopt;
    //: %1 is the operation made again, as the service names it, such as "rotate".
    return Step{id, DocumentApi::redoing(), tr("  Redid %1").arg(nextState()->operation),
                tr("  Redo failed")};
}

// The version is not looked up in known, which may belong to another document.
std::optional<VersionHistory::Step> VersionHistory::restoreStep(const QString &documentId,
                                                                int version) const
{
    if (!isOn)
        return std::nullopt;
    return Step{documentId, DocumentApi::restoring(version), tr("  Restored"),
                tr("  Restore failed")};
}
