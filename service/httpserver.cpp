#include "httpserver.h"

#include <QString>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A burst of connections waits in the kernel rather than being refused.
constexpr int kListenBacklog = 1024;
constexpr std::chrono::seconds kKeepAlive{2};
constexpr size_t kRequestsPerConnection = 1000;
constexpr size_t kMaxRequestLine = 8 * 1024;
constexpr size_t kReadBuffer = 64 * 1024;
// After a refusal the connection is closed gently: the reply goes out, then what the client still
// sends is read and dropped for a few seconds at most, so that closing does not reset the
// connection under the reply while a client that reads only once it has sent everything is still
// sending.
constexpr std::chrono::seconds kLingerTime{5};
// A failed accept (out of descriptors, say) is tried again after a pause, not at once.
constexpr std::chrono::milliseconds kAcceptRetry{100};

using Clock = std::chrono::steady_clock;

bool waitFor(int fd, short events, std::chrono::seconds timeout)
{
    pollfd waiting{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&waiting, 1, int(timeout.count() * 1000));
        if (ready >= 0 || errno != EINTR)
            return ready > 0;
    }
}

std::string_view view(beast::string_view text)
{
    return {text.data(), text.size()};
}

// A reply of the front's own: the request never reached a route. `detail` is JSON-safe text.
std::string frontReply(int status, const char *reason, const char *detail, bool retryLater)
{
    const std::string body = std::string("{\"detail\":\"") + detail + "\"}";
    std::string reply =
        "HTTP/1.1 " + std::to_string(status) + ' ' + reason +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n";
    if (retryLater)
        reply += "Retry-After: 1\r\n";
    return reply + "\r\n" + body;
}

struct HeadRefusal {
    int status;
    const char *reason;
    const char *detail;
};

const HeadRefusal kLineTooLong{414, "URI Too Long", "The request line is longer than 8 KB."};
const HeadRefusal kHeadTooLarge{431, "Request Header Fields Too Large",
                                "The request headers are larger than this service accepts."};
const HeadRefusal kTooManyLines{431, "Request Header Fields Too Large",
                                "The request has more header lines than this service accepts."};
const HeadRefusal kHeadTooSlow{408, "Request Timeout", "The request headers arrived too slowly."};
const HeadRefusal kMalformed{400, "Bad Request", "The request head is malformed."};

bool isParseError(const beast::error_code &error)
{
    return error.category() == http::make_error_code(http::error::bad_method).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message;
}

} // namespace

struct HttpServer::Front {
    explicit Front(int workerCount) : workers(size_t(workerCount)) {}

    // Runs on the thread that calls serve(): every connection between requests.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptRetry{io};
    // Serve requests whose heads have arrived.
    asio::thread_pool workers;
};

// One request's connection as the library reads and writes it on a worker: first the head that
// Beast has parsed and any bytes that came after it, then the socket.
class HttpServer::Connection : public httplib::Stream {
public:
    Connection(int fd, const std::string &arrived, size_t headSize,
               std::chrono::seconds readTimeout, std::chrono::seconds writeTimeout,
               const tcp::endpoint &remote, const tcp::endpoint &local)
        : fd(fd), headSize(headSize), readTimeout(readTimeout), writeTimeout(writeTimeout),
          remote(remote), local(local), buffer(std::max(kReadBuffer, arrived.size())),
          end(arrived.size())
    {
        std::memcpy(buffer.data(), arrived.data(), arrived.size());
    }

    // What has arrived and is not read yet: the start of the next request.
    std::string unread() const { return std::string(buffer.data() + begin, end - begin); }

    size_t written() const { return writtenBytes; }
    size_t bodyRead() const { return consumed > headSize ? consumed - headSize : 0; }
    bool closeRequested() const { return closing; }
    void requestClose() { closing = true; }

    bool is_readable() const override { return begin < end || waitFor(fd, POLLIN, readTimeout); }
    bool is_writable() const override { return waitFor(fd, POLLOUT, writeTimeout); }

