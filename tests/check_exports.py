#!/usr/bin/env python3
"""Checks that a library's dynamic symbol table holds exactly the public API.

Usage: check_exports.py LIBRARY INCLUDE_DIR LIBNAME

The public names are the declarations marked KA_API in the exported headers, read
after preprocessing as the library itself sees them (with ORVEX_THREAD_SAFE for
orvexclient_r). Every defined dynamic symbol must be such a name, and every such
name must be defined.
"""
import glob
import os
import re
import subprocess
import sys

lib, include_dir, libname = sys.argv[1:4]
defines = ["-DORVEX_BUILDING_LIBRARY"]
if libname.endswith("_r"):
    defines.append("-DORVEX_THREAD_SAFE")
headers = sorted(glob.glob(os.path.join(include_dir, "*.h")))
source = "".join('#include "%s"\n' % os.path.basename(h) for h in headers)
pre = subprocess.run(["cc", "-E", "-P", "-std=c11", "-I", include_dir] + defines + ["-"],
                     input=source, capture_output=True, text=True, check=True).stdout

# Split into top-level statements and keep those with default visibility.
text = re.sub(r"\s+", " ", pre)
declared = set()
depth = 0
stmt = []
for ch in text:
    if ch == "{":
        depth += 1
    elif ch == "}":
        depth -= 1
    stmt.append(ch)
    if ch == ";" and depth == 0:
        s = "".join(stmt)
        stmt = []
        if 'visibility("default")' not in s:
            continue
        s = s.split('visibility("default")))', 1)[1]
        m = re.search(r"\(\s*\*\s*(\w+)\s*\)", s)  # pointer to function variable
        if m:
            declared.add(m.group(1))
            continue
        m = re.search(r"(\w+)\s*\(", s)  # function
        if m:
            declared.add(m.group(1))
            continue
        m = re.search(r"(\w+)\s*(\[[^\]]*\]\s*)*;", s)  # variable
        if m:
            declared.add(m.group(1))

nm = subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True,
                    text=True, check=True).stdout
exported = set()
for line in nm.splitlines():
    parts = line.split()
    if len(parts) >= 3 and parts[1] not in ("A",):
        name = parts[2].split("@")[0]
        # Instrumentation that the sanitizer build adds on its own.
        if name.startswith(("__odr_asan", "__asan", "__ubsan", "__sanitizer", "__lsan")):
            continue
        exported.add(name)

extra = sorted(exported - declared)
missing = sorted(declared - exported)
if extra:
    print("exported but not declared in a public header: " + " ".join(extra))
if missing:
    print("declared in a public header but not exported: " + " ".join(missing))
print("%d public names checked" % len(declared))
sys.exit(1 if extra or missing else 0)
