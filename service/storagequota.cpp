/*
 * Refuses a store that would take an account past its byte limit. reserve() takes the account's
 * turn before it reads the usage, and the returned Room holds that mutex, so the caller must keep
 * it until bytesUsed() counts the new file.
 */
#include "storagequota.h"

#include "documentstore.h"
#include "requestrefused.h"

#include <QString>

namespace {

QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1024 * 1024), 'f', 1);
}

} // namespace

StorageQuota::StorageQuota(DocumentStore &documents, qint64 bytes)
    : documents(documents), limit(bytes)
{}

qint64 StorageQuota::used(qint64 ownerId)
{
    return documents.bytesUsed(ownerId);
}

StorageQuota::Room StorageQuota::reserve(qint64 ownerId, qint64 bytes)
{
    if (!isOn())
        return {};
    // With 64 mutexes, accounts 3 and 67 share one and merely wait for each other.
    Room room(turns[size_t(ownerId) % turns.size()]);
    const qint64 inUse = used(ownerId);
    // Filling the limit exactly is allowed. The throw gives the turn back as `room` goes out of
    // scope.
    if (inUse + bytes > limit)
        throw RequestRefused(
            507, QStringLiteral("This account's storage is full: %1 MB of its %2 MB are in use, "
                                "versions kept for undo included, and this needs %3 MB more. "
                                "Delete documents to make room.")
                     .arg(megabytes(inUse), megabytes(limit), megabytes(bytes)));
    return room;
}