    ssize_t read(char *data, size_t size) override
    {
        if (begin == end) {
            const ssize_t got = fill();
            if (got <= 0)
                return got;
        }
        const size_t taken = std::min(size, end - begin);
        std::memcpy(data, buffer.data() + begin, taken);
        begin += taken;
        consumed += taken;
        return ssize_t(taken);
    }

    // Asio may have left the socket non-blocking: a full send buffer is waited out here.
    ssize_t write(const char *data, size_t size) override
    {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t wrote = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && is_writable())
                continue;
            if (wrote <= 0)
                return -1;
            sent += size_t(wrote);
        }
        writtenBytes += sent;
        return ssize_t(sent);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        ip = remote.address().to_string();
        port = remote.port();
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        ip = local.address().to_string();
        port = local.port();
    }
    socket_t socket() const override { return fd; }

private:
    ssize_t fill()
    {
        begin = end = 0;
        for (;;) {
            if (!waitFor(fd, POLLIN, readTimeout))
                return -1;
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (got > 0)
                end = size_t(got);
            return got;
        }
    }

    const int fd;
    const size_t headSize;
    const std::chrono::seconds readTimeout;
    const std::chrono::seconds writeTimeout;
    const tcp::endpoint remote;
    const tcp::endpoint local;
    std::vector<char> buffer;
    size_t begin = 0;
    size_t end = 0;
    size_t consumed = 0;
    size_t writtenBytes = 0;
    bool closing = false;
};

thread_local HttpServer::Connection *HttpServer::current = nullptr;

// A connection from accept to close. Between requests it lives on the front's thread, waiting
// for and reading a head under a deadline; while a request is served it belongs to a worker.
class HttpServer::Session : public std::enable_shared_from_this<Session> {
public:
    Session(HttpServer &server, tcp::socket socket)
        : server(server), socket(std::move(socket)), deadline(this->socket.get_executor())
    {}

    ~Session()
    {
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        if (admitted)
            server.release(remote.address().to_string());
    }

    void start()
    {
        beast::error_code ignored;
        remote = socket.remote_endpoint(ignored);
        local = socket.local_endpoint(ignored);
        admitted = server.admit(remote.address().to_string());
        if (!admitted) {
            qInfo("- - 503 (connection refused: too many open)");
            return answerAndClose(frontReply(503, "Service Unavailable",
                                             "Too many connections are open; try again.", true));
        }
        // Headers and body go out in separate writes; with Nagle's algorithm the body then waits
        // for the client's delayed acknowledgement, some 40 ms per reply.
        socket.set_option(tcp::no_delay(true), ignored);
        awaitRequest(server.limits.headTime);
    }

private:
    // Waits `idle` at most for the first byte of a request, then reads its head.
    void awaitRequest(Clock::duration idle)
    {
        if (buffer.size() > 0)
            return readHead();
        arm(idle);
        socket.async_wait(tcp::socket::wait_read,
                          [self = shared_from_this()](beast::error_code error) {
                              self->deadline.cancel();
                              if (!error)
                                  self->readHead();
                          });
    }

    void readHead()
    {
        parser.emplace();
        parser->header_limit(std::uint32_t(server.limits.maxHeadBytes));
        // The routes read and bound bodies themselves. (Boost 1.74 compares a length with an
        // unset limit as over it: the limit is set to the largest length instead.)
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        arm(server.limits.headTime);
        http::async_read_header(socket, buffer, *parser,
                                [self = shared_from_this()](beast::error_code error, size_t) {
                                    self->headRead(error);
                                });
    }

    void headRead(const beast::error_code &error)
    {
        deadline.cancel();
        if (error == http::error::header_limit)
            return refuse(requestLineTooLong() ? kLineTooLong : kHeadTooLarge);
        if (expired)
            return refuse(kHeadTooSlow);
        if (isParseError(error))
            return refuse(kMalformed);
        if (error)
            return;
        if (requestLineTooLong())
            return refuse(kLineTooLong);
        const auto &head = parser->get();
        if (size_t(std::distance(head.begin(), head.end())) > server.limits.maxHeaderLines)
            return refuse(kTooManyLines);
        asio::post(server.front->workers, [self = shared_from_this()] { self->serve(); });
    }

