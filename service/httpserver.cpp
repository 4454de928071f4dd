#include "httpserver.h"

#include <QString>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The library listens with a backlog of 5, which makes a burst of connections wait seconds.
constexpr int kListenBacklog = 1024;
constexpr time_t kKeepAliveSeconds = 2;
constexpr size_t kRequestsPerConnection = 1000;
constexpr size_t kMaxRequestLine = 8 * 1024;
constexpr size_t kReadBuffer = 64 * 1024;
// After a refused body the connection is closed gently: the reply goes out, then what the client
// still sends is read and dropped for a moment, so that the closing does not reset the connection
// and take the unread reply with it.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = 4 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd waiting{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&waiting, 1, timeoutMs);
        if (ready >= 0 || errno != EINTR)
            return ready > 0;
    }
}

std::string addressOf(int fd, bool local)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto *raw = reinterpret_cast<sockaddr *>(&address);
    if ((local ? ::getsockname(fd, raw, &length) : ::getpeername(fd, raw, &length)) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(raw)->sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(raw)->sin6_addr, text, sizeof text);
    return text;
}

int portOf(int fd, bool local)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto *raw = reinterpret_cast<sockaddr *>(&address);
    if ((local ? ::getsockname(fd, raw, &length) : ::getpeername(fd, raw, &length)) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(raw)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(raw)->sin6_port);
    return 0;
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

} // namespace

// One connection as the library reads and writes it: a buffered socket that keeps count of the
// request head as it goes by and refuses to read past the head's limits.
class HttpServer::Connection : public httplib::Stream {
public:
    enum class HeadFault { None, LineTooLong, TooLarge, TooManyLines, TooSlow };

    Connection(socket_t fd, const FrontLimits &limits, std::chrono::seconds readTimeout,
               std::chrono::seconds writeTimeout)
        : fd(fd), limits(limits), readTimeout(readTimeout), writeTimeout(writeTimeout),
          buffer(kReadBuffer)
    {}

    // Waits for the next request on a kept-alive connection; false when none comes in time.
    bool awaitRequest(std::chrono::seconds idle)
    {
        return begin < end || waitFor(fd, POLLIN, int(idle.count() * 1000));
    }

    void beginRequest()
    {
        inHead = true;
        headBytes = 0;
        headLines = 0;
        recent = 0;
        headFault = HeadFault::None;
        headDeadline = Clock::now() + limits.headTime;
        bodyBytes = 0;
        writtenBytes = 0;
        closing = false;
    }

    HeadFault fault() const { return headFault; }
    size_t written() const { return writtenBytes; }
    size_t bodyRead() const { return bodyBytes; }
    bool closeRequested() const { return closing; }
    void requestClose() { closing = true; }

    bool is_readable() const override
    {
        return begin < end || waitFor(fd, POLLIN, int(readTimeout.count() * 1000));
    }
    bool is_writable() const override
    {
        return waitFor(fd, POLLOUT, int(writeTimeout.count() * 1000));
    }

    ssize_t read(char *data, size_t size) override
    {
        if (headFault != HeadFault::None)
            return -1;
        if (begin == end) {
            const ssize_t got = fill();
            if (got <= 0)
                return got;
        }
        size_t taken = std::min(size, end - begin);
        if (inHead)
            taken = takeHead(taken);
        if (headFault != HeadFault::None)
            return -1;
        std::memcpy(data, buffer.data() + begin, taken);
        begin += taken;
        if (!inHead)
            bodyBytes += taken;
        return ssize_t(taken);
    }

    ssize_t write(const char *data, size_t size) override
    {
        // Once the front has refused a head, only its own reply goes out.
        if (headFault != HeadFault::None)
            return -1;
        return send(data, size);
    }

    ssize_t send(const char *data, size_t size)
    {
        size_t sent = 0;
        while (sent < size) {
            if (!is_writable())
                return -1;
            const ssize_t wrote = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (wrote < 0 && errno == EINTR)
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
        ip = addressOf(fd, false);
        port = portOf(fd, false);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        ip = addressOf(fd, true);
        port = portOf(fd, true);
    }
    socket_t socket() const override { return fd; }

private:
    ssize_t fill()
    {
        begin = end = 0;
        for (;;) {
            int timeoutMs = int(readTimeout.count() * 1000);
            if (inHead)
                timeoutMs = std::min(timeoutMs, millisecondsUntil(headDeadline));
            if (!waitFor(fd, POLLIN, timeoutMs)) {
                if (inHead && Clock::now() >= headDeadline)
                    headFault = HeadFault::TooSlow;
                return -1;
            }
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got > 0)
                end = size_t(got);
            return got;
        }
    }

    // Counts the head's bytes and lines among the next `available` bytes; gives how many of them
    // belong to the head, so that a read never hands out head and body together.
    size_t takeHead(size_t available)
    {
        for (size_t i = 0; i < available; ++i) {
            const char byte = buffer[begin + i];
            ++headBytes;
            recent = (recent << 8) | static_cast<unsigned char>(byte);
            if (byte == '\n')
                ++headLines;
            if (headLines == 0 && headBytes > kMaxRequestLine) {
                headFault = HeadFault::LineTooLong;
                return 0;
            }
            if (headBytes > limits.maxHeadBytes) {
                headFault = HeadFault::TooLarge;
                return 0;
            }
            if (headLines > limits.maxHeaderLines + 1) {
                headFault = HeadFault::TooManyLines;
                return 0;
            }
            if ((recent & 0xffffffff) == 0x0d0a0d0a) {
                inHead = false;
                return i + 1;
            }
        }
        return available;
    }

