/*
 * Reads a request body within a byte limit and sends the error reply itself when the body is
 * refused. What the headers can settle is settled first; then the reader pushes the content
 * through a Budget into the form's fields, the plain body or the file spool. A callback that
 * returns false stops the reading, and the flags it left behind choose the reply. Separately,
 * slots counted under a mutex limit how many bodies one account has being read at a time.
 */
#include "requestbody.h"

#include "apireplies.h"
#include "httpserver.h"

#include <QByteArray>

#include <chrono>

namespace {

// A body may take this long at any pace; after that it must keep arriving at kMinimumPace.
constexpr std::chrono::seconds kSlowStart{10};
constexpr double kMinimumPace = 64 * 1024; // bytes a second
// A file and a few fields beside it.
constexpr int kMaxFormParts = 8;

bool sameText(const std::string &a, const char *b)
{
    return QByteArray::fromStdString(a).trimmed().compare(b, Qt::CaseInsensitive) == 0;
}

std::optional<std::size_t> declaredLength(const httplib::Request &request)
{
    const QByteArray text = QByteArray::fromStdString(request.get_header_value("Content-Length"));
    bool ok = false;
    const qulonglong length = text.toULongLong(&ok);
    // The parser alone would accept spaces around the number, so each character must be a digit. A
    // number too large for 64 bits fails the parse, and a repeated header is refused because it
    // leaves the length open.
    if (!ok || text.isEmpty() || !std::all_of(text.begin(), text.end(), ::isdigit) ||
        request.get_header_value_count("Content-Length") != 1)
        return std::nullopt;
    return std::size_t(length);
}

// Counts what arrives and gives up when there is too much of it or it comes too slowly.
class Budget {
public:
    explicit Budget(std::size_t limit) : limit(limit) {}