    // The request line alone, whether Beast has parsed it already or it has not ended yet.
    bool requestLineTooLong() const
    {
        const auto &head = parser->get();
        if (!head.target().empty())
            return head.method_string().size() + head.target().size() + 10 > kMaxRequestLine;
        const std::string_view arrived(static_cast<const char *>(buffer.data().data()),
                                       buffer.size());
        return std::min(arrived.find('\n'), arrived.size()) > kMaxRequestLine;
    }

    // The head as Beast has parsed it, for the library's routing to read.
    std::string headText() const
    {
        const auto &head = parser->get();
        std::string text;
        text.append(view(head.method_string())).append(" ").append(view(head.target()));
        text.append(" HTTP/" + std::to_string(head.version() / 10) + '.' +
                    std::to_string(head.version() % 10) + "\r\n");
        for (const auto &field : head)
            text.append(view(field.name_string()))
                .append(": ")
                .append(view(field.value()))
                .append("\r\n");
        return text + "\r\n";
    }

    // On a worker.
    void serve()
    {
        bool keep = false;
        bool linger = false;
        try {
            const std::string head = headText();
            std::string arrived = head;
            arrived.append(static_cast<const char *>(buffer.data().data()), buffer.size());
            buffer.clear();
            parser.reset();
            Connection connection(socket.native_handle(), arrived, head.size(),
                                  std::chrono::seconds(server.read_timeout_sec_),
                                  std::chrono::seconds(server.write_timeout_sec_), remote, local);
            current = &connection;
            keep = server.serveOne(connection, ++served >= kRequestsPerConnection);
            current = nullptr;
            linger = connection.closeRequested();
            if (keep) {
                const std::string next = connection.unread();
                buffer.commit(asio::buffer_copy(buffer.prepare(next.size()), asio::buffer(next)));
            }
        } catch (...) {
            current = nullptr;
            keep = false;
        }
        if (server.stopping)
            return;
        if (keep)
            asio::post(socket.get_executor(),
                       [self = shared_from_this()] { self->awaitRequest(kKeepAlive); });
        else if (linger)
            asio::post(socket.get_executor(), [self = shared_from_this()] { self->linger(); });
    }

    void refuse(const HeadRefusal &refusal)
    {
        qInfo("- - %d (request head refused)", refusal.status);
        reply = frontReply(refusal.status, refusal.reason, refusal.detail, false);
        arm(kLingerTime);
        asio::async_write(socket, asio::buffer(reply),
                          [self = shared_from_this()](beast::error_code error, size_t) {
                              if (!error)
                                  self->linger();
                          });
    }

    void answerAndClose(std::string answer)
    {
        reply = std::move(answer);
        arm(kLingerTime);
        asio::async_write(
            socket, asio::buffer(reply),
            [self = shared_from_this()](beast::error_code, size_t) { self->deadline.cancel(); });
    }

    // The reply goes out whole before the end of the connection; what the client still sends
    // meanwhile is dropped, so that closing does not reset the connection under the reply.
    void linger()
    {
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        arm(kLingerTime);
        drain();
    }

    void drain()
    {
        socket.async_read_some(asio::buffer(scratch),
                               [self = shared_from_this()](beast::error_code error, size_t) {
                                   if (error)
                                       self->deadline.cancel();
                                   else
                                       self->drain();
                               });
    }

    // Past the deadline, the operation in progress on the socket ends.
    void arm(Clock::duration time)
    {
        expired = false;
        deadline.expires_after(time);
        deadline.async_wait([self = shared_from_this()](beast::error_code error) {
            if (error || self->deadline.expiry() > Clock::now())
                return;
            self->expired = true;
            beast::error_code ignored;
            self->socket.cancel(ignored);
        });
    }

    HttpServer &server;
    tcp::socket socket;
    asio::steady_timer deadline;
    bool expired = false;
    tcp::endpoint remote;
    tcp::endpoint local;
    bool admitted = false;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    size_t served = 0;
    std::string reply;
    char scratch[4096];
};

