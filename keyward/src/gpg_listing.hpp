// Reading GnuPG's colon listings (--with-colons --fixed-list-mode) into Key and Signature
// records, and the status lines GnuPG writes with --status-fd. Pure functions of the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyward/types.hpp"

namespace keyward::detail {

// The keys of a --list-keys (or --list-sigs) listing, in order: fingerprint and validity,
// created and expiry dates, algorithm and bits of each primary key ("pub"), and its first user
// ID. Keys without a 40-digit fingerprint (version 3 and 5 keys) or without a key length are
// left out. Validity letters other than q, n, m, f, u, e and r read as Unknown.
std::vector<Key> parse_key_listing(std::string_view listing);

// Every signature record ("sig", and "rev" for revocations) of a --list-sigs listing, in order;
// records without a signing key ID are left out.
std::vector<Signature> parse_signature_listing(std::string_view listing);

// A colon-listing field with GnuPG's C-style escapes (\xNN, \n, ...) undone, as UTF-8 text
// (invalid bytes become U+FFFD).
std::string unescape_field(std::string_view field);

// The date of a colon-listing time field: seconds since the epoch, or "yyyymmddThhmmss".
// Absent when the field is empty or malformed.
std::optional<CalendarDate> parse_listing_date(std::string_view field);

// True when GnuPG's status lines report that the requested key is not in the keyring
// ("[GNUPG:] ERROR keylist.getkey" with the error code for "No public key").
bool status_reports_missing_key(std::string_view status_and_log);

// The text without GnuPG's status lines (those starting "[GNUPG:] ").
std::string without_status_lines(std::string_view status_and_log);

}  // namespace keyward::detail