    const socket_t fd;
    const FrontLimits &limits;
    const std::chrono::seconds readTimeout;
    const std::chrono::seconds writeTimeout;
    std::vector<char> buffer;
    size_t begin = 0;
    size_t end = 0;

    bool inHead = false;
    size_t headBytes = 0;
    size_t headLines = 0;
    quint32 recent = 0;
    HeadFault headFault = HeadFault::None;
    Clock::time_point headDeadline;
    size_t bodyBytes = 0;
    size_t writtenBytes = 0;
    bool closing = false;
};

thread_local HttpServer::Connection *HttpServer::current = nullptr;

HttpServer::HttpServer(int workers, FrontLimits limits)
    : limits(limits),
      faultPath(qEnvironmentVariable("CORVANE_SERVICE_TEST_FAULT_PATH").toStdString())
{
    new_task_queue = [workers] { return new httplib::ThreadPool(size_t(workers)); };
    set_keep_alive_timeout(kKeepAliveSeconds);
    set_keep_alive_max_count(kRequestsPerConnection);
    // Headers and body go out in separate writes; with Nagle's algorithm the body then waits for
    // the client's delayed acknowledgement, some 40 ms per reply.
    set_tcp_nodelay(true);
}

int HttpServer::bindTo(const std::string &host, int port)
{
    int bound = port;
    if (port == 0)
        bound = bind_to_any_port(host);
    else if (!bind_to_port(host, port))
        bound = -1;
    if (bound < 0)
        return -1;
    ::listen(svr_sock_, kListenBacklog);
    return bound;
}

void HttpServer::shutDown()
{
    ::shutdown(svr_sock_, SHUT_RDWR);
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

bool HttpServer::process_and_close_socket(socket_t sock)
{
    // Nothing thrown here may reach the worker thread, which would end the process.
    try {
        const std::string address = addressOf(sock, false);
        if (admit(address)) {
            serveConnection(sock);
            release(address);
        } else {
            const std::string busy = frontReply(503, "Service Unavailable",
                                                "Too many connections are open; try again.", true);
            ::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            qInfo("- - 503 (connection refused: too many open)");
        }
    } catch (...) {
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

void HttpServer::serveConnection(socket_t sock)
{
    Connection connection(sock, limits, std::chrono::seconds(read_timeout_sec_),
                          std::chrono::seconds(write_timeout_sec_));
    current = &connection;
    // What a request says of its body, for knowing afterwards whether all of it was read.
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
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
        if (!connection.awaitRequest(std::chrono::seconds(keep_alive_timeout_sec_)))
            break;
        connection.beginRequest();
        declaredBody = 0;
        bool clientCloses = false;
        bool carryOn = false;
        try {
            carryOn = process_request(connection, left == 1, clientCloses, setUp);
        } catch (const std::bad_alloc &) {
            qWarning("request failed: out of memory");
            if (connection.written() == 0) {
                const std::string reply =
                    frontReply(503, "Service Unavailable",
                               "The service ran out of memory for this request.", true);
                connection.send(reply.data(), reply.size());
            }
            qInfo("- - 503 (out of memory)");
        } catch (...) {
            qWarning("request failed outside its route");
            if (connection.written() == 0) {
                const std::string reply =
                    frontReply(500, "Internal Server Error",
                               "The service could not complete the request.", false);
                connection.send(reply.data(), reply.size());
            }
        }
        if (connection.fault() != Connection::HeadFault::None) {
            static const struct {
                int status;
                const char *reason;
                const char *detail;
            } kRefusals[] = {
                {0, "", ""},
                {414, "URI Too Long", "The request line is longer than 8 KB."},
                {431, "Request Header Fields Too Large",
                 "The request headers are larger than this service accepts."},
                {431, "Request Header Fields Too Large",
                 "The request has more header lines than this service accepts."},
                {408, "Request Timeout", "The request headers arrived too slowly."},
            };
            const auto &refusal = kRefusals[int(connection.fault())];
            const std::string reply =
                frontReply(refusal.status, refusal.reason, refusal.detail, false);
            connection.send(reply.data(), reply.size());
            qInfo("- - %d (request head refused)", refusal.status);
            break;
        }
        // Body bytes left unread would be taken for the next request.
        if (connection.bodyRead() < declaredBody)
            connection.requestClose();
        if (!carryOn || clientCloses || connection.closeRequested())
            break;
    }
    current = nullptr;
    if (connection.closeRequested()) {
        ::shutdown(sock, SHUT_WR);
        const Clock::time_point until = Clock::now() + kLingerTime;
        char drained[16 * 1024];
        for (size_t total = 0;
             total < kLingerBytes && waitFor(sock, POLLIN, millisecondsUntil(until));) {
            const ssize_t got = ::recv(sock, drained, sizeof drained, 0);
            if (got <= 0)
                break;
            total += size_t(got);
        }
    }
}
