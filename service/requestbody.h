#pragma once

#include <httplib.h>

#include <QIODevice>

#include <QHash>

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

// What a route takes as its body.
enum class BodyKind {
    Json,  // a JSON document, or nothing
    Files, // a multipart form, or nothing
};

// Reads the body of a request whose route and sender are known, within `limit` bytes as they come
// over the connection (chunk sizes and form boundaries count) and at a pace that keeps a slow
// sender from holding a worker. A multipart form goes to request.files, any other body to
// request.body; only a route that takes files takes a form, of a few parts. A request with neither
// a length nor chunks has no body. False, with the refusal in `response`, when the body is
// refused; nothing more of it is read then, and the connection ends after the reply.
// With `fileSpool`, the content of a form part named "file" is written there as it arrives
// instead, and its entry in request.files holds no content.
bool readBody(httplib::Request &request, httplib::Response &response,
              const httplib::ContentReader &reader, std::size_t limit, BodyKind kind,
              QIODevice *fileSpool = nullptr);
// For a refused request: nothing of its body is read, and the connection ends after the reply
// (the front lets a client still sending read the reply first).
void leaveBodyUnread(const httplib::Request &request, httplib::Response &response);

// How many request bodies one account may be sending at once. A body is read on a worker, so
// without a bound one account's slow bodies could hold every worker.
class BodyReaders {
public:
    static constexpr int kPerAccount = 8;

    class Slot {
    public:
        Slot(BodyReaders &readers, qint64 account) : readers(&readers), account(account) {}
        Slot(Slot &&other) noexcept
            : readers(std::exchange(other.readers, nullptr)), account(other.account)
        {}
        Slot(const Slot &) = delete;
        Slot &operator=(const Slot &) = delete;
        Slot &operator=(Slot &&) = delete;
        ~Slot();

    private:
        BodyReaders *readers;
        qint64 account;
    };

    // Nothing when the account is sending as many bodies as it may.
    std::optional<Slot> take(qint64 account);

private:
    std::mutex mutex;
    QHash<qint64, int> reading;
};
