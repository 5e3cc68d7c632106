/*
 * Runs the parsers for GnuPG's colon-separated output on fixed text, so no gpg and no keyring are
 * needed. One listing feeds both the key parser and the signature parser, which pick different
 * records out of it. The remaining tests take the smaller helpers one at a time: dates, escaped
 * fields and status lines. An edit to the shared listing can therefore change the expected results
 * of two tests.
 */
#include "gpg_listing.hpp"

#include <gtest/gtest.h>

namespace keyward::detail {
namespace {

using namespace std::chrono;

// The shape of a real --list-sigs listing: a trust record, revocation keys before the
// fingerprint, subkeys with fingerprints of their own, escaped user IDs, an ECC key, a key
// without a user ID, a version 5 key (64-digit fingerprint) and a key without a length.
constexpr std::string_view kListing =
    "tru::1:1797444532:1808342169:3:1:5\n"
    "pub:u:4096:1:7C2CB7D2FB12A1A9:1797444510:::u:::scSC::::::23::0:\n"
    "fpr:::::::::46C81E6C2FF15C7D448406D17C2CB7D2FB12A1A9:\n"
    "uid:u::::1797444510::79311EDEA01302E0DBBB2F33AE799F8BB677652F::Pacman Keyring Master Key "
    "<pacman@localhost>::::::::::0:\n"
    "sig:::1:7C2CB7D2FB12A1A9:1797444510::::Pacman Keyring Master Key <pacman@localhost>:13x::"
    "46C81E6C2FF15C7D448406D17C2CB7D2FB12A1A9:::10:\n"
    "pub:f:2048:1:A6234074498E9CEE:1313153691:1893456000::-:::scESC::::::23::0:\n"
    "rvk:::1::::::DD12A30E507068C7B405C18ED51C8A5363B4835B:80:\n"
    "fpr:::::::::02FD1C7A934E614545849F19A6234074498E9CEE:\n"
    "uid:f::::1669893366::F9C2::Jane Packager \\x3a Arch \\x5c <jane@archlinux.org>::::::::::0:\n"
    "sig:::1:A6234074498E9CEE:1669893366::::Jane Packager <jane@archlinux.org>:13x:::::8:\n"
    "uid:m::::1657364378::375C::Jane (second) <jane@example.org>::::::::::0:\n"
    "sig:::22:F8EA4485A54AB3E9:1698195766:1729731766:::Master Key "
    "<m@master-key.archlinux.org>:10x::::::\n"
    "sub:f:2048:1:51F0013467F1E8BF:1313153691::::::e::::::23:\n"
    "fpr:::::::::9269AECCA0E1AF211A785CFB51F0013467F1E8BF:\n"
    "sig:::1:A6234074498E9CEE:1313153691::::Jane Packager <jane@archlinux.org>:18x:::::8:\n"
    "pub:r:255:22:25EA6900D9EA5EBC:20161104T000000:::-:::cESCA:::::ed25519:::0:\n"
    "fpr:::::::::034d823da2055bee6a6bf0bb25ea6900d9ea5ebc:\n"
    "rev:::22:25EA6900D9EA5EBC:1552536663::::Revoker:28x,00::::::\n"
    "sig::::::::::13x::::::\n"
    "pub:-:3072:1:1111111111111111:1500000000:::-:::scSC::::::23::0:\n"
    "fpr:::::::::1111111111111111111111111111111111111111:\n"
    "pub:f:255:22:2222222222222222:1500000000:::-:::scSC::::::ed25519::0:\n"
    "fpr:::::::::2222222222222222222222222222222222222222222222222222222222222222:\n"
    "uid:f::::1500000000::AA::Version Five <v5@example.org>::::::::::0:\n"
    "pub:f::1:3333333333333333:1500000000:::-:::scSC::::::23::0:\n"
    "fpr:::::::::3333333333333333333333333333333333333333:\n";

// The listing has six pub records and four come back. The key with the 64-digit fingerprint is
// left out, and so is the last one, whose length field is empty.
TEST(ParseKeyListing, ReadsPrimaryKeysAndLeavesOutKeysThatBreakTheInvariants) {
  const std::vector<Key> keys = parse_key_listing(kListing);
  // The second key shows which records count. Its fingerprint is from its own fpr record, not from
  // the rvk record before it or the subkey after it, and its user ID is the first of two, with
  // \x3a turned into a colon. The third key keeps its fingerprint in lower case and takes Revoked
  // from the pub record, as it has no uid record.
  const std::vector<Key> expected = {
      {"46C81E6C2FF15C7D448406D17C2CB7D2FB12A1A9",
       "Pacman Keyring Master Key <pacman@localhost>",
       year(2026) / 12 / 16,
       std::nullopt,
       KeyValidity::Ultimate,
       {"RSA", 4096}},
      {"02FD1C7A934E614545849F19A6234074498E9CEE",
       "Jane Packager : Arch \\ <jane@archlinux.org>",
       year(2011) / 8 / 12,
       year(2030) / 1 / 1,
       KeyValidity::Full,
       {"RSA", 2048}},
      {"034d823da2055bee6a6bf0bb25ea6900d9ea5ebc",
       "",
       year(2016) / 11 / 4,
       std::nullopt,
       KeyValidity::Revoked,
       {"EdDSA", 255}},
      {"1111111111111111111111111111111111111111",
       "",
       year(2017) / 7 / 14,
       std::nullopt,
       KeyValidity::Unknown,
       {"RSA", 3072}},
  };
  EXPECT_EQ(keys, expected);
}

TEST(ParseKeyListing, MapsEveryValidityLetter) {
  // Four inputs share Unknown: "o", "-", "i" and an empty field. The other letters each have a
  // level of their own.
  const std::pair<std::string, KeyValidity> cases[] = {
      {"o", KeyValidity::Unknown},  {"-", KeyValidity::Unknown},   {"", KeyValidity::Unknown},
      {"i", KeyValidity::Unknown},  {"q", KeyValidity::Undefined}, {"n", KeyValidity::Never},
      {"m", KeyValidity::Marginal}, {"f", KeyValidity::Full},      {"u", KeyValidity::Ultimate},
      {"e", KeyValidity::Expired},  {"r", KeyValidity::Revoked},
  };
  for (const auto& [letter, validity] : cases) {
    // The letter goes into the second field of an otherwise acceptable key: a length, a 40-digit
    // fingerprint and the creation time "1", one second into 1970. Were any of these unacceptable,
    // the key could be dropped and the letter never tested. Algorithm number 17 has to come out as
    // DSA.
    const std::string listing = "pub:" + letter +
                                ":2048:17:AAAAAAAAAAAAAAAA:1::::\n"
                                "fpr:::::::::AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA:\n";
    const auto keys = parse_key_listing(listing);
    ASSERT_EQ(keys.size(), 1u) << letter;
    EXPECT_EQ(keys[0].validity, validity) << letter;
    EXPECT_EQ(keys[0].key_type.algorithm, "DSA");
  }
}

TEST(ParseSignatureListing, ReadsSignaturesAndRevocationsWithAKeyId) {
  // There are five sig records with a key identifier or a rev record, in listing order, and all
  // are returned, including the one under a subkey. The sixth has an empty key identifier and is
  // skipped.
  const std::vector<Signature> signatures = parse_signature_listing(kListing);
  ASSERT_EQ(signatures.size(), 5u);
  EXPECT_EQ(signatures[0],
            (Signature{"7C2CB7D2FB12A1A9", "Pacman Keyring Master Key <pacman@localhost>",
                       year(2026) / 12 / 16, std::nullopt, "13x"}));
  EXPECT_EQ(signatures[2], (Signature{"F8EA4485A54AB3E9", "Master Key <m@master-key.archlinux.org>",
                                      year(2023) / 10 / 25, year(2024) / 10 / 24, "10x"}));
  EXPECT_EQ(signatures[3].sig_class, "18x");
  // A rev record is returned as a Signature too, and its class keeps the suffix after the comma.
  EXPECT_EQ(signatures[4], (Signature{"25EA6900D9EA5EBC", "Revoker", year(2019) / 3 / 14,
                                      std::nullopt, "28x,00"}));
}

TEST(ParseListingDate, ReadsEpochSecondsAndIsoForm) {
  // The pairs sit on either side of a limit. 86399 is the last second of 1 January 1970 and 86400
  // the first of the next day; 253402300799 is the last second of the year 9999 and one more gives
  // no date. The 23-digit number does not fit in 64 bits, and "12x" shows that the whole text must
  // be a number.
  const std::pair<std::string, std::optional<CalendarDate>> cases[] = {
      {"0", year(1970) / 1 / 1},
      {"86399", year(1970) / 1 / 1},
      {"86400", year(1970) / 1 / 2},
      {"1797444510", year(2026) / 12 / 16},
      {"253402300799", year(9999) / 12 / 31},
      {"20230102T030405", year(2023) / 1 / 2},
      {"", std::nullopt},
      {"253402300800", std::nullopt},
      {"-1", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"12x", std::nullopt},
      {"20231302T000000", std::nullopt},  // month 13
  };
  for (const auto& [text, date] : cases) EXPECT_EQ(parse_listing_date(text), date) << text;
}

TEST(UnescapeField, UndoesGnuPGEscapesAndRepairsInvalidUtf8) {
  // Text that is not a known escape stays as it was: \t, \x without hexadecimal digits, and a lone
  // backslash at the end. Valid UTF-8 passes through, while the single byte F6 is replaced by
  // U+FFFD, which is EF BF BD in UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"plain <a@b.c>", "plain <a@b.c>"},
      {"a\\x3ab", "a:b"},
      {"back\\x5cslash", "back\\slash"},
      {"line\\nbreak\\ttab", "line\nbreak\\ttab"},  // \t is not an escape GnuPG writes
      {"J\xC3\xB6rg", "J\xC3\xB6rg"},
      {"J\xF6rg", "J\xEF\xBF\xBDrg"},  // Latin-1 in an old user ID
      {"\\xZZ", "\\xZZ"},
      {"end\\", "end\\"},
  };
  for (const auto& [field, text] : cases) EXPECT_EQ(unescape_field(field), text) << field;
}

TEST(StatusLines, RecogniseAMissingKeyAndAreLeftOutOfMessages) {
  const std::string missing =
      "gpg: error reading key: No public key\n[GNUPG:] ERROR keylist.getkey 9\n";
  // The machine-readable [GNUPG:] line decides, not the sentence meant for people: that sentence
  // alone is refused further down. The number must also fit, as 58 from the same place is not a
  // missing key.
  EXPECT_TRUE(status_reports_missing_key(missing));
  // GnuPG error values carry their source above the code: 33554441 is 2 * 16777216 + 9, so the
  // code is again 9.
  EXPECT_TRUE(
      status_reports_missing_key("[GNUPG:] ERROR keylist.getkey 33554441\n"));  // with source
  EXPECT_FALSE(status_reports_missing_key("[GNUPG:] ERROR keylist.getkey 58\n"));
  EXPECT_FALSE(status_reports_missing_key("gpg: error reading key: No public key\n"));
  // The status line goes together with its newline, and the line before it stays unchanged.
  EXPECT_EQ(without_status_lines(missing), "gpg: error reading key: No public key\n");
}

}  // namespace
}  // namespace keyward::detail
