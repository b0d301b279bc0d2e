// Validates the Linear source's fixed documents against Linear's published
// schema with the reference GraphQL implementation, then every variables
// object the tests sent to the fake Linear (its request log) against its
// document's declarations, and fails on a document no test sent. Usage:
//   node linear_schema_check.js <print-documents program> <schema.graphql>
//        <request log> <list of documents not yet sent>
// LINEAR_FAKE_REQUEST_LOG, when set, names the request log instead. Exits 77
// (reported as skipped) when the schema or the graphql package is not there.
'use strict';
const fs = require('fs');
const { execFileSync } = require('child_process');

const [program, schemaPath, defaultLogPath, notYetPath] = process.argv.slice(2);
const logPath = process.env.LINEAR_FAKE_REQUEST_LOG || defaultLogPath;
let graphql;
try {
  graphql = require('graphql');
} catch (e) {
  console.log(`skipped: the graphql package is not installed (${e.message})`);
  process.exit(77);
}
if (!fs.existsSync(schemaPath)) {
  console.log(`skipped: no published schema at ${schemaPath}`);
  process.exit(77);
}
const schema = graphql.buildSchema(fs.readFileSync(schemaPath, 'utf8'));
const documents = JSON.parse(execFileSync(program, { encoding: 'utf8' }));
let failed = 0;
const operations = {};
for (const [name, text] of Object.entries(documents)) {
  const parsed = graphql.parse(text);
  operations[name] = parsed.definitions.find((d) => d.kind === graphql.Kind.OPERATION_DEFINITION);
  const errors = graphql.validate(schema, parsed);
  for (const error of errors) console.log(`${name}: ${error.message}`);
  if (errors.length) failed += 1;
}
console.log(`documents: ${Object.keys(documents).length - failed} valid, ${failed} invalid`);

// Every logged request: its variables as Linear would coerce them.
const lines = fs.existsSync(logPath)
  ? fs.readFileSync(logPath, 'utf8').split('\n').filter((line) => line !== '')
  : [];
const sent = new Set();
let refused = 0;
lines.forEach((line, index) => {
  let request;
  try {
    request = JSON.parse(line);
  } catch (e) {
    console.log(`${logPath}:${index + 1}: not JSON (${e.message})`);
    refused += 1;
    return;
  }
  const operation = operations[request.name];
  if (!operation) {
    console.log(`${logPath}:${index + 1}: no document named ${request.name}`);
    refused += 1;
    return;
  }
  sent.add(request.name);
  // A folded request sends both of its documents.
  for (const part of request.name.split('+')) sent.add(part);
  const { errors } = graphql.getVariableValues(
    schema, operation.variableDefinitions || [], request.variables);
  if (errors && errors.length) {
    for (const error of errors) {
      console.log(`${logPath}:${index + 1}: ${request.name}: ${error.message}`);
    }
    console.log(`  variables: ${JSON.stringify(request.variables)}`);
    refused += 1;
  }
});
console.log(`requests: ${lines.length - refused} valid, ${refused} invalid`);

// Coverage: every document is sent by some test, except those listed as not
// yet sent. A listed document that a test sends now is only noted: the check
// is skipped where the schema is not beside the project, so a test landing
// elsewhere must not turn it red here.
const notYet = new Set(
  fs.readFileSync(notYetPath, 'utf8').split('\n')
    .map((line) => line.replace(/#.*/, '').trim())
    .filter((line) => line !== ''));
let coverage = 0;
for (const name of Object.keys(documents)) {
  if (name.includes('+')) continue;  // a fold is covered by its parts
  if (sent.has(name) && notYet.has(name)) {
    console.log(`note: ${name} is sent by a test now; take it off ${notYetPath}`);
  } else if (!sent.has(name) && !notYet.has(name)) {
    console.log(`${name} was never sent by any test`);
    coverage += 1;
  }
}
for (const name of notYet) {
  if (!(name in documents)) {
    console.log(`${notYetPath} lists ${name}, which is no document`);
    coverage += 1;
  }
}
console.log(`documents sent: ${sent.size} of ${Object.keys(documents).length}, ` +
            `${notYet.size} listed as not yet sent`);
process.exit(failed || refused || coverage ? 1 : 0);
