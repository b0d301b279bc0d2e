// Holds every GraphQL document of the operations table, and every variables
// object a test sent to the fake GitHub, against GitHub's published schema.
//
// Usage: node check_graphql_schema.js <rows.jsonl>, with GITHUB_GRAPHQL_SCHEMA naming
// the schema file and GITHUB_FAKE_REQUEST_LOG, when set, the folder of logged
// requests. Rows are {"key", "document"} lines; each log line is {"key", "variables"}.
// Exits 0 when everything holds, 1 on any finding, 77 when it cannot run
// here (no schema file), which CTest reports as skipped.
'use strict';
const fs = require('fs');
const path = require('path');

// The one reviewed exception, each entry beside its reason. An entry the
// schema no longer needs fails the check as stale, so the list only shrinks.
const EXCEPTIONS = [
  {
    type: 'UpdateIssueInput',
    member: 'stateInput',
    reason: 'the Parts send it; GitHub\'s schema as published in April 2026 lacks it; if the ' +
        'service refuses it, the close fails with GitHub\'s own error, reported as such',
  },
];

function cannotRun(why) {
  console.log(`cannot check the GraphQL documents: ${why}`);
  process.exit(process.env.CI === 'true' ? 1 : 77);
}

let graphql;
try {
  graphql = require('graphql');
} catch (e) {
  cannotRun('the node package graphql is not installed (Debian: node-graphql)');
}
const rowsPath = process.argv[2];
const schemaPath = process.env.GITHUB_GRAPHQL_SCHEMA;
const logFolder = process.env.GITHUB_FAKE_REQUEST_LOG;
if (!schemaPath || !fs.existsSync(schemaPath)) cannotRun(`GITHUB_GRAPHQL_SCHEMA names no schema file (${schemaPath})`);

const schema = graphql.buildSchema(fs.readFileSync(schemaPath, 'utf8'), {assumeValidSDL: true});
const findings = [];

for (const exception of EXCEPTIONS) {
  const type = schema.getType(exception.type);
  if (type && type.getFields && type.getFields()[exception.member]) {
    findings.push(`stale exception: ${exception.type} now defines ${exception.member}; ` +
                  'remove it from the list');
  }
}

function isForgiven(message) {
  return EXCEPTIONS.some(
      (e) => message.includes(`Field "${e.member}" is not defined by type "${e.type}"`));
}

const operations = new Map();
for (const line of fs.readFileSync(rowsPath, 'utf8').split('\n')) {
  if (line.trim() === '') continue;
  const {key, document} = JSON.parse(line);
  if (!/^(query|mutation)\(/.test(document)) {
    findings.push(`${key}: does not begin with "query(" or "mutation("`);
  }
  let ast;
  try {
    ast = graphql.parse(document);
  } catch (e) {
    findings.push(`${key}: ${e.message}`);
    continue;
  }
  const definitions = ast.definitions.filter((d) => d.kind === graphql.Kind.OPERATION_DEFINITION);
  if (definitions.length !== 1 || definitions[0].name) {
    findings.push(`${key}: is not one anonymous operation`);
  }
  for (const error of graphql.validate(schema, ast)) findings.push(`${key}: ${error.message}`);
  graphql.visit(ast, {
    Argument(node) {
      if ((node.name.value === 'first' || node.name.value === 'last') &&
          node.value.kind !== graphql.Kind.VARIABLE) {
        findings.push(`${key}: page size ${node.name.value} is written as a literal`);
      }
    },
  });
  if (definitions.length >= 1) operations.set(key, definitions[0]);
}

let logged = 0;
if (logFolder && fs.existsSync(logFolder)) {
  for (const file of fs.readdirSync(logFolder).sort()) {
    const text = fs.readFileSync(path.join(logFolder, file), 'utf8');
    text.split('\n').forEach((line, index) => {
      if (line.trim() === '') return;
      const where = `${file}:${index + 1}`;
      const {key, variables} = JSON.parse(line);
      const operation = operations.get(key);
      if (!operation) {
        findings.push(`${where}: logged a request of no known row ${key}`);
        return;
      }
      logged += 1;
      const result = graphql.getVariableValues(schema, operation.variableDefinitions || [],
                                               variables || {});
      for (const error of result.errors || []) {
        if (!isForgiven(error.message)) findings.push(`${where} ${key}: ${error.message}`);
      }
    });
  }
}

for (const finding of findings) console.log(finding);
console.log(`${operations.size} documents and ${logged} logged requests checked, ` +
            `${findings.length} findings`);
process.exit(findings.length === 0 ? 0 : 1);
