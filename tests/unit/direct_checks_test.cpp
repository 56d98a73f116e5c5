// The direct route's small checks: the numeric-address rule, device ID to key
// and back, and the device's own addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "direct/checks.hpp"

namespace quorvel {
namespace {

// Each refused address in the table below gets this one message, whatever is wrong with it.
const char* const kNotNumeric = "Bitte eine numerische IP-Adresse ohne Port oder DNS-Namen verwenden.";

TEST(DirectChecks, NumericAddressRule) {
  // "::FFFF:c0a8:0114" is an IPv4 address in IPv6 form: c0 = 192, a8 = 168, 01 = 1 and 14 = 20,
  // hence 192.168.1.20. In IPv6 results "::" replaces the longest run of zero groups, the first
  // one if two are equally long, and a single zero group stays written as 0.
  struct Case {
    std::string text;
    std::string canonical;  // empty: refused
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"::FFFF:c0a8:0114", "192.168.1.20"},
      {"2001:0DB8:0:0:0:0:0:5", "2001:db8::5"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8::1:0:0", "2001:db8::1:0:0"},
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"255.255.255.255", "255.255.255.255"},
      {"fd00::2", "fd00::2"},
      {"0.0.0.0", ""},
      {"::", ""},
      {"::ffff:0.0.0.0", ""},
      {"224.0.0.1", ""},
      {"239.255.255.255", ""},
      {"ff02::1", ""},
      {"169.254.10.1", ""},
      {"fe80::1", ""},
      {"febf::1", ""},
      {"fe80::1%3", ""},
      {"::1%lo", ""},
      {"[::1]", ""},
      {"192.168.1.20:2343", ""},
      {"192.168.001.20", ""},
      {"192.168.1", ""},
      {"localhost", ""},
      {" 127.0.0.1", ""},
      {"127.0.0.1 ", ""},
      {"", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1::2::3", ""},
  };
  for (const auto& c : cases) {
    auto result = directIP(c.text);
    if (c.canonical.empty()) {
      // ASSERT rather than EXPECT, because error() on a success, or the dereference in the other
      // branch on a failure, has nothing to read.
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error().message, kNotNumeric);
    } else {
      ASSERT_TRUE(result) << c.text;
      EXPECT_EQ(*result, c.canonical) << c.text;
    }
  }
}

// 43 characters of 6 bits carry 258 bits, two more than the 32-byte key, so the two lowest bits of
// the last character must be zero. 'A' (0) and 'E' (4) pass, 'B' (1) does not; otherwise several
// IDs would name one key. Characters outside the alphabet get the length message, even among 43.
TEST(DirectChecks, DeviceIdToKeyAndBack) {
  const std::string length = "Die Gerätekennung muss genau 43 Zeichen enthalten.";
  const std::string invalid = "Die Gerätekennung ist ungültig.";
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {std::string(43, 'A'), ""},
      {std::string(42, 'A') + "E", ""},
      {std::string(42, 'A') + "B", invalid},
      {std::string(42, 'A'), length},
      {std::string(44, 'A'), length},
      {std::string(42, 'A') + "+", length},
      {std::string(42, 'A') + "/", length},
      {std::string(42, 'A') + "=", length},
      {"", length},
  };
  for (const auto& c : cases) {
    auto key = directKey(c.id);
    // A success is compared as an empty string, so one check covers both kinds of case.
    EXPECT_EQ(key ? std::string() : key.error().message, c.error) << c.id;
    if (key) EXPECT_EQ(directIdentity(*key), c.id);
  }
  auto zero = directKey(std::string(43, 'A'));
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, crypto::Ed25519Public{});
}

TEST(DirectChecks, OwnAddressesAreCanonicalSortedAndUnique) {
  auto ips = directIPs();
  EXPECT_NE(std::find(ips.begin(), ips.end(), "127.0.0.1"), ips.end());
  EXPECT_TRUE(std::is_sorted(ips.begin(), ips.end()));
  // Equal neighbours are all there is to look for, since the list was just shown to be sorted.
  EXPECT_EQ(std::adjacent_find(ips.begin(), ips.end()), ips.end());
  for (const auto& ip : ips) {
    // An address must pass the numeric rule and come back unchanged, so link-local ones, which
    // directIP refuses, may not appear.
    auto again = directIP(ip);
    ASSERT_TRUE(again) << ip;
    EXPECT_EQ(*again, ip);
  }
}

}  // namespace
}  // namespace quorvel