    // Counts `size` more bytes of content; what came over the connection counts when it is more.
    bool take(std::size_t size)
    {
        // The larger figure wins, so a form's boundaries and part headers count too: with 1000
        // counted, 500 more arriving and 1800 read from the connection, the total becomes 1800,
        // not 1500.
        received = std::max(received + size, HttpServer::bodyBytesRead());
        if (received > limit) {
            tooLarge = true;
            return false;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        // The pace is an average since the Budget was made, so a quick start makes up for a later
        // pause. After 20 seconds, 20 * 65536 = 1310720 bytes must have arrived.
        if (elapsed > kSlowStart && double(received) < kMinimumPace * elapsed.count()) {
            tooSlow = true;
            return false;
        }
        return true;
    }

    bool tooLarge = false;
    bool tooSlow = false;

private:
    const std::size_t limit;
    std::size_t received = 0;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Tells why a form callback stopped the reading, which the reader's plain false cannot.
struct FormFaults {
    bool tooManyParts = false;
    bool spoolFailed = false;
};

bool readForm(httplib::Request &request, const httplib::ContentReader &reader, Budget &budget,
              QIODevice *fileSpool, FormFaults &faults)
{
    httplib::MultipartFormData *current = nullptr;
    bool spooling = false;
    int parts = 0;
    return reader(
        [&](const httplib::MultipartFormData &part) {
            if (++parts > kMaxFormParts) {
                faults.tooManyParts = true;
                return false;
            }
            // The files are kept in a multimap, so parts may share a name, and the pointer stays
            // valid when later parts are added.
            current = &request.files.emplace(part.name, part)->second;
            // With a spool, the data of the part named "file" goes there and not into memory;
            // without one it is kept in the request like any other field.
            spooling = fileSpool && part.name == "file";
            return budget.take(part.name.size() + part.filename.size() + part.content_type.size());
        },
        [&](const char *data, std::size_t size) {
            if (!budget.take(size))
                return false;
            if (!spooling) {
                current->content.append(data, size);
                return true;
            }
            // A short write counts as a failure, since the spool would otherwise hold a file with
            // a gap.
            if (fileSpool->write(data, qint64(size)) != qint64(size)) {
                faults.spoolFailed = true;
                return false;
            }
            return true;
        });
}

bool readPlain(httplib::Request &request, const httplib::ContentReader &reader, Budget &budget)
{
    return reader([&](const char *data, std::size_t size) {
        if (!budget.take(size))
            return false;
        request.body.append(data, size);
        return true;
    });
}

} // namespace

void leaveBodyUnread(const httplib::Request &request, httplib::Response &response)
{
    // On a connection kept open, the unread bytes of the body would be taken for the start of the
    // next request.
    if (request.has_header("Content-Length") || request.has_header("Transfer-Encoding"))
        HttpServer::closeAfterReply(response);
}

bool readBody(httplib::Request &request, httplib::Response &response,
              const httplib::ContentReader &reader, std::size_t limit, BodyKind kind,
              QIODevice *fileSpool)
{
    const QString tooLarge = QStringLiteral("The request body is larger than this route accepts "
                                            "(%1 bytes at most).")
                                 .arg(limit);
    const auto refuse = [&](int status, const QString &detail) {
        sendError(response, status, detail);
        leaveBodyUnread(request, response);
        return false;
    };
    if (request.has_header("Content-Encoding") &&
        !sameText(request.get_header_value("Content-Encoding"), "identity")) {
        return refuse(415, QStringLiteral("Send the request body without a Content-Encoding."));
    }
    const bool chunked = request.has_header("Transfer-Encoding");
    if (chunked && (!sameText(request.get_header_value("Transfer-Encoding"), "chunked") ||
                    request.has_header("Content-Length"))) {
        // Which of the two says where the body ends is unclear: nothing more is read.
        sendError(response, 400,
                  QStringLiteral("A body is sent either with a Content-Length or chunked, "
                                 "without any other transfer coding."));
        HttpServer::closeAfterReply(response);
        return false;
    }
    if (request.is_multipart_form_data() && kind != BodyKind::Files) {
        sendError(response, 415, QStringLiteral("This address takes a JSON body, not a form."));
        HttpServer::closeAfterReply(response);
        return false;
    }
    // The library passes on no chunks of a DELETE; a route that takes no body refuses them all.
    if (chunked && limit == 0)
        return refuse(413, tooLarge);
    if (!chunked) {
        // Without either header a request has no body, so there is nothing to read and that is a
        // success.
        if (!request.has_header("Content-Length"))
            return true;
        const std::optional<std::size_t> length = declaredLength(request);
        if (!length) {
            sendError(response, 400, QStringLiteral("The Content-Length is not a number."));
            HttpServer::closeAfterReply(response);
            return false;
        }
        // A body declared too large is refused before any of it is read; the Budget below still
        // counts what really arrives.
        if (*length > limit)
            return refuse(413, tooLarge);
        if (*length == 0)
            return true;
    }
    // Made only now, because its clock starts with it.
    Budget budget(limit);
    FormFaults form;
    const bool read = request.is_multipart_form_data()
                          ? readForm(request, reader, budget, fileSpool, form)
                          : readPlain(request, reader, budget);
    // A stopped reader also returns false, so the specific causes are tested first and the general
    // message is left for failures that none of them explains.
    if (budget.tooLarge)
        sendError(response, 413, tooLarge);
    else if (budget.tooSlow)
        sendError(response, 408, QStringLiteral("The request body arrived too slowly."));
    else if (form.tooManyParts)
        sendError(response, 400,
                  QStringLiteral("The form has more than %1 parts.").arg(kMaxFormParts));
    else if (form.spoolFailed)
        sendError(response, 507, QStringLiteral("The service has no room to take this upload."));
    else if (!read)
        sendError(response, 400, QStringLiteral("The request body could not be read."));
    if (!read)
        HttpServer::closeAfterReply(response);
    return read;
}

std::optional<BodyReaders::Slot> BodyReaders::take(qint64 account)
{
    std::lock_guard lock(mutex);
    // An account not seen before starts at 0. Testing and raising the count under one lock keeps
    // two requests from both taking the last place.
    int &count = reading[account];
    if (count >= kPerAccount)
        return std::nullopt;
    ++count;
    return Slot(*this, account);
}

BodyReaders::Slot::~Slot()
{
    // A slot without readers holds no place. Otherwise the place is given back, and an account
    // left with none is dropped so that the table does not grow with every account ever seen. The
    // BodyReaders must outlive its slots.
    if (!readers)
        return;
    std::lock_guard lock(readers->mutex);
    if (--readers->reading[account] <= 0)
        readers->reading.remove(account);
}
