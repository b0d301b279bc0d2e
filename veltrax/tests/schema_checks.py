#!/usr/bin/env python3
"""Holds `veltrax schema` and every command's JSON to an independent validator.

meta:        the bundle prints indented by two spaces with its members in byte
             order; every root and every `plugin_config` entry of it
             passes the draft 2020-12 meta-schema; every `$ref` resolves within
             its document and every `$defs` entry is referenced.
conformance: over a copy of examples/ (fresh HOME and XDG folders), every path
             of the printed `commands` runs with --json and its standard output
             validates against its root; a command that fails validates against
             `FailureDocument`.
validate:    one document, printed by a test that ran a command over a fake
             service, against a root of a bundle the test saved.
Usage: schema_checks.py meta|conformance <veltrax> <source dir>
       schema_checks.py validate <bundle file> <root> <document file>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

from jsonschema import Draft202012Validator


def run(program, args, cwd, env, stdin=""):
    return subprocess.run([program] + args, cwd=cwd, env=env, input=stdin,
                          capture_output=True, text=True, timeout=120)


def refs_in(value, found):
    if isinstance(value, dict):
        ref = value.get("$ref")
        if isinstance(ref, str):
            found.append(ref)
        for member in value.values():
            refs_in(member, found)
    elif isinstance(value, list):
        for member in value:
            refs_in(member, found)
    return found


def meta_problems(where, document):
    problems = []
    try:
        Draft202012Validator.check_schema(document)
    except Exception as error:  # noqa: BLE001 - any refusal is a finding
        problems.append(f"{where}: refused by the meta-schema: {error}")
    defs = document.get("$defs", {}) if isinstance(document, dict) else {}
    refs = refs_in(document, [])
    for ref in refs:
        if ref == "#":
            continue
        name = ref.removeprefix("#/$defs/")
        if name == ref or name not in defs:
            problems.append(f"{where}: $ref {ref} does not resolve within the document")
    used = {ref.removeprefix("#/$defs/") for ref in refs}
    for name in defs:
        if name not in used:
            problems.append(f"{where}: $defs entry {name} is never referenced")
    return problems


def check_meta(bundle):
    problems = []
    for name, root in bundle["roots"].items():
        problems += meta_problems(f"roots.{name}", root)
    for kind, schema in bundle["plugin_config"].items():
        problems += meta_problems(f"plugin_config.{kind}", schema)
    return problems


# One row per path of `commands`: (path, arguments after the path, stdin,
# the root its standard output answers to, whether it must succeed).
# Rows run in order over one copy of examples/, so a later row may use what
# an earlier one wrote. `{created}` is the id the `task create` row answered.
COMMENT = "A comment written by the conformance run.\n"
ROWS = [
    ("schema", [], "", None, True),
    ("config show", [], "", "EffectiveConfig", True),
    ("config trust", [], "", "ProjectTrust", True),
    ("config trust", ["--list"], "", "TrustedProjects", True),
    ("config trust", ["--revoke"], "", "ProjectTrust", True),
    ("config trust", ["{work}/no-such-folder"], "", "FailureDocument", False),
    ("sources list", [], "", "SourceListings", True),
    ("sources status-options", ["work"], "", "FailureDocument", False),
    ("sources fields", ["notes"], "", "FailureDocument", False),
    ("sources route", ["work", "--repository", "github.com/acme/site"], "", "SourceRoute",
     True),
    ("task list", [], "", "QueryResponseOfQualifiedTask", True),
    ("task show", ["work:ENG-1"], "", "TaskDetail", True),
    ("task show", ["ENG-1"], "", "FailureDocument", False),
    ("task show-many", ["work:ENG-1", "notes:write-the-guide"], "", "TaskDetails", True),
    ("task deps", ["work:ENG-3"], "", "QueryResponseOfQualifiedEdge", True),
    ("task copy", ["work:ENG-2", "--to", "notes", "--dry-run"], "", "CopyReport", True),
    ("task copy", ["work:ENG-2", "--to", "notes"], "", "CopyReport", True),
    ("task comment add", ["notes:write-the-guide"], COMMENT, "CommentWritten", True),
    ("task comment add", ["work:ENG-1"], COMMENT, "CommentWritten", True),
    ("task comment list", ["notes:write-the-guide"], "", "CommentList", True),
    ("task comment edit", ["notes:write-the-guide", "{comment}"], COMMENT, "CommentWritten",
     True),
    ("task comment delete", ["notes:write-the-guide", "{comment}"], "", "DeletedComment",
     True),
    ("task status set", ["notes:write-the-guide", "in-progress"], "", "TaskStatusSet", True),
    ("task status set", ["work:ENG-4", "todo"], "", "TaskStatusSet", True),
    ("task priority set", ["notes:write-the-guide", "high"], "", "TaskPrioritySet", True),
    ("task content set", ["work:ENG-3", "--file", "{work}/content.md"], "", "TaskContentSet", True),
    ("task metadata set", ["notes:write-the-guide", "conformance.area", "\"docs\""], "",
     "MetadataSet", True),
    ("task update", ["notes:write-the-guide", "--title", "Write the user guide"], "",
     "TaskUpdated", True),
    ("task update", ["ops:OPS-2", "--status", "done"], "", "TaskUpdated", True),
    ("task create", ["notes", "--project", "guide", "--title", "The cache drops entries",
                     "--template", "{templates}/bug.md", "--search-path", "{templates}",
                     "--no-interactive", "--var", "title=Entries vanish",
                     "--var", "steps=[fill the cache, restart]"], "",
     "TaskDetail", True),
    ("task render", ["{created}", "--search-path", "{templates}", "--dry-run"], "",
     "Regenerated", True),
    ("task answers", ["{created}"], "", "TemplateAnswers", True),
    ("task delete", ["notes:write-the-guide"], "", "FailureDocument", False),
    ("task delete", ["{created}", "--yes"], "", "ItemsDeleted", True),
    ("project list", [], "", "QueryResponseOfQualifiedProject", True),
    ("project show", ["work:launch"], "", "ProjectDetail", True),
    ("project deps", ["work:launch"], "", "QueryResponseOfQualifiedEdge", True),
    ("project graph", ["work:launch", "--format", "json"], "", "ProjectGraph", True),
    ("project copy", ["work:launch", "--to", "ops", "--dry-run"], "", "CopyReport", True),
    ("project copy", ["work:launch", "--to", "notes"], "", "CopyReport", True),
    ("project metadata set", ["notes:guide", "conformance.area", "\"docs\""], "",
     "MetadataSet", True),
    ("project create", ["notes", "--id", "handbook", "--title", "The handbook"], "",
     "QueryResponseOfQualifiedProject", True),
    ("project delete", ["notes:handbook", "--yes"], "", "ItemsDeleted", True),
    ("project render", ["notes:guide", "--dry-run"], "", "FailureDocument", False),
    ("project answers", ["notes:guide"], "", "FailureDocument", False),
    ("document list", [], "", "QueryResponseOfQualifiedDocument", True),
    ("document show", ["work:beta-notes"], "", "DocumentDetail", True),
    ("document copy", ["work:beta-notes", "--to", "notes", "--dry-run"], "", "CopyReport",
     True),
    ("document metadata set", ["notes:style", "conformance.area", "\"docs\""], "",
     "MetadataSet", True),
    ("document create", ["notes", "--project", "guide", "--title", "Release checklist"],
     "Steps to release.\n", "DocumentDetail", True),
    ("document render", ["notes:style", "--dry-run"], "", "FailureDocument", False),
    ("document answers", ["notes:style"], "", "FailureDocument", False),
    ("document delete", ["notes:style", "--dry-run"], "", "ItemsDeleted", True),
    ("label list", [], "", "QueryResponseOfQualifiedLabel", True),
    ("search", ["cache"], "", "QueryResponseOfSearchHit", True),
    ("cache clear", [], "", "CacheCleared", True),
    ("template variables", ["{templates}/bug.md", "--search-path", "{templates}"], "",
     "TemplateVariables", True),
    ("template render", ["{templates}/bug.md", "--search-path", "{templates}",
                         "--no-interactive", "--var", "title=Broken"], "",
     "RenderedTemplate", True),
]


class Missing(dict):
    """What an earlier row left unset reads as an id no source holds."""

    def __missing__(self, key):
        return f"notes:no-{key}"


def conformance(program, source_dir, bundle_text_of):
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        work = os.path.join(tmp, "examples")
        shutil.copytree(os.path.join(source_dir, "examples"), work, symlinks=True)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(tmp, "home"),
               "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
               "XDG_CACHE_HOME": os.path.join(tmp, "cache"), "LANG": "C.UTF-8"}
        for folder in ("home", "config", "cache"):
            os.makedirs(os.path.join(tmp, folder))
        bundle = bundle_text_of(lambda args: run(program, args, work, env))
        roots = bundle["roots"]
        covered = {row[0] for row in ROWS}
        for path in bundle["commands"]:
            if path not in covered:
                problems.append(f"`{path}` has no row in the conformance table")
        values = {"templates": os.path.join(work, "templates"), "work": work}
        with open(os.path.join(work, "content.md"), "w", encoding="utf-8") as content:
            content.write("New content.\n")
        for path, args, stdin, root, must_succeed in ROWS:
            if path == "schema":
                continue
            args = [arg.format_map(Missing(values)) for arg in args]
            command = path.split(" ") + args
            flags = [] if path == "project graph" else ["--json"]
            done = run(program, flags + command, work, env, stdin)
            shown = " ".join(command)
            if must_succeed and done.returncode not in (0, 4):
                problems.append(f"`{shown}` failed ({done.returncode}): {done.stderr.strip()}")
                continue
            if not must_succeed and done.returncode == 0:
                problems.append(f"`{shown}` was expected to fail and answered")
            if done.returncode == 2:
                problems.append(f"`{shown}` was refused as a command line: {done.stderr.strip()}")
                continue
            name = root if done.returncode in (0, 4) else "FailureDocument"
            try:
                document = json.loads(done.stdout)
            except json.JSONDecodeError as error:
                problems.append(f"`{shown}` printed no JSON document: {error}")
                continue
            for problem in validation_problems(roots, name, document)[:3]:
                problems.append(f"`{shown}` {problem}")
            if path == "task create" and done.returncode == 0:
                values["created"] = document["items"][0]["id"]
            if path == "task comment add" and args[0].startswith("notes:"):
                values["comment"] = document["id"]
    return problems


def validation_problems(roots, name, document):
    if name not in roots:
        return [f"the bundle has no root {name}"]
    errors = sorted(Draft202012Validator(roots[name]).iter_errors(document),
                    key=lambda e: list(e.absolute_path))
    return [f"against {name}: {list(error.absolute_path)}: {error.message[:300]}"
            for error in errors]


def validate(bundle_file, name, document_file):
    with open(bundle_file, encoding="utf-8") as bundle, \
            open(document_file, encoding="utf-8") as document:
        return validation_problems(json.load(bundle)["roots"], name, json.load(document))


def print_bundle(call, problems=None):
    done = call(["schema"])
    if done.returncode != 0:
        sys.exit(f"veltrax schema failed ({done.returncode}): {done.stderr}")
    bundle = json.loads(done.stdout)
    # Code point order is the byte order of the UTF-8 text.
    ordered = json.dumps(bundle, indent=2, ensure_ascii=False, sort_keys=True) + "\n"
    if problems is not None and done.stdout != ordered:
        problems.append("the printed bundle is not indented by two spaces, with every object's "
                        "members in byte order and every character written as itself")
    return bundle


def main():
    if sys.argv[1] == "validate":
        problems = validate(*sys.argv[2:5])
        for problem in problems:
            print(problem)
        return 1 if problems else 0
    mode, program, source_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    if mode == "meta":
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=tmp, XDG_CACHE_HOME=tmp)
            problems = []
            bundle = print_bundle(lambda args: run(program, args, tmp, env), problems)
        problems += check_meta(bundle)
        checked = len(bundle["roots"]) + len(bundle["plugin_config"])
    else:
        problems = conformance(program, source_dir, print_bundle)
        checked = len(ROWS) - 1
    for problem in problems:
        print(problem)
    print(f"{checked - min(len(problems), checked)} passed, {len(problems)} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
