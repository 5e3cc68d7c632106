// The failure of a Kubernetes API call: what kind of failure (so callers can act on it by
// name), and for answers from the API server the code, reason and message of its Status.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kube {

struct Error {
  enum class Kind {
    argument,        // refused before sending: a bad name, namespace or option
    transport,       // no (complete) answer: connection, TLS or protocol failure
    timeout,         // the request's deadline passed
    not_found,       // 404 NotFound
    already_exists,  // 409 AlreadyExists (create of an existing name)
    conflict,        // 409 Conflict (a stale resourceVersion or failed precondition)
    gone,            // 410 Gone / reason Expired: the resourceVersion or continue token is too old
    invalid,         // 422 Invalid (or 400 BadRequest): the object or request was refused
    unauthorized,    // 401: no or wrong credentials
    forbidden,       // 403: the credentials may not do this
    status,          // any other answer outside 2xx
    decode,          // the answer was not what the API promises (bad JSON, wrong shape)
    too_large,       // the answer (or one watch event) went past its bound
    cancelled,       // stopped by the caller
  };
  Kind kind = Kind::transport;
  int code = 0;                // HTTP status (the Status' code when it sent one); 0 without answer
  std::string reason;          // the Status' reason ("NotFound", "Conflict", "Expired"), if any
  std::string status_message;  // the Status' own message, if any
  nlohmann::json details;      // the Status' details (name, kind, causes), null if none
  // What failed: the operation, the path and what the server or the transport said. Never
  // holds a credential.
  std::string message;
};

std::string_view kind_name(Error::Kind kind);

// A Status object as the API server sends it in error answers and watch ERROR events.
struct Status {
  std::string status;  // "Success" or "Failure"
  std::string message;
  std::string reason;
  int code = 0;
  nlohmann::json details;  // null when absent
};

// Reads a Status from an answer body (bounded, strict: kind must be "Status").
std::expected<Status, std::string> parse_status(std::string_view body);
std::expected<Status, std::string> read_status(const nlohmann::json& object);

// The error kind for an answer with HTTP status `code` and Status reason `reason`.
Error::Kind kind_for(int code, std::string_view reason);

// The error for a failed answer: code, and the Status decoded from `body` when it is one.
// `what` names the operation ("get configmaps default/settings").
Error error_from_answer(std::string_view what, long code, std::string_view body);

}  // namespace kube
