// Tests of the object store adapter. Settings, arguments and dead endpoints need no store; the
// StorageAgainstStore suite runs against a real S3-compatible store on loopback whose front
// refuses any request with a wrong signature (CTest starts it: see tests/CMakeLists.txt).
#include "storage.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using pics::Error;
using pics::Limits;
using pics::Object;
using pics::Storage;

// Runs one operation to its end on a fresh single-threaded context.
template <typename T>
T run(asio::awaitable<T> operation) {
  // A Storage is created without a context, so each call can drive its operation on a new one. The
  // coroutine makes progress only inside io.run(), which returns when no work is left; the future
  // is therefore ready at get(), which also rethrows an exception that escaped the coroutine.
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.run();
  return result.get();
}

// Both fields are searched because both can end up in logs. `secret` must not be empty: find() of
// an empty string returns 0, not npos, and the check would fail.
void expect_secret_not_shown(const Error& error, const std::string& secret) {
  EXPECT_EQ(error.message.find(secret), std::string::npos) << error.message;
  EXPECT_EQ(error.code.find(secret), std::string::npos) << error.code;
}

// The standard fixes the output of mt19937 for a given seed, so a failing run can be repeated with
// the same bytes. Each byte is the low 8 bits of one output, so NUL and values above 127 occur
// too.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

// The same text is handed over as the secret key and then searched for in errors and requests, so
// it must be a string that no message would contain by chance.
const std::string kSecret = "not-the-store-secret-7c4a";

TEST(StorageCreate, RefusesBadSettingsWithoutShowingTheSecret) {
  // Each case spoils one setting, and `says` is a fragment of the message that names the check
  // expected to refuse it. Without it, a case could pass because some other check fired.
  struct Case {
    std::string endpoint, bucket, access_key, secret_key, says;
  };
  // The case with a user name and password puts the secret inside the endpoint, so a message that
  // quoted the endpoint would be caught by the secret check in the loop.
  const std::vector<Case> cases = {
      {"", "pics", "AK", kSecret, "is not a URL"},
      {"127.0.0.1:9000", "pics", "AK", kSecret, "is not a URL"},
      {"ftp://127.0.0.1", "pics", "AK", kSecret, "not an http or https URL"},
      {"http://user:" + kSecret + "@127.0.0.1", "pics", "AK", kSecret, "user name or password"},
      {"http://127.0.0.1/prefix", "pics", "AK", kSecret, "has a path"},
      {"http://127.0.0.1/?list", "pics", "AK", kSecret, "query or fragment"},
      {"http://127.0.0.1", "", "AK", kSecret, "1 to 255 bytes"},
      {"http://127.0.0.1", std::string(256, 'b'), "AK", kSecret, "1 to 255 bytes"},
      {"http://127.0.0.1", "..", "AK", kSecret, "is not a name"},
      {"http://127.0.0.1", "pics/../other", "AK", kSecret, "only letters"},
      {"http://127.0.0.1", "pics?x", "AK", kSecret, "only letters"},
      {"http://127.0.0.1", "pics", "", kSecret, "access key is empty"},
      {"http://127.0.0.1", "pics", "AK/2024", kSecret, "access key may hold"},
      {"http://127.0.0.1", "pics", "AK\r\nX-Injected: 1", kSecret, "access key may hold"},
      {"http://127.0.0.1", "pics", "AK", "", "secret key is empty"},
      {"http://127.0.0.1", "pics", "AK", kSecret + std::string(1, '\0'), "NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + " | " + c.bucket + " | " + c.access_key);
    const auto storage = Storage::create(c.endpoint, c.bucket, c.access_key, c.secret_key);
    ASSERT_FALSE(storage.has_value());
    EXPECT_EQ(storage.error().kind, Error::Kind::settings);
    EXPECT_NE(storage.error().message.find(c.says), std::string::npos) << storage.error().message;
    expect_secret_not_shown(storage.error(), kSecret);
  }
  // The designated initializer leaves the other limits at their defaults, so the zero timeout is
  // what create() has to refuse here.
  EXPECT_FALSE(Storage::create("http://127.0.0.1", "pics", "AK", kSecret,
                               Limits{.timeout = std::chrono::milliseconds(0)}));
}

TEST(StorageCreate, AcceptsEndpointsAsSchemeHostAndPort) {
  // Each pair is the endpoint as given and as kept: a lone trailing slash goes, the scheme becomes
  // lower case, the brackets of an IPv6 address stay, and no port is added where none was given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"HTTPS://store.example", "https://store.example"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
  };
  for (const auto& [endpoint, used] : cases) {
    // The bucket name mixes upper case, an underscore, a dot and a hyphen, and must come back
    // unchanged.
    const auto storage = Storage::create(endpoint, "Pics_Old.2019-archive", "AK", kSecret);
    // The operands after the assertion are evaluated only when it fails, so error() is not called
    // on a storage that holds a value.
    ASSERT_TRUE(storage.has_value()) << endpoint << ": " << storage.error().message;
    EXPECT_EQ(storage->endpoint(), used);
    EXPECT_EQ(storage->bucket_name(), "Pics_Old.2019-archive");
  }
}