HttpServer::HttpServer(int workers, FrontLimits limits)
    : limits(limits),
      faultPath(qEnvironmentVariable("CORVANE_SERVICE_TEST_FAULT_PATH").toStdString()),
      front(std::make_unique<Front>(workers))
{}

HttpServer::~HttpServer() = default;

int HttpServer::bindTo(const std::string &host, int port)
{
    tcp::acceptor &acceptor = front->acceptor;
    try {
        tcp::resolver resolver(front->io);
        const tcp::endpoint endpoint =
            resolver.resolve(host, std::to_string(port), tcp::resolver::passive)->endpoint();
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(kListenBacklog);
        // The library sends a reply's content only while it has a listening socket.
        svr_sock_ = acceptor.native_handle();
        return acceptor.local_endpoint().port();
    } catch (const boost::system::system_error &) {
        beast::error_code ignored;
        acceptor.close(ignored);
        return -1;
    }
}

void HttpServer::serve()
{
    accept();
    for (;;) {
        try {
            front->io.run();
            break;
        } catch (...) {
            // Only the connection whose step threw ends; the others carry on.
            qWarning("a connection failed in the front");
        }
    }
    stopping = true;
    // Requests in progress are answered; the connections between requests end with the front.
    front->workers.join();
}

void HttpServer::shutDown()
{
    front->io.stop();
}

void HttpServer::accept()
{
    front->acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted)
            return;
        if (error) {
            front->acceptRetry.expires_after(kAcceptRetry);
            front->acceptRetry.async_wait([this](beast::error_code) { accept(); });
            return;
        }
        accept();
        std::make_shared<Session>(*this, std::move(socket))->start();
    });
}

void HttpServer::closeAfterReply(httplib::Response &response)
{
    response.set_header("Connection", "close");
    if (current)
        current->requestClose();
}

size_t HttpServer::bodyBytesRead()
{
    return current ? current->bodyRead() : 0;
}

bool HttpServer::admit(const std::string &address)
{
    std::lock_guard lock(admission);
    int &fromAddress = connectionsByAddress[address];
    if (connections >= limits.maxConnections || fromAddress >= limits.maxConnectionsPerAddress) {
        if (fromAddress == 0)
            connectionsByAddress.erase(address);
        return false;
    }
    ++connections;
    ++fromAddress;
    return true;
}

void HttpServer::release(const std::string &address)
{
    std::lock_guard lock(admission);
    --connections;
    if (--connectionsByAddress[address] <= 0)
        connectionsByAddress.erase(address);
}

bool HttpServer::serveOne(Connection &connection, bool last)
{
    // What the request says of its body, for knowing afterwards whether all of it was read.
    size_t declaredBody = 0;
    const auto setUp = [this, &declaredBody](httplib::Request &request) {
        declaredBody = request.has_header("Transfer-Encoding")
                           ? 0
                           : size_t(std::strtoull(
                                 request.get_header_value("Content-Length").c_str(), nullptr, 10));
        // A reply to many ranges costs the service their sum; a single range or none is served.
        if (request.ranges.size() > 1)
            request.ranges.clear();
        if (!faultPath.empty() && request.path == faultPath)
            throw std::bad_alloc();
    };
    bool clientCloses = false;
    bool carryOn = false;
    try {
        carryOn = process_request(connection, last, clientCloses, setUp);
    } catch (const std::bad_alloc &) {
        qWarning("request failed: out of memory");
        if (connection.written() == 0) {
            const std::string reply =
                frontReply(503, "Service Unavailable",
                           "The service ran out of memory for this request.", true);
            connection.write(reply.data(), reply.size());
        }
        qInfo("- - 503 (out of memory)");
        return false;
    } catch (...) {
        qWarning("request failed outside its route");
        if (connection.written() == 0) {
            const std::string reply = frontReply(
                500, "Internal Server Error", "The service could not complete the request.", false);
            connection.write(reply.data(), reply.size());
        }
        return false;
    }
    // Body bytes left unread would be taken for the next request.
    if (connection.bodyRead() < declaredBody)
        connection.requestClose();
    return carryOn && !clientCloses && !connection.closeRequested();
}
