#include "httpserver.h"

#include <sys/socket.h>

namespace {

// The library listens with a backlog of 5, which makes a burst of connections wait seconds.
constexpr int kListenBacklog = 1024;
constexpr time_t kKeepAliveSeconds = 2;
constexpr size_t kRequestsPerConnection = 1000;

} // namespace

HttpServer::HttpServer(int workers)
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
