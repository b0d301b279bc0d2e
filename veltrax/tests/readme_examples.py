#!/usr/bin/env python3
"""Runs the examples of README.md against the built program, so the guide
cannot drift from what the program does.

A fenced block whose info string is `sh test` runs, in order with the other
such blocks, in one copy of `examples/`; a block `sh new-folder` runs, in
order with the others like it, in one empty folder, as a new user would start.
Each block runs as one bash script that must exit 0. A block `text output`
right after a block that runs is the exact standard output that block prints.

Then every such block runs again, pasted in order into one shell started in
a fresh copy of `examples/`, as a reader following the guide would run them:
a block that changes folder, variables or traps and does not undo it shows
up there as a later block printing something else.

The loopback fakes of the hosted services (`fake-linear`, `fake-github`) are
on the examples' PATH, as the guide has a reader put them there; the
requests they receive are logged inside the run's folder.

Usage: readme_examples.py VELTRAX_BINARY SOURCE_DIR FAKES_DIR
"""

import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(`{3,})(.*)$")


def fenced_blocks(text):
    """(info string, body, line number) of every fenced block, in order."""
    blocks, lines, i = [], text.split("\n"), 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        fence, info, start = opening.group(1), opening.group(2).strip(), i + 1
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith(fence):
            body.append(lines[i])
            i += 1
        blocks.append((info, "\n".join(body) + "\n", start))
        i += 1
    return blocks


def runs(blocks):
    """(kind, script, expected output or None, line) for each block that runs."""
    out = []
    for n, (info, body, line) in enumerate(blocks):
        if info not in ("sh test", "sh new-folder"):
            continue
        expected = None
        if n + 1 < len(blocks) and blocks[n + 1][0] == "text output":
            expected = blocks[n + 1][1]
        out.append((info.split()[1], body, expected, line))
    return out


def main():
    binary, source_dir, fakes_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as f:
        blocks = fenced_blocks(f.read())
    scripts = runs(blocks)
    if not scripts:
        print("README.md holds no example marked to run")
        return 1

    passed = failed = 0

    def judge(line, returncode, printed, expected, script, stderr):
        nonlocal passed, failed
        faults = []
        if returncode != 0:
            faults.append(f"exit code {returncode}")
        if expected is not None and printed != expected:
            diff = difflib.unified_diff(
                expected.splitlines(keepends=True), printed.splitlines(keepends=True),
                "README.md", "printed")
            faults.append("printed other output:\n" + "".join(diff))
        if faults:
            failed += 1
            print(f"README.md:{line}: " + "; ".join(faults))
            print(f"script:\n{script}\nstandard error:\n{stderr}")
        else:
            passed += 1

    with tempfile.TemporaryDirectory() as work:
        env, folders = sandbox(work, source_dir, binary, fakes_dir)
        for kind, script, expected, line in scripts:
            done = subprocess.run(
                ["bash", "-eo", "pipefail", "-c", script],
                cwd=folders[kind], env=env, capture_output=True, text=True, timeout=120)
            judge(line, done.returncode, done.stdout, expected, script, done.stderr)

    # Pasted in order: a marker line before each block cuts the output into
    # what each block printed.
    with tempfile.TemporaryDirectory() as work:
        env, folders = sandbox(work, source_dir, binary, fakes_dir)
        marker = "README block at line {}"
        pasted = "".join(f"echo '{marker.format(line)}'\n{script}"
                         for _, script, _, line in scripts)
        # Into a plain shell, as a reader pastes them: no -e, no pipefail.
        done = subprocess.run(["bash", "-c", pasted], cwd=folders["test"],
                              env=env, capture_output=True, text=True, timeout=600)
        printed = re.split(r"^README block at line \d+\n", done.stdout, flags=re.M)[1:]
        for n, (_, script, expected, line) in enumerate(scripts):
            ran = n < len(printed)
            last = n == len(printed) - 1
            judge(f"{line} (pasted after the blocks above)",
                  done.returncode if last else 0 if ran else "(not reached)",
                  printed[n] if ran else "", expected, script, done.stderr if last else "")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


def sandbox(work, source_dir, binary, fakes_dir):
    """The environment and the folders of one run of the examples inside `work`."""
    folders = {
        "test": os.path.join(work, "examples"),
        "new-folder": os.path.join(work, "new-folder"),
    }
    shutil.copytree(os.path.join(source_dir, "examples"), folders["test"])
    os.mkdir(folders["new-folder"])
    home = os.path.join(work, "home")
    os.mkdir(home)
    env = {
        "PATH": os.pathsep.join([os.path.dirname(os.path.abspath(binary)),
                                 os.path.abspath(fakes_dir), os.environ["PATH"]]),
        "HOME": home,
        "LINEAR_FAKE_REQUEST_LOG": os.path.join(work, "linear-requests.jsonl"),
        "GITHUB_FAKE_REQUEST_LOG": os.path.join(work, "github-requests"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        # The hosted writers' item locks, which otherwise go under the
        # password database's home (or /tmp).
        "QZV_ITEM_LOCK_HOME": home,
        "QZV_ITEM_LOCK_TMP": home,
        "LANG": "C.UTF-8",
    }
    return env, folders


if __name__ == "__main__":
    sys.exit(main())
