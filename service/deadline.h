#pragma once

#include <QVariant>

#include <chrono>

// A moment after which long work (drawing a page, reading text, rewriting streams) is given up:
// a small file can describe work that takes minutes.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit)
        : at(std::chrono::steady_clock::now() + limit)
    {}

    bool passed() const { return std::chrono::steady_clock::now() > at; }

    // Poppler's abort check takes a plain function and a QVariant closure.
    QVariant asClosure() const { return QVariant::fromValue(at.time_since_epoch().count()); }
    static bool closurePassed(const QVariant &closure)
    {
        return std::chrono::steady_clock::now().time_since_epoch().count() >
               closure.value<std::chrono::steady_clock::rep>();
    }

private:
    std::chrono::steady_clock::time_point at;
};
