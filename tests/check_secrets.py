#!/usr/bin/env python3
"""Looks through the transcripts of a test run (VESK_TEST_TRANSCRIPTS) for secrets that vesk
must never print: whole access or refresh tokens, the test users' passwords, and API keys outside
the one command whose purpose is to show a new key. Exits 1 and names the runs that leaked."""
import glob
import json
import os
import re
import sys

# A whole JWT: three base64url parts. `auth token` prints only its ends, which never match.
JWT = re.compile(r"eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}")
API_KEY = re.compile(r"vk_[0-9a-f]{32,}")
# The passwords the test fixtures sign in with.
PASSWORDS = ["correct horse"]


def shows_new_api_key(args):
    return "api-key" in args and "create" in args


def leaks(record):
    text = record.get("out", "") + record.get("err", "")
    args = record.get("args", [])
    found = []
    if JWT.search(text):
        found.append("a whole token")
    if API_KEY.search(text) and not shows_new_api_key(args):
        found.append("an API key")
    for p in PASSWORDS:
        if p in text:
            found.append("a password")
    return found


def main():
    directory = sys.argv[1]
    runs = 0
    bad = 0
    for path in sorted(glob.glob(os.path.join(directory, "*.jsonl"))):
        with open(path, encoding="utf-8") as f:
            for line in f:
                record = json.loads(line)
                if not os.path.basename(record.get("program", "")).startswith("vesk"):
                    continue
                runs += 1
                found = leaks(record)
                if found:
                    bad += 1
                    print("secret in output (%s): vesk %s" %
                          (", ".join(found), " ".join(record.get("args", []))))
    print("secrets check: %d vesk runs looked at, %d leaked" % (runs, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
