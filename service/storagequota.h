#pragma once

#include <QtGlobal>

#include <array>
#include <mutex>
#include <optional>

class DocumentStore;

// The most bytes an account may keep: every state of every document, kept history included.
// Within one instance, an account's stores take turns from the check until the file is stored,
// so that uploads sent at once cannot all fit in the same free room.
class StorageQuota {
public:
    // No limit when `bytes` is 0.
    StorageQuota(DocumentStore &documents, qint64 bytes);

    bool isOn() const { return limit > 0; }
    qint64 bytes() const { return limit; }
    qint64 used(qint64 ownerId);

    // Held while a new file of the account is stored.
    class Room {
    public:
        Room() = default;
        explicit Room(std::mutex &turn) : lock(turn) {}

    private:
        std::unique_lock<std::mutex> lock;
    };
    // Room for `bytes` more; throws RequestRefused (507) when the account has not got it.
    Room reserve(qint64 ownerId, qint64 bytes);

private:
    DocumentStore &documents;
    const qint64 limit;
    // Accounts share turns by their id: a bounded set.
    std::array<std::mutex, 64> turns;
};
