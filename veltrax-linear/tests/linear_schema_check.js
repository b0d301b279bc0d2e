// Validates the Linear source's fixed documents against Linear's published
// schema with the reference GraphQL implementation. Usage:
//   node linear_schema_check.js <print-documents program> <schema.graphql>
// Exits 77 (reported as skipped) when the schema or the graphql package is
// not there.
'use strict';
const fs = require('fs');
const { execFileSync } = require('child_process');

const [program, schemaPath] = process.argv.slice(2);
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
for (const [name, text] of Object.entries(documents)) {
  const errors = graphql.validate(schema, graphql.parse(text));
  for (const error of errors) console.log(`${name}: ${error.message}`);
  if (errors.length) failed += 1;
}
console.log(`${Object.keys(documents).length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
