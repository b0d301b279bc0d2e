#!/usr/bin/env python3
"""Holds our JSON Schema validator's verdicts against python3-jsonschema's.

Runs the platform test program's oracle test, which writes every schema,
instance and verdict of its table to a file, then validates each instance
with jsonschema's draft 2020-12 validator. Any disagreement fails the test,
and so does a schema that the draft 2020-12 meta-schema refuses (an entry
without an instance is checked against the meta-schema alone).
Usage: json_schema_oracle.py <test program> <verdicts file>
"""
import json
import os
import subprocess
import sys

from jsonschema import Draft202012Validator
from jsonschema.exceptions import SchemaError


def main():
    program, verdicts = sys.argv[1], sys.argv[2]
    if os.path.exists(verdicts):
        os.remove(verdicts)
    env = dict(os.environ, VELTRAX_SCHEMA_VERDICTS=verdicts)
    run = subprocess.run([program, "--gtest_filter=JsonSchemaOracle.*"], env=env,
                         capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stdout, run.stderr, sep="\n")
    if not os.path.exists(verdicts):
        print("the oracle test wrote no verdicts")
        return 1
    with open(verdicts, encoding="utf-8") as file:
        cases = json.load(file)
    if not cases:
        print("the oracle test wrote no verdicts")
        return 1
    disagreements = 0
    for case in cases:
        schema = case["schema"]
        try:
            Draft202012Validator.check_schema(schema)
        except SchemaError as error:
            print(f"jsonschema refuses the schema {json.dumps(schema)}: {error.message}")
            disagreements += 1
            continue
        if "instance" not in case:
            continue  # a schema written for the meta-schema check alone
        instance, ours = case["instance"], case["valid"]
        theirs = Draft202012Validator(schema).is_valid(instance)
        if theirs != ours:
            print(f"disagreement: ours {ours}, jsonschema {theirs}\n"
                  f"  schema   {json.dumps(schema)}\n  instance {json.dumps(instance)}")
            disagreements += 1
    print(f"{len(cases)} verdicts compared, {disagreements} disagreements")
    return 1 if disagreements or run.returncode != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
