// The picture service's storage: whole objects put, fetched and removed by key in one bucket
// of an S3-compatible object store, addressed path-style and signed with AWS Signature
// Version 4 for the region "us-east-1".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace pics {

struct Error {
  enum class Kind {
    settings,   // Storage::create refused a setting
    argument,   // an operation refused its key or content type; nothing was sent
    transport,  // no answer came: address, connection, TLS or protocol failure
    timeout,    // the store did not finish answering within the time limit
    status,     // the store answered with a status outside 200..299
    too_large,  // the object is larger than Limits::max_object_bytes
  };
  Kind kind = Kind::transport;
  long status = 0;      // the store's HTTP status, for Kind::status
  std::string code;     // the store's error code ("NoSuchKey", "SignatureDoesNotMatch"), if sent
  std::string message;  // what failed, naming the operation, bucket and key; never the secret
};

// An object as the store returned it.
struct Object {
  std::string data;          // the object's bytes
  std::string content_type;  // the Content-Type the store answered with; empty if none
};

struct Limits {
  // Each request, from connecting to the last byte of the answer.
  std::chrono::milliseconds timeout{30000};
  // get refuses larger objects (Error::Kind::too_large) rather than holding them in memory.
  std::size_t max_object_bytes = std::size_t{256} << 20;
};

// One bucket of an object store. A Storage is a plain value: copies share nothing but equal
// settings and reach the same bucket. Operations only read it, so any number of them may run at
// once, on one value or on copies, from any coroutines and threads; each operation borrows the
// Storage, which must outlive it. Operations never throw: every failure is an Error. The secret
// key is sent to nobody (it only signs) and appears in no message.
class Storage {
 public:
  // Checks the settings and returns at once, without contacting the store.
  //  - endpoint: "http://host[:port]" or "https://host[:port]", an optional trailing "/" and no
  //    path, query, fragment or user name; the bucket becomes the first segment of each path;
  //  - bucket_name: 1 to 255 letters, digits, '.', '-' and '_', not "." or ".."; names that
  //    are not valid in a host name work, since the host never carries the bucket;
  //  - access_key: printable ASCII without spaces, '/' or ','; secret_key: not empty, no NUL.
  static std::expected<Storage, Error> create(std::string_view endpoint,
                                              std::string_view bucket_name,
                                              std::string_view access_key,
                                              std::string_view secret_key, Limits limits = {});

  // Stores `data` as the whole object `key`, with `content_type` as its Content-Type, in one
  // request. Keys are any non-empty text (bytes are percent-encoded in the path);
  // content_type must be non-empty printable ASCII.
  boost::asio::awaitable<std::expected<void, Error>> put(std::string key, std::string data,
                                                         std::string content_type) const;

  // Fetches the whole object `key` in one request. A missing object is an Error of kind
  // status (404, code "NoSuchKey").
  boost::asio::awaitable<std::expected<Object, Error>> get(std::string key) const;

  // Deletes the object `key` in one request. Deleting a missing object succeeds, as the store
  // answers 204 for it.
  boost::asio::awaitable<std::expected<void, Error>> remove(std::string key) const;

  // The endpoint as used: the scheme in lower case, no trailing "/".
  const std::string& endpoint() const { return endpoint_; }
  const std::string& bucket_name() const { return bucket_name_; }

 private:
  Storage() = default;

  std::string endpoint_;
  std::string bucket_name_;
  std::string access_key_;
  std::string secret_key_;
  Limits limits_;
};

// The error code of an error answer from the store: the text of its first <Code> element when
// that is a plain word (letters, digits and '.', at most 64 bytes); empty otherwise.
std::string error_code_of(std::string_view answer);

}  // namespace pics
