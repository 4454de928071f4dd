/*
 * Runs HAProxy as a child process in front of two service instances. start() picks a port, hands
 * the three addresses to the configuration through environment variables and polls /healthz
 * through the proxy until it gets a 200. client() connects to that same port, so it is of use only
 * once start() has succeeded.
 */
#include "loadbalancer.h"

#include <QDeadlineTimer>
#include <QStandardPaths>

#include <csignal>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kStartTimeoutMs = 20000;

// A loopback port that nothing listens on now.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 here, which makes bind() pick a free one; getsockname() then reads back
    // which. The result is 0 when either call fails.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

QString instance(int port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

} // namespace

LoadBalancer::LoadBalancer()
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    // Runs in the child before HAProxy is executed: the kernel then kills it even when the test
    // dies without running the destructor.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

LoadBalancer::~LoadBalancer()
{
    process.kill();
    process.waitForFinished(kStartTimeoutMs);
}

QString LoadBalancer::program()
{
    // Given folders, findExecutable() searches those and not PATH, which for ordinary users often
    // lacks /usr/sbin.
    return QStandardPaths::findExecutable(
        QStringLiteral("haproxy"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
}

bool LoadBalancer::start(int firstInstancePort, int secondInstancePort)
{
    if (program().isEmpty()) {
        error = QStringLiteral("HAProxy is not installed");
        return false;
    }
    listeningPort = freePort();
    // Starts from the inherited variables because setProcessEnvironment() replaces the whole
    // environment.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CORVANE_LISTEN"), instance(listeningPort));
    environment.insert(QStringLiteral("CORVANE_INSTANCE_1"), instance(firstInstancePort));
    environment.insert(QStringLiteral("CORVANE_INSTANCE_2"), instance(secondInstancePort));
    process.setProcessEnvironment(environment);
    // -db: in the foreground, as a child of the test.
    process.start(program(), {"-db", "-f", QStringLiteral(CORVANE_DEPLOY_DIR "/haproxy.cfg")});
    if (!process.waitForStarted(kStartTimeoutMs)) {
        error = process.errorString();
        return false;
    }
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (true) {
        httplib::Client probe("127.0.0.1", listeningPort);
        // A refused connection gives an empty result, hence the test of `reply` before its status.
        // HAProxy's own 503, sent while no instance is up, also means asking again.
        const httplib::Result reply = probe.Get("/healthz");
        if (reply && reply->status == 200)
            return true;
        // Returns at once when HAProxy gives up, else after a short while to ask again.
        if (process.waitForFinished(50) || deadline.hasExpired()) {
            error = QStringLiteral("HAProxy did not pass requests on");
            return false;
        }
    }
}

std::unique_ptr<httplib::Client> LoadBalancer::client() const
{
    auto client = std::make_unique<httplib::Client>("127.0.0.1", listeningPort);
    client->set_read_timeout(60);
    client->set_write_timeout(60);
    return client;
}
