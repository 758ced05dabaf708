#!/usr/bin/env python3
"""Writes one parse function per reply message of the contracts, for proto_reply_fuzz."""
import pathlib
import re
import sys

proto_dir, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
includes, entries = [], []
for path in sorted(proto_dir.glob("*/v1/*.proto")):
    text = path.read_text()
    package = re.search(r"^package\s+([\w.]+);", text, re.M).group(1)
    names = re.findall(r"^message\s+(\w+Response)\s*\{", text, re.M)
    if not names:
        continue
    includes.append(f'#include "{path.relative_to(proto_dir).with_suffix("")}.pb.h"')
    ns = package.replace(".", "::")
    entries += [f"    &parseAs<{ns}::{n}>," for n in names]
out.write_text("\n".join(includes) + "\n\nstatic const ParseFn kReplyParsers[] = {\n" +
               "\n".join(entries) + "\n};\n")
