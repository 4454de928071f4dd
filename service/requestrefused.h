#pragma once

#include <QString>

#include <stdexcept>

// A request that cannot be carried out as sent: answered with `status` and the sentence `detail`,
// and nothing is changed.
class RequestRefused : public std::runtime_error {
public:
    RequestRefused(int status, const QString &detail)
        : std::runtime_error(detail.toStdString()), status(status), detail(detail)
    {}

    const int status;
    const QString detail;
};
