#pragma once

#include <httplib.h>

#include <string>

// cpp-httplib's server with the settings this service needs: a listen backlog large enough for
// a client that opens many connections at once, a fixed pool of I/O workers, and short keep-alive
// so that idle connections do not hold workers.
class HttpServer : public httplib::Server {
public:
    explicit HttpServer(int workers);

    // Binds to host:port, where port 0 picks a free port; returns the port, or -1 on failure.
    int bindTo(const std::string &host, int port);
    void serve() { listen_after_bind(); }
    // Makes serve() return once the requests in progress are answered. Unlike stop(), it also
    // works when called before serve() has begun to accept connections.
    void shutDown();
};