// Serves one request on `acceptor`: answers 200 with no body and returns the request head.
asio::awaitable<std::string> record_one_request(asio::ip::tcp::acceptor& acceptor) {
  // The acceptor is held by reference across suspensions, so the caller must keep it alive until
  // the context has run to its end.
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  std::string head;
  // Reading stops once the blank line after the headers has arrived. That is the whole request for
  // a GET, which has no body.
  co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                  asio::use_awaitable);
  // The length of 0 tells the client that the answer is complete without waiting for the
  // connection to close. The string is static because asio::buffer only refers to its memory,
  // which must stay valid during the write.
  static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(kAnswer), asio::use_awaitable);
  co_return head;
}

// What goes on the wire, seen by a server that records it: the bucket leads the path (the host
// is the endpoint's), the key follows percent-encoded, and "." and ".." stay names; resolved,
// "../other_bucket/pic.jpg" would reach another bucket.
TEST(StorageRequests, PathHoldsTheBucketThenTheEncodedKeyAsItIs) {
  // A slash, a dot and "~" pass as they are, while other reserved characters become %XX for each
  // UTF-8 byte: "ü" is the two bytes C3 BC and gives %C3%BC. The percent sign itself must become
  // %25, or the keys "a%20b" and "a b" would share one path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../other_bucket/pic.jpg", "GET /pics_1/../other_bucket/pic.jpg HTTP/1.1"},
      {"a/./b c+d%.png", "GET /pics_1/a/./b%20c%2Bd%25.png HTTP/1.1"},
      {"ü~?#[]@!$&'()*,;=:",
       "GET /pics_1/%C3%BC~%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2C%3B%3D%3A HTTP/1.1"},
  };
  for (const auto& [key, request_line] : cases) {
    SCOPED_TRACE(key);
    asio::io_context io;
    // Port 0 lets the kernel pick a free port. The constructor also binds and listens, so the
    // client can connect even before the accept has started.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string host = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    const auto storage = Storage::create("http://" + host, "pics_1", "AK", kSecret);
    ASSERT_TRUE(storage.has_value());
    // Server and client share one context and one thread and take turns at their co_await points.
    // Both must be spawned before io.run(), since the GET finishes only when the recorder has
    // answered it.
    auto head = asio::co_spawn(io, record_one_request(acceptor), asio::use_future);
    auto got = asio::co_spawn(io, storage->get(key), asio::use_future);
    io.run();
    const std::string seen = head.get();
    // Cutting at the first CRLF leaves just the request line, which is compared whole so that
    // nothing extra can hide in the path.
    EXPECT_EQ(seen.substr(0, seen.find("\r\n")), request_line);
    // The CRLF in front makes sure that this is a header line of its own and not the tail of
    // another one.
    EXPECT_NE(seen.find("\r\nHost: " + host + "\r\n"), std::string::npos) << seen;
    // The credential scope reads "AK/<date>/us-east-1/s3/aws4_request". The date changes from day
    // to day, so the parts around it are checked separately.
    EXPECT_NE(seen.find("Credential=AK/"), std::string::npos) << seen;
    EXPECT_NE(seen.find("/us-east-1/s3/aws4_request"), std::string::npos) << seen;
    // The request carries a signature computed with the secret, while the secret itself must stay
    // off the wire.
    EXPECT_EQ(seen.find(kSecret), std::string::npos) << seen;
    // An answer with no body and no Content-Type still counts as a successful get.
    EXPECT_TRUE(got.get().has_value());
  }
}

