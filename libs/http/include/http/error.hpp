// The failure of an HTTP exchange. An answer with any status is not a failure: the caller
// reads Response::status.
#pragma once

#include <string>

namespace http {

struct Error {
  enum class Kind {
    argument,   // the request was refused before sending: bad method, URL, header or setting
    transport,  // no (complete) answer: name resolution, connection, TLS or protocol failure
    timeout,    // the deadline passed before the answer (or the stream) ended
    too_large,  // the answer's body or headers went past their bound
    cancelled,  // stopped by a Cancellation or by the stream's chunk handler
  };
  Kind kind = Kind::transport;
  // Names the method and the URL (without its query) and says what went wrong; never holds a
  // credential.
  std::string message;
  // What went wrong alone, for callers that name the operation in their own words.
  std::string detail;
};

}  // namespace http
