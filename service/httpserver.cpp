#include "httpserver.h"

#include <QString>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The library listens with a backlog of 5, which makes a burst of connections wait seconds.
constexpr int kListenBacklog = 1024;
constexpr time_t kKeepAliveSeconds = 2;
constexpr size_t kRequestsPerConnection = 1000;
constexpr size_t kMaxRequestLine = 8 * 1024;
constexpr size_t kReadBuffer = 64 * 1024;
// After a refusal the connection is closed gently: the reply goes out, then what the client still
// sends is read and dropped, by the head reader, for a few seconds at most, so that closing does
// not reset the connection under the reply while a client that reads only once it has sent
// everything is still sending.
constexpr std::chrono::seconds kLingerTime{5};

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

    // `arrived` is what the head reader has read already: at least one whole request head.
    Connection(socket_t fd, const FrontLimits &limits, std::chrono::seconds readTimeout,
               std::chrono::seconds writeTimeout, const std::string &arrived)
        : fd(fd), limits(limits), readTimeout(readTimeout), writeTimeout(writeTimeout),
          buffer(std::max(kReadBuffer, arrived.size())), end(arrived.size())
    {
        std::memcpy(buffer.data(), arrived.data(), arrived.size());
    }

    // What has arrived and is not read yet: the start of the next request.
    std::string unread() const { return std::string(buffer.data() + begin, end - begin); }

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

namespace {

// Runs each task at once on the thread that hands it over: the library's accept loop, whose
// connections the head reader takes over at once.
class Inline : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

void setBlocking(int fd, bool blocking)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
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

} // namespace

// Fixed threads that serve requests whose heads have arrived.
class HttpServer::Workers {
public:
    explicit Workers(int count)
    {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this] { work(); });
    }
    ~Workers() { stop(); }

    void post(std::function<void()> task)
    {
        {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
        }
        ready.notify_one();
    }

    // Runs what is posted already, then ends the threads.
    void stop()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        ready.notify_all();
        for (std::thread &thread : threads)
            thread.join();
        threads.clear();
    }

private:
    void work()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [this] { return stopping || !tasks.empty(); });
                if (tasks.empty())
                    return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::vector<std::thread> threads;
};

// One thread that waits on every connection between requests, reads each request head as it
// trickles in, and hands a connection to the workers once a head is whole. It answers a head over
// its limits or too slow itself, and closes a connection idle past the keep-alive time.
class HttpServer::HeadReader {
public:
    explicit HeadReader(HttpServer &server)
        : server(server), poller(::epoll_create1(EPOLL_CLOEXEC)),
          wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wake;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, wake, &event);
        thread = std::thread([this] { run(); });
    }

    ~HeadReader()
    {
        stop();
        ::close(wake);
        ::close(poller);
    }

    // Ends the connections it waits on; from now on it ends those handed to it.
    void stop()
    {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
            stopping = true;
        }
        notify();
        thread.join();
        for (auto &[fd, entry] : entries)
            server.endConnection(fd, entry.waiting.address);
        entries.clear();
        std::vector<Waiting> left;
        {
            std::lock_guard lock(mutex);
            left.swap(incoming);
        }
        for (Waiting &waiting : left)
            server.endConnection(waiting.fd, waiting.address);
    }

    enum class Handover {
        New,       // just accepted
        Returning, // between requests
        Closing,   // answered, and to be closed once the client has had time to read the answer
    };
    // Takes over a connection.
    void add(Waiting waiting, Handover handover)
    {
        {
            std::lock_guard lock(mutex);
            if (!stopping) {
                incoming.push_back(std::move(waiting));
                incomingHandovers.push_back(handover);
                waiting.fd = -1;
            }
        }
        if (waiting.fd >= 0)
            server.endConnection(waiting.fd, waiting.address);
        else
            notify();
    }

