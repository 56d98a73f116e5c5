"""Downloads pinned to the development set-up are named so: a loopback
mailbox endpoint, the development host key or an example pairing address
each make the version VERSION-dev."""
import os
import unittest

import release_files  # noqa: F401  (puts packaging/ on the path)
import release  # noqa: E402

DEV_KEY = os.environ.get("QUORVEL_DEVELOPMENT_HOSTKEY", "AAAAC3NzaC1lZDI1NTE5AAAAIdevelopment")
KEY = "AAAAC3NzaC1lZDI1NTE5AAAAIOtherKeyOfTheRealServerxxxxxxxxxxxxxxxxxxx"
PAIRING = "https://quorvel.de/messenger/"


class NamesTest(unittest.TestCase):
    def test_version_in_the_names(self):
        cases = (
            ("203.0.113.7:2342", KEY, PAIRING, "0.1.1"),
            ("[2001:db8::7]:2342", KEY, PAIRING, "0.1.1"),
            ("127.0.0.1:2342", KEY, PAIRING, "0.1.1-dev"),
            ("127.0.0.43:2342", KEY, PAIRING, "0.1.1-dev"),
            ("[::1]:2342", KEY, PAIRING, "0.1.1-dev"),
            ("203.0.113.7:2342", DEV_KEY, PAIRING, "0.1.1-dev"),
            ("203.0.113.7:2342", KEY, "https://m-oxa.example/messenger/", "0.1.1-dev"),
        )
        for endpoint, key, pairing, expected in cases:
            with self.subTest(endpoint=endpoint, key=key[-12:], pairing=pairing):
                reasons = release.development_reasons(endpoint, key, pairing, DEV_KEY)
                self.assertEqual(release.version_name("0.1.1", reasons), expected)


if __name__ == "__main__":
    unittest.main()