TEST(StorageErrorAnswers, YieldTheCodeOnlyWhenItIsAPlainWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>x</Message></Error>",
       "NoSuchKey"},
      {"<Error><Code>SignatureDoesNotMatch</Code></Error>", "SignatureDoesNotMatch"},
      {"<Error><Message>no code</Message></Error>", ""},
      {"<Error><Code>NoSuchKey", ""},
      {"<Error><Code></Code></Error>", ""},
      {"<Error><Code>Bad Code\r\n</Code></Error>", ""},
      {"<Error><Code>" + std::string(65, 'A') + "</Code></Error>", ""},
      {"", ""},
  };
  // The code becomes part of error messages, so an answer whose code is missing, unclosed, empty,
  // 65 letters long or broken by a space or line break yields an empty string, not a shortened or
  // cleaned-up code.
  for (const auto& [answer, code] : cases) EXPECT_EQ(pics::error_code_of(answer), code) << answer;
}

// Nothing listens on port 9 of the loopback here; had a request been sent, the error would
// be a transport failure.
TEST(StorageOperations, RefuseEmptyKeysAndBadContentTypesBeforeSending) {
  const auto storage = Storage::create("http://127.0.0.1:9", "pics", "AK", kSecret);
  ASSERT_TRUE(storage.has_value());
  // The line break in the last content type would otherwise start a header of its own in the
  // request. These operations share the result type expected<void, Error>; get() returns an Object
  // and is checked after the loop.
  const std::vector<std::expected<void, Error>> refused = {
      run(storage->put("", "data", "text/plain")),
      run(storage->remove("")),
      run(storage->put("k", "data", "")),
      run(storage->put("k", "data", "text/plain\r\nX-Amz-Acl: public-read")),
  };
  for (const auto& result : refused) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Error::Kind::argument) << result.error().message;
  }
  const auto got = run(storage->get(""));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Error::Kind::argument);
}

