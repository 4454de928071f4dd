#pragma once

#include <httplib.h>

#include <cstddef>

// Reads the body of a request whose route and sender are known, within `limit` bytes and at a pace
// that keeps a slow sender from holding a worker. A multipart form goes to request.files, any
// other body to request.body. A request with neither a length nor chunks has no body. False, with
// the refusal in `response`, when the body is refused; nothing more of it is read then.
bool readBody(httplib::Request &request, httplib::Response &response,
              const httplib::ContentReader &reader, std::size_t limit);
// Reads a little of a refused request's body and throws it away: a client still sending then
// gets to read the refusal before the connection closes under it.
void discardBody(const httplib::Request &request, httplib::Response &response,
                 const httplib::ContentReader &reader);
