/*
 * Turns an Error into one line of English. Error::message() visits the variant with Describe,
 * which needs an overload for each alternative: adding one to the variant without an overload here
 * stops the build. The stream operator goes through message(), so printed and returned texts are
 * the same.
 */
#include "keyward/error.hpp"

#include <string>

#include "utf8.hpp"

namespace keyward {
namespace {

// Texts that came from outside are quoted so that a message stays one printable line.
struct Describe {
  std::string operator()(const Error::Command& e) const {
    return "the keyring tool could not be run or read: " + e.io_error.message();
  }
  std::string operator()(const Error::PacmanKey& e) const {
    std::string text = "the keyring tool exited with status " + std::to_string(e.status);
    // A view into e.stderr_text, so trimming copies nothing. Trailing newlines and spaces go
    // before quoting, or they would be quoted as part of the text. Output made only of these
    // leaves just the status, without a dangling colon.
    std::string_view written = e.stderr_text;
    while (!written.empty() && (written.back() == '\n' || written.back() == ' ')) {
      written.remove_suffix(1);
    }
    if (!written.empty()) text += ": " + detail::quote_for_message(written);
    return text;
  }
  std::string operator()(const Error::InvalidKeyId& e) const {
    // The reason is appended unquoted, so whoever builds this error must put only plain one-line
    // text in it; the identifier itself may hold anything.
    return "invalid key identifier '" + detail::quote_for_message(e.keyid) + "': " + e.reason;
  }
  std::string operator()(const Error::InvalidKeyringName& e) const {
    return "invalid keyring name '" + detail::quote_for_message(e.name) + "': " + e.reason;
  }
  std::string operator()(const Error::KeyNotFound& e) const {
    return "key " + detail::quote_for_message(e.keyid) + " is not in the keyring";
  }
  std::string operator()(const Error::KeyringNotInitialized&) const {
    return "the keyring has not been initialised";
  }
  std::string operator()(const Error::PermissionDenied&) const {
    return "permission denied: the operation needs rights the caller does not have";
  }
  std::string operator()(const Error::Timeout& e) const {
    return "the keyring tool did not finish within " + std::to_string(e.secs) + " s and was killed";
  }
  std::string operator()(const Error::Cancelled&) const { return "the operation was cancelled"; }
  std::string operator()(const Error::StderrCaptureFailed&) const {
    return "collecting the keyring tool's standard error failed";
  }
};

}  // namespace

std::string Error::message() const { return std::visit(Describe{}, variant_); }

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.message(); }

}  // namespace keyward
