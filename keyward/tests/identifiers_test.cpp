/*
 * Tries the two validators with tables of accepted and refused input. A refusal must be the
 * matching error variant, carry the input unchanged and give a reason that contains the expected
 * words. Only part of the reason is compared, so its wording can change around that part.
 */
#include "identifiers.hpp"

#include <gtest/gtest.h>

namespace keyward::detail {
namespace {

TEST(ValidateKeyId, AcceptsShortLongAndFullIdentifiersInEitherCase) {
  // The accepted lengths are 8, 16 and 40 hexadecimal digits, with or without "0x" in front.
  for (const std::string keyid :
       {"DEADBEEF", "deadbeef", "0xDEADBEEF", "0123456789ABCDEF", "0x0123456789abcdef",
        "02FD1C7A934E614545849F19A6234074498E9CEE", "0x02fd1c7a934e614545849f19a6234074498e9cee"}) {
    EXPECT_TRUE(validate_key_id(keyid).has_value()) << keyid;
  }
}

TEST(ValidateKeyId, RejectsWithTheIdentifierExactlyAsGiven) {
  // The length is judged before the digits, and without the prefix: "0x0xDEADBEEF" has 12
  // characters, loses 2 and is reported as 10. "mooooo7" is therefore refused for its length,
  // while "--recv-k" has 8 characters and is refused for its digits. The row with a zero byte
  // passes its length explicitly, as a plain literal would end at "DEAD".
  struct Case {
    std::string keyid;
    std::string reason_part;
  } cases[] = {
      {"", "empty"},
      {"abc", "not 3 characters"},
      {"ghijklmn", "not a hexadecimal digit"},  // eight letters, not hexadecimal
      {"mooooo7", "not 7 characters"},          // a seven-letter word
      {"0x", "not 0 characters"},
      {"0x0xDEADBEEF", "not 10 characters"},  // only one "0x" is set aside
      {"0XDEADBEEF", "not 10 characters"},    // upper-case prefix is no prefix
      {"DEADBEEF0", "not 9 characters"},
      {"02FD1C7A934E614545849F19A6234074498E9CEE00", "not 42 characters"},
      {" DEADBEEF", "not 9 characters"},
      {"DEAD BEE", "not a hexadecimal digit"},
      {"DEADBEE\n", "not a hexadecimal digit"},
      {"--recv-k", "not a hexadecimal digit"},  // would read as an option
      {std::string("DEAD\0EEF", 8), "not a hexadecimal digit"},
  };
  for (const Case& c : cases) {
    auto result = validate_key_id(c.keyid);
    ASSERT_FALSE(result.has_value()) << c.keyid;
    const auto* invalid = result.error().get_if<Error::InvalidKeyId>();
    ASSERT_NE(invalid, nullptr) << result.error();
    EXPECT_EQ(invalid->keyid, c.keyid);
    EXPECT_NE(invalid->reason.find(c.reason_part), std::string::npos) << invalid->reason;
  }
}

TEST(ValidateKeyringName, AcceptsPlainNames) {
  // Dots are refused only at the start of a name, and letters outside ASCII are accepted.
  for (const std::string name : {"archlinux", "archlinux32", "arch-linux_arm", "x",
                                 "K\xC3\xA9"
                                 "yring",
                                 "name.with.dots", "UPPER"}) {
    EXPECT_TRUE(validate_keyring_name(name).has_value()) << name;
  }
}

TEST(ValidateKeyringName, RejectsWithTheNameExactlyAsGiven) {
  // Some rows break several rules, and the table fixes which one is named: "../../../tmp/evil"
  // must mention the dot, and "archlinux & rm -rf /" the ampersand although a space comes first.
  // Characters are judged after decoding, so the bytes C2 85 count as one control character, while
  // FF, which cannot occur in UTF-8, is reported as an encoding fault.
  struct Case {
    std::string name;
    std::string reason_part;
  } cases[] = {
      {"", "empty"},
      {"arch;linux", "';'"},
      {"archlinux & rm -rf /", "'&'"},
      {"archlinux | cat /etc/shadow", "'|'"},
      {"archlinux`whoami`", "'`'"},
      {"$(reboot)", "'$'"},
      {"arch(linux", "'('"},
      {"archlinux)", "')'"},
      // Names that would act as options or paths on pacman-key's command line.
      {"-archlinux", "option"},
      {"--populate", "option"},
      {".hidden", "'.'"},
      {"../../../tmp/evil", "'.'"},
      {"sub/archlinux", "'/'"},
      {"/etc/passwd", "'/'"},
      {"arch linux", "white space"},
      {"archlinux\t", "white space"},
      {"arch\nlinux", "white space"},
      {std::string("arch\0linux", 10), "control"},
      {"arch\x7Flinux", "control"},
      {"arch\xC2\x85linux", "control"},          // U+0085, a C1 control
      {"arch\xC2\xA0linux", "white space"},      // no-break space
      {"arch\xE3\x80\x80linux", "white space"},  // ideographic space
      {"arch\xFFlinux", "UTF-8"},
  };
  for (const Case& c : cases) {
    auto result = validate_keyring_name(c.name);
    ASSERT_FALSE(result.has_value()) << c.name;
    const auto* invalid = result.error().get_if<Error::InvalidKeyringName>();
    // A wrong variant gives a null pointer, so the test must stop here before reading the name
    // through it.
    ASSERT_NE(invalid, nullptr) << result.error();
    EXPECT_EQ(invalid->name, c.name);
    EXPECT_NE(invalid->reason.find(c.reason_part), std::string::npos) << invalid->reason;
  }
}

}  // namespace
}  // namespace keyward::detail
