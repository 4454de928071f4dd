#pragma once

#include <httplib.h>

#include <QProcess>
#include <QString>

#include <memory>

// HAProxy with the configuration that ships in service/deploy, in front of two instances of the
// service, on a free loopback port.
class LoadBalancer {
public:
    LoadBalancer();
    ~LoadBalancer();

    // The HAProxy program, or empty when it is not installed.
    static QString program();

    // Starts HAProxy and waits until it passes requests to the instances.
    bool start(int firstInstancePort, int secondInstancePort);
    int port() const { return listeningPort; }
    std::unique_ptr<httplib::Client> client() const;
    QString lastError() const { return error; }

private:
    QProcess process;
    int listeningPort = 0;
    QString error;
};
