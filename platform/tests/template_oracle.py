#!/usr/bin/env python3
"""Holds our template engine's renders against Jinja2's.

Runs the platform test program's oracle test, which renders every case of
platform/tests/data/template_corpus.txt and writes each case with its output
(or error kind) to a file, then renders each case with Jinja2 set up as our
engine is: strict undefined values, no escaping, trim_blocks, lstrip_blocks,
keep_trailing_newline, templates from a DictLoader. Where both render, the
outputs must be byte-identical; where one fails, the other must fail too.
Error texts are not compared.
Usage: template_oracle.py <platform-tests program> <results file>
"""
import json
import os
import subprocess
import sys

import jinja2


def render(templates, context):
    env = jinja2.Environment(
        loader=jinja2.DictLoader(templates),
        undefined=jinja2.StrictUndefined,
        autoescape=False,
        trim_blocks=True,
        lstrip_blocks=True,
        keep_trailing_newline=True,
    )
    try:
        return env.get_template("main").render(context), None
    except Exception as error:  # any failure counts as failing
        return None, f"{type(error).__name__}: {error}"


def main():
    program, results = sys.argv[1], sys.argv[2]
    if os.path.exists(results):
        os.remove(results)
    env = dict(os.environ, VELTRAX_TEMPLATE_RESULTS=results)
    run = subprocess.run([program, "--gtest_filter=TemplateOracle.RendersTheCorpus"], env=env,
                         capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stdout, run.stderr, sep="\n")
    if not os.path.exists(results):
        print("the oracle test wrote no results")
        return 1
    with open(results, encoding="utf-8") as file:
        cases = json.load(file)
    if not cases:
        print("the oracle test wrote no results")
        return 1
    disagreements = 0
    for case in cases:
        theirs, their_error = render(case["templates"], case["context"])
        ours = case.get("output")
        if ours is not None and theirs is not None and ours == theirs:
            continue
        if ours is None and theirs is None:
            continue
        disagreements += 1
        print(f"disagreement in case {case['name']!r}:")
        print(f"  ours   {ours!r}" if ours is not None else f"  ours   fails: {case['message']}")
        print(f"  jinja2 {theirs!r}" if theirs is not None else f"  jinja2 fails: {their_error}")
    print(f"{len(cases)} cases compared, {disagreements} disagreements")
    return 1 if disagreements or run.returncode != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