TEST(StorageOperations, EndpointThatNeverAnswersEndsInATimeout) {
  // Connections complete in the kernel's backlog, but nobody ever reads the request.
  asio::io_context io;
  // No accept is ever started and this context is never run; the acceptor only has to stay open
  // while the two operations wait.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  // The short limit keeps the test quick: put and get run one after the other, so it takes roughly
  // 0.6 seconds.
  const auto storage = Storage::create("http://127.0.0.1:" + std::to_string(port), "pics", "AK",
                                       kSecret, Limits{.timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(storage.has_value());
  const auto put = run(storage->put("k", "data", "text/plain"));
  const auto got = run(storage->get("k"));
  ASSERT_FALSE(put.has_value());
  ASSERT_FALSE(got.has_value());
  // The braced list holds copies of both errors, which live until the loop ends.
  for (const Error& error : {put.error(), got.error()}) {
    EXPECT_EQ(error.kind, Error::Kind::timeout) << error.message;
    expect_secret_not_shown(error, kSecret);
  }
}

TEST(StorageOperations, RefusedConnectionIsATransportError) {
  // The port comes from a listener that is closed at the end of the inner block. The number was
  // thus free a moment ago, and a connection to it finds nobody listening.
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = closed.local_endpoint().port();
  }
  const auto storage =
      Storage::create("http://127.0.0.1:" + std::to_string(port), "pics", "AK", kSecret);
  ASSERT_TRUE(storage.has_value());
  const auto got = run(storage->get("k"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Error::Kind::transport) << got.error().message;
  // The message has to name the method, the key and the bucket, so that a log line alone tells
  // which operation failed.
  EXPECT_NE(got.error().message.find("GET of 'k' in bucket 'pics'"), std::string::npos)
      << got.error().message;
  expect_secret_not_shown(got.error(), kSecret);
}

// The real store on loopback, as CTest starts it (the settings come from tests/CMakeLists.txt).
class StorageAgainstStore : public ::testing::Test {
 protected:
  // Limits are the one setting that most tests would vary, so they alone are a parameter here; the
  // rest comes from the fixture.
  Storage storage(Limits limits = {}) const {
    return storage_at(endpoint_, bucket_, secret_, limits);
  }

  // Tests that need a wrong secret, a missing bucket or another host name pass it here; the access
  // key is the same for all of them.
  Storage storage_at(const std::string& endpoint, const std::string& bucket,
                     const std::string& secret, Limits limits = {}) const {
    auto made = Storage::create(endpoint, bucket, access_key_, secret, limits);
    EXPECT_TRUE(made.has_value()) << made.error().message;
    return *made;
  }

  // Keys of each test under their own prefix, so tests never see each other's objects.
  std::string key(const std::string& name) const {
    // The key "pic" in the test PutReplacesTheWholeObject becomes "PutReplacesTheWholeObject/pic".
    // current_test_info() is null when no test is running, so call this only from within a test.
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" +
           name;
  }

  // A failing ASSERT returns from this helper only, and the calling test goes on. A caller that
  // wants to look at the error afterwards must check `got` again itself.
  static void expect_missing(const std::expected<Object, Error>& got, const std::string& code) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Error::Kind::status) << got.error().message;
    EXPECT_EQ(got.error().status, 404);
    EXPECT_EQ(got.error().code, code);
  }

  // GoogleTest constructs a new fixture for each test, so these settings are initialized afresh
  // every time.
  const std::string endpoint_ = PICS_STORE_ENDPOINT;
  const std::string bucket_ = PICS_STORE_BUCKET;
  const std::string access_key_ = PICS_STORE_ACCESS_KEY;
  const std::string secret_ = PICS_STORE_SECRET_KEY;
};

TEST_F(StorageAgainstStore, RoundTripsObjectsWithTheirContentTypes) {
  struct Case {
    std::string name, data, content_type;
  };
  // The explicit length 11 keeps the NUL bytes of the second case; without it the string would end
  // after 8 bytes. The first case has a content type with a parameter, which must come back to the
  // letter, and the last holds 3 << 20 = 3145728 bytes.
  const std::vector<Case> cases = {
      {"note.txt", "a picture's caption\n", "text/plain; charset=utf-8"},
      {"bytes.png", std::string("\x89PNG\r\n\x1a\n\0\xff\0", 11), "image/png"},
      {"empty", "", "application/octet-stream"},
      // Large enough to take many reads and writes, and libcurl's 100-continue exchange.
      {"large.jpg", random_bytes(3 << 20, 7), "image/jpeg"},
  };
  const Storage store = storage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto put = run(store.put(key(c.name), c.data, c.content_type));
    ASSERT_TRUE(put.has_value()) << put.error().message;
    const auto got = run(store.get(key(c.name)));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // EXPECT_TRUE is used in place of EXPECT_EQ so that a mismatch prints a byte count and not
    // megabytes of binary data.
    EXPECT_TRUE(got->data == c.data) << "got " << got->data.size() << " bytes";
    EXPECT_EQ(got->content_type, c.content_type);

    // The object is removed twice: the first removal must make it vanish, and the second must
    // still succeed, so a caller may repeat a removal.
    const auto removed = run(store.remove(key(c.name)));
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
    expect_missing(run(store.get(key(c.name))), "NoSuchKey");
    // The store answers 204 for a key that is not there.
    EXPECT_TRUE(run(store.remove(key(c.name))).has_value());
  }
}

