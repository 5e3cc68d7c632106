// The reference cow, from a file or from the operator's own site.
#include "reference.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "text.hpp"

namespace herdscan {
namespace {

constexpr std::string_view kReadFileFailed = "failed to read reference file";

// Takes the error number as an argument because the calls made while building the message could
// change errno.
FatalError file_error(const std::string& path, int error) {
  return FatalError{std::string(kReadFileFailed),
                    fmt::format("{}: {}", utf8_lossy(path), std::strerror(error))};
}

}  // namespace

std::expected<std::string, FatalError> read_reference_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_error(path, errno));
  std::string text;
  // The file is read in pieces until read returns 0, so its size need not be known beforehand.
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(file_error(path, error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, not per piece, because a multi-byte character may straddle two
  // reads.
  if (!is_valid_utf8(text))
    return std::unexpected(FatalError{std::string(kReadFileFailed),
                                      fmt::format("{}: stream did not contain valid UTF-8",
                                                  utf8_lossy(path))});
  return text;
}

std::expected<std::string, FatalError> get_reference_cow(HttpClient& client,
                                                         std::string_view reference_url,
                                                         const std::optional<std::string>& path,
                                                         std::ostream& out) {
  // A given path wins: the URL is then not contacted, not even when the file cannot be read.
  if (path) {
    out << "[*] Loading reference cow from " << utf8_lossy(*path) << "\n";
    return read_reference_file(*path);
  }
  out << "[*] Fetching reference cow from " << reference_url << "\n";
  auto response = client.get(reference_url);
  if (!response) {
    // The error kind only selects the message: a failed request is told apart from a failure while
    // reading the body. Both end the run.
    if (response.error().kind == HttpError::Kind::request)
      return std::unexpected(FatalError{"failed to fetch reference cow", response.error().description});
    return std::unexpected(
        FatalError{"failed to read reference cow body", response.error().description});
  }
  // An answer such as 404 still arrives as a response, so without this test its error page would
  // become the text every candidate is compared with.
  if (!is_success(response->status))
    return std::unexpected(FatalError{
        "failed to fetch reference cow",
        fmt::format("{} answered with HTTP status {}", reference_url, response->status)});
  return body_text(*response);
}

}  // namespace herdscan
