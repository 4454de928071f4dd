#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

// What the front reads of a connection before any route runs.
struct FrontLimits {
    // The request line and every header together; the request line alone gets 414 past 8 KB.
    std::size_t maxHeadBytes = 32 * 1024;
    std::size_t maxHeaderLines = 100;
    // From the first byte of a request to the blank line after its headers.
    std::chrono::seconds headTime{10};
    int maxConnections = 1024;
    int maxConnectionsPerAddress = 256;
};

// cpp-httplib's parser and routing behind a front of this service's own: it owns every
// connection, reads each request head within FrontLimits, answers a head it refuses itself, and
// turns whatever a request throws into a 5xx for that request alone. A connection ends after a
// reply that refuses a body (closeAfterReply()), so that unread body bytes never become requests.
// Multi-range requests are answered whole: only a single range is served.
class HttpServer : public httplib::Server {
public:
    explicit HttpServer(int workers, FrontLimits limits = {});

    // Binds to host:port, where port 0 picks a free port; returns the port, or -1 on failure.
    int bindTo(const std::string &host, int port);
    void serve() { listen_after_bind(); }
    // Makes serve() return once the requests in progress are answered. Unlike stop(), it also
    // works when called before serve() has begun to accept connections.
    void shutDown();

    // For a handler: the connection ends once this reply is sent, whatever is left unread.
    static void closeAfterReply(httplib::Response &response);
    // For a handler: the bytes of this request's body read from the connection so far, as sent
    // (chunk sizes and form boundaries included).
    static std::size_t bodyBytesRead();

private:
    class Connection;
    // The connection whose request this thread is serving.
    static thread_local Connection *current;

    bool process_and_close_socket(socket_t sock) override;
    void serveConnection(socket_t sock);
    bool admit(const std::string &address);
    void release(const std::string &address);

    const FrontLimits limits;
    std::mutex admission;
    int connections = 0;
    std::map<std::string, int> connectionsByAddress;
    // A request to this path throws outside every handler: lets a test check that nothing thrown
    // ends the process. Set only through CORVANE_SERVICE_TEST_FAULT_PATH.
    const std::string faultPath;
};