TEST_F(StorageAgainstStore, PutReplacesTheWholeObject) {
  const Storage store = storage();
  // The first text is longer than the second, so a write that only overlaid the old bytes would
  // leave a visible tail. The content type changes as well, to show that it is replaced together
  // with the data.
  ASSERT_TRUE(run(store.put(key("pic"), "first version, longer", "image/gif")).has_value());
  ASSERT_TRUE(run(store.put(key("pic"), "second", "image/webp")).has_value());
  const auto got = run(store.get(key("pic")));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->data, "second");
  EXPECT_EQ(got->content_type, "image/webp");
}

// Every key is stored with itself as content: a key spelled wrongly on the wire is refused by
// the signature check or lands on another key's object.
TEST_F(StorageAgainstStore, KeysWithSpacesUnicodeSlashesAndReservedCharactersRoundTrip) {
  // "a b", "a+b" and "a%20b" are three different keys. They would collapse into one if "+" were
  // read as a space or "%" were sent unencoded.
  const std::vector<std::string> names = {
      "with space.jpg",
      "ünïcödé/猫 🐄.png",
      "deep/nested/path/to/pic.gif",
      "a b",
      "a+b",
      "a%20b",
      "reserved !$&'()*,;=:@[]?#.jpg",
      "tilde~under_score-dash.dot",
  };
  const Storage store = storage();
  // All objects are written before the first is read. If two names reached the same object, the
  // later write would replace the earlier one, and reading the earlier name would give the wrong
  // content.
  for (const std::string& name : names) {
    const auto put = run(store.put(key(name), name, "text/plain"));
    ASSERT_TRUE(put.has_value()) << put.error().message;
  }
  for (const std::string& name : names) {
    const auto got = run(store.get(key(name)));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->data, name);
  }
}

TEST_F(StorageAgainstStore, WrongSecretIsRefusedByTheStoreAndNotShown) {
  const std::string wrong_secret = "wrong-secret-3b9f";
  // create() can only judge the form of a secret, so a wrong one is accepted here and comes to
  // light in the store's answer.
  const Storage wrong = storage_at(endpoint_, bucket_, wrong_secret);
  const auto put = run(wrong.put(key("pic"), "data", "image/png"));
  const auto got = run(wrong.get(key("pic")));
  // An operation that succeeded has no error to point to and yields nullptr, which the assertion
  // catches before the pointer is used.
  for (const auto* error : {put ? nullptr : &put.error(), got ? nullptr : &got.error()}) {
    ASSERT_NE(error, nullptr) << "the store accepted a wrong signature";
    EXPECT_EQ(error->kind, Error::Kind::status) << error->message;
    EXPECT_EQ(error->status, 403);
    EXPECT_EQ(error->code, "SignatureDoesNotMatch");
    expect_secret_not_shown(*error, wrong_secret);
  }
  // Reading with the right secret shows that the refused put left nothing behind.
  expect_missing(run(storage().get(key("pic"))), "NoSuchKey");
}

TEST_F(StorageAgainstStore, MissingObjectsAndBucketsAreErrorsWithTheStoresCode) {
  const auto got = run(storage().get(key("never-stored")));
  expect_missing(got, "NoSuchKey");
  // expect_missing cannot stop this test when it fails, so error() is reached only after another
  // check.
  if (!got) {
    EXPECT_NE(got.error().message.find("NoSuchKey"), std::string::npos) << got.error().message;
    expect_secret_not_shown(got.error(), secret_);
  }

  // A missing bucket gives the same status 404 as a missing key; only the code tells them apart.
  const Storage elsewhere = storage_at(endpoint_, "no_such_bucket", secret_);
  expect_missing(run(elsewhere.get(key("pic"))), "NoSuchBucket");
  // put() must fail here too and not create the bucket. Its result holds no Object, so
  // expect_missing does not fit and the checks are written out.
  const auto put = run(elsewhere.put(key("pic"), "data", "image/png"));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().status, 404);
  EXPECT_EQ(put.error().code, "NoSuchBucket");
}