private:
    struct Entry {
        Waiting waiting;
        Clock::time_point deadline;
        // Answered and closing: what still arrives is read and dropped until the deadline.
        bool closing = false;
    };

    void notify()
    {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
    }

    void run()
    {
        epoll_event events[64];
        for (;;) {
            const int ready = ::epoll_wait(poller, events, 64, 100);
            std::vector<Waiting> arrived;
            std::vector<Handover> handovers;
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    return;
                arrived.swap(incoming);
                handovers.swap(incomingHandovers);
            }
            for (size_t i = 0; i < arrived.size(); ++i)
                take(std::move(arrived[i]), handovers[i]);
            for (int i = 0; i < ready; ++i) {
                if (events[i].data.fd == wake) {
                    quint64 count;
                    [[maybe_unused]] const ssize_t got = ::read(wake, &count, sizeof count);
                    continue;
                }
                const auto found = entries.find(events[i].data.fd);
                if (found != entries.end())
                    readFrom(found);
            }
            expire();
        }
    }

    void take(Waiting waiting, Handover handover)
    {
        const int fd = waiting.fd;
        const bool idle = waiting.bytes.empty();
        const Clock::time_point now = Clock::now();
        Entry entry{std::move(waiting), handover == Handover::Returning && idle
                                            ? now + std::chrono::seconds(kKeepAliveSeconds)
                                            : now + server.limits.headTime};
        const auto placed = entries.emplace(fd, std::move(entry)).first;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
        if (handover == Handover::Closing)
            linger(placed);
        else if (!idle)
            check(placed);
    }

    void readFrom(std::map<int, Entry>::iterator found)
    {
        Entry &entry = found->second;
        char chunk[16 * 1024];
        for (;;) {
            const ssize_t got = ::recv(found->first, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (got <= 0) {
                // A client may send its request and then close its side: the request is still
                // answered.
                if (got == 0 && !entry.closing &&
                    entry.waiting.bytes.find("\r\n\r\n") != std::string::npos)
                    check(found);
                else
                    end(found);
                return;
            }
            if (entry.closing)
                continue;
            if (entry.waiting.bytes.empty())
                entry.deadline = Clock::now() + server.limits.headTime;
            entry.waiting.bytes.append(chunk, size_t(got));
            // Past the limit, the head is refused whatever follows.
            if (entry.waiting.bytes.size() > server.limits.maxHeadBytes)
                break;
        }
        if (!entry.closing)
            check(found);
    }

    // Hands a whole head to the workers, or refuses one over the limits.
    void check(std::map<int, Entry>::iterator found)
    {
        const std::string &bytes = found->second.waiting.bytes;
        const FrontLimits &limits = server.limits;
        const size_t headEnd = bytes.find("\r\n\r\n");
        const size_t scanned = headEnd == std::string::npos ? bytes.size() : headEnd + 4;
        const size_t lineEnd = bytes.find('\n');
        if ((lineEnd == std::string::npos ? bytes.size() : lineEnd) > kMaxRequestLine)
            return refuse(found, kLineTooLong);
        if (scanned > limits.maxHeadBytes)
            return refuse(found, kHeadTooLarge);
        if (size_t(std::count(bytes.begin(), bytes.begin() + qsizetype(scanned), '\n')) >
            limits.maxHeaderLines + 1)
            return refuse(found, kTooManyLines);
        if (headEnd == std::string::npos)
            return;
        Waiting waiting = std::move(found->second.waiting);
        ::epoll_ctl(poller, EPOLL_CTL_DEL, found->first, nullptr);
        entries.erase(found);
        server.workers->post([this, waiting = std::move(waiting)]() mutable {
            server.serveRequest(std::move(waiting));
        });
    }

    void refuse(std::map<int, Entry>::iterator found, const HeadRefusal &refusal)
    {
        const std::string reply = frontReply(refusal.status, refusal.reason, refusal.detail, false);
        ::send(found->first, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        qInfo("- - %d (request head refused)", refusal.status);
        linger(found);
    }

    // The reply goes out whole before the end of the connection; what the client still sends
    // meanwhile is dropped, so that closing does not reset the connection under the reply.
    void linger(std::map<int, Entry>::iterator found)
    {
        ::shutdown(found->first, SHUT_WR);
        Entry &entry = found->second;
        entry.closing = true;
        entry.waiting.bytes = std::string();
        entry.deadline = Clock::now() + kLingerTime;
    }

    void expire()
    {
        const Clock::time_point now = Clock::now();
        for (auto entry = entries.begin(); entry != entries.end();) {
            auto next = std::next(entry);
            if (entry->second.deadline <= now) {
                if (entry->second.closing || entry->second.waiting.bytes.empty())
                    end(entry);
                else
                    refuse(entry, kHeadTooSlow);
            }
            entry = next;
        }
    }

    void end(std::map<int, Entry>::iterator found)
    {
        const int fd = found->first;
        const std::string address = found->second.waiting.address;
        ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        entries.erase(found);
        server.endConnection(fd, address);
    }

    HttpServer &server;
    const int poller;
    const int wake;
    std::mutex mutex;
    std::vector<Waiting> incoming;
    std::vector<Handover> incomingHandovers;
    bool stopping = false;
    std::map<int, Entry> entries;
    std::thread thread;
};

HttpServer::HttpServer(int workers, FrontLimits limits)
    : limits(limits), workerCount(workers),
      faultPath(qEnvironmentVariable("CORVANE_SERVICE_TEST_FAULT_PATH").toStdString())
{
    new_task_queue = [] { return new Inline; };
    set_keep_alive_timeout(kKeepAliveSeconds);
    set_keep_alive_max_count(kRequestsPerConnection);
    // Headers and body go out in separate writes; with Nagle's algorithm the body then waits for
    // the client's delayed acknowledgement, some 40 ms per reply.
    set_tcp_nodelay(true);
}

HttpServer::~HttpServer() = default;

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

void HttpServer::serve()
{
    workers = std::make_unique<Workers>(workerCount);
    reader = std::make_unique<HeadReader>(*this);
    listen_after_bind();
    stopping = true;
    // Connections between requests end; requests in progress are answered, and then their
    // connections end too.
    reader->stop();
    workers->stop();
    reader.reset();
    workers.reset();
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

void HttpServer::endConnection(int fd, const std::string &address)
{
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    release(address);
}

bool HttpServer::process_and_close_socket(socket_t sock)
{
    // On the accept loop: nothing thrown may reach it, and nothing here waits on the client.
    std::string address;
    bool admitted = false;
    try {
        address = addressOf(sock, false);
        admitted = admit(address);
        if (admitted) {
            setBlocking(sock, false);
            reader->add({sock, address, {}, 0}, HeadReader::Handover::New);
            return true;
        }
        const std::string busy = frontReply(503, "Service Unavailable",
                                            "Too many connections are open; try again.", true);
        ::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        qInfo("- - 503 (connection refused: too many open)");
    } catch (...) {
    }
    // Only a connection that the head reader did not take gets here.
    if (admitted)
        release(address);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

void HttpServer::serveRequest(Waiting waiting)
{
    bool keep = false;
    bool linger = false;
    try {
        setBlocking(waiting.fd, true);
        Connection connection(waiting.fd, limits, std::chrono::seconds(read_timeout_sec_),
                              std::chrono::seconds(write_timeout_sec_), waiting.bytes);
        current = &connection;
        keep = serveOne(connection, waiting.served + 1 >= kRequestsPerConnection);
        current = nullptr;
        linger = connection.closeRequested();
        if (keep)
            waiting.bytes = connection.unread();
    } catch (...) {
        current = nullptr;
        keep = false;
    }
    if (keep && !stopping) {
        ++waiting.served;
        setBlocking(waiting.fd, false);
        reader->add(std::move(waiting), HeadReader::Handover::Returning);
    } else if (linger) {
        setBlocking(waiting.fd, false);
        reader->add(std::move(waiting), HeadReader::Handover::Closing);
    } else {
        endConnection(waiting.fd, waiting.address);
    }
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
    connection.beginRequest();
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
            connection.send(reply.data(), reply.size());
        }
        qInfo("- - 503 (out of memory)");
        return false;
    } catch (...) {
        qWarning("request failed outside its route");
        if (connection.written() == 0) {
            const std::string reply = frontReply(
                500, "Internal Server Error", "The service could not complete the request.", false);
            connection.send(reply.data(), reply.size());
        }
        return false;
    }
    // Body bytes left unread would be taken for the next request.
    if (connection.bodyRead() < declaredBody)
        connection.requestClose();
    return carryOn && !clientCloses && !connection.closeRequested();
}
