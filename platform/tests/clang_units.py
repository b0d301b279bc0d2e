#!/usr/bin/env python3
"""Compiles, with clang and without the precompiled headers, each header of
the two layers every file includes (platform/ and veltrax-plugin-api/) as a
unit of its own, and the unit that instantiates the command-line parser's
custom values, so that a packager building with clang gets a build.

A header must compile on its own: one that leans on the precompiled
nlohmann/json.hpp, or on a template that g++ lets pass unchecked until it is
used, fails here. Only the syntax is checked (-fsyntax-only), which keeps the
check under two minutes of processor time. Without CLANG on the machine
(`scripts/install-deps clang-19` installs it; CI does) the check is skipped
(exit code 77).

Usage: clang_units.py CLANG SOURCE_DIR
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys

LAYERS = ["platform", "veltrax-plugin-api"]
UNITS = ["veltrax/cli/definition.cpp"]


def headers(source_dir):
    found = []
    for layer in LAYERS:
        for folder, dirs, files in os.walk(os.path.join(source_dir, layer)):
            dirs[:] = sorted(d for d in dirs if d != "tests")
            for name in sorted(files):
                if name.endswith(".hpp"):
                    found.append(os.path.relpath(os.path.join(folder, name), source_dir))
    return found


def compile_unit(clang, source_dir, name, text):
    done = subprocess.run(
        [clang, "-std=c++23", "-fsyntax-only", "-I", source_dir, "-x", "c++", "-"],
        input=text, capture_output=True, text=True, cwd=source_dir)
    return name, done.returncode, done.stderr


def main():
    clang, source_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    if shutil.which(clang) is None:
        print(f"{clang} is not installed: `scripts/install-deps clang-19` installs it")
        return 77
    jobs = [(h, f'#include "{h}"\n') for h in headers(source_dir)]
    for unit in UNITS:
        with open(os.path.join(source_dir, unit), encoding="utf-8") as f:
            jobs.append((unit, f.read()))
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        runs = [pool.submit(compile_unit, clang, source_dir, name, text) for name, text in jobs]
        for run in runs:
            name, code, errors = run.result()
            if code != 0:
                failed += 1
                print(f"{name} does not compile with {clang} on its own:\n{errors}")
    print(f"{len(jobs) - failed} of {len(jobs)} units compile")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