// The bucket of these tests holds "_", which no host name may: only path-style reaches it.
TEST_F(StorageAgainstStore, BucketNameNotValidAsAHostNameWorksPathStyle) {
  // This guards the test's own premise: with a bucket name free of underscores, the rest would
  // pass without proving anything.
  ASSERT_NE(bucket_.find('_'), std::string::npos) << bucket_;
  const Storage store = storage();
  ASSERT_TRUE(run(store.put(key("pic"), "data", "image/png")).has_value());
  const auto got = run(store.get(key("pic")));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->data, "data");
}

// libcurl takes the region from a host name such as this one unless told otherwise; the
// store's front accepts only signatures for us-east-1.
TEST_F(StorageAgainstStore, SignsForUsEast1WhateverTheEndpointIsCalled) {
  const std::string port = endpoint_.substr(endpoint_.rfind(':') + 1);
  // Names under localhost stand for the loopback, so this reaches the same store, while the host
  // name suggests the region eu-west-2.
  const Storage regional = storage_at("http://s3.eu-west-2.localhost:" + port, bucket_, secret_);
  const auto put = run(regional.put(key("pic"), "regional", "image/png"));
  ASSERT_TRUE(put.has_value()) << put.error().message;
  const auto got = run(regional.get(key("pic")));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->data, "regional");
}

TEST_F(StorageAgainstStore, TwoCopiesFromTwoCoroutinesAtOnceReachTheSameBucket) {
  constexpr int kRounds = 8;
  const Storage original = storage();
  // Copying a Storage must give one that works on its own while the original and other copies are
  // in use.
  const Storage copies[2] = {original, original};

  // The captured `this` lives in the lambda object and `store` is a reference, so `worker` and
  // `copies` must outlive both coroutines. `who` is taken by value because the temporary string
  // made at the call is gone before the coroutine finishes.
  auto worker = [this](const Storage& store, std::string who) -> asio::awaitable<std::string> {
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = key(who + "/" + std::to_string(round));
      const std::string data = who + " wrote round " + std::to_string(round);
      auto put = co_await store.put(name, data, "text/plain");
      // Failures travel back as text because the ASSERT macros expand to a plain return, which a
      // coroutine may not contain. An empty string means that all rounds went well.
      if (!put) co_return put.error().message;
      auto got = co_await store.get(name);
      if (!got) co_return got.error().message;
      if (got->data != data) co_return name + " came back as " + got->data;
    }
    co_return std::string();
  };

  // Two threads let the two coroutines really run at the same time, which run() with its single
  // thread could not do.
  asio::thread_pool pool(2);
  auto first = asio::co_spawn(pool, worker(copies[0], "first"), asio::use_future);
  auto second = asio::co_spawn(pool, worker(copies[1], "second"), asio::use_future);
  // get() blocks this thread, not one of the pool's, until the worker is done, and a failure
  // prints the worker's message.
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(second.get(), "");
  pool.join();

  // Each copy reads what the other one wrote.
  const auto read_by_first = run(copies[0].get(key("second/" + std::to_string(kRounds - 1))));
  const auto read_by_second = run(copies[1].get(key("first/" + std::to_string(kRounds - 1))));
  ASSERT_TRUE(read_by_first.has_value()) << read_by_first.error().message;
  ASSERT_TRUE(read_by_second.has_value()) << read_by_second.error().message;
  // The last of the 8 rounds is number 7, so the object under "second/7" must hold "second wrote
  // round 7".
  EXPECT_EQ(read_by_first->data, "second wrote round " + std::to_string(kRounds - 1));
  EXPECT_EQ(read_by_second->data, "first wrote round " + std::to_string(kRounds - 1));
}

TEST_F(StorageAgainstStore, GetRefusesObjectsOverTheSizeLimit) {
  // The object is stored under the default limits, so the 1000-byte limit applies to the reader
  // alone. Its 4096 bytes must lead to an error and not to data cut at the limit.
  ASSERT_TRUE(run(storage().put(key("big"), random_bytes(4096, 3), "image/png")).has_value());
  const auto got = run(storage(Limits{.max_object_bytes = 1000}).get(key("big")));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Error::Kind::too_large) << got.error().message;
}

}  // namespace
