#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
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

// Boost.Beast over Asio in front of cpp-httplib's routing. One thread waits on every connection
// at once, and Beast's parser reads each request head within FrontLimits while it arrives; a
// slow or idle client costs its buffered bytes and no thread. Only a whole head within the limits
// goes to a worker, where the library's routes read the body, if they want it, and reply. Between
// requests a kept-alive connection goes back to that thread. Whatever a request throws becomes a
// 5xx for that request alone. A connection ends after a reply that refuses a body
// (closeAfterReply()) or leaves some of it unread, so that body bytes never become requests.
// Multi-range requests are answered whole.
class HttpServer : public httplib::Server {
public:
    explicit HttpServer(int workers, FrontLimits limits = {});
    ~HttpServer() override;

    // Binds to host:port, where port 0 picks a free port; returns the port, or -1 on failure.
    int bindTo(const std::string &host, int port);
    // Serves until shutDown(); returns once the requests in progress are answered.
    void serve();
    // Makes serve() return; may be called from any thread, also before serve() has begun.
    void shutDown();

    // For a handler: the connection ends once this reply is sent, whatever is left unread.
    static void closeAfterReply(httplib::Response &response);
    // For a handler: the bytes of this request's body read from the connection so far, as sent
    // (chunk sizes and form boundaries included).
    static std::size_t bodyBytesRead();

private:
    class Session;
    class Connection;
    struct Front;

    // The connection whose request this thread is serving.
    static thread_local Connection *current;

    void accept();
    // On a worker: one request whose head has arrived; false when the connection must end.
    bool serveOne(Connection &connection, bool last);
    bool admit(const std::string &address);
    void release(const std::string &address);

    const FrontLimits limits;
    std::mutex admission;
    int connections = 0;
    std::map<std::string, int> connectionsByAddress;
    std::atomic<bool> stopping{false};
    // A request to this path throws outside every handler: lets a test check that nothing thrown
    // ends the process. Set only through CORVANE_SERVICE_TEST_FAULT_PATH.
    const std::string faultPath;
    // Last, so that connections still open end while the counts above exist.
    std::unique_ptr<Front> front;
};
