// Shows that the schema check fails where it must and forgives only its one
// reviewed exception, on a small schema and documents of its own.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const {spawnSync} = require('child_process');

try {
  require('graphql');
} catch (e) {
  console.log('cannot test the GraphQL schema check: the node package graphql is not installed');
  process.exit(process.env.CI === 'true' ? 1 : 77);
}

const checker = path.join(__dirname, 'check_graphql_schema.js');
const schema = `
type Query { node(id: ID!): Node viewer: User }
interface Node { id: ID! }
type User implements Node { id: ID! login: String! friends(first: Int, last: Int): [User] }
type Payload { clientMutationId: String }
input UpdateIssueInput { id: ID! title: String }
input UpdateProjectV2FieldInput { fieldId: ID! name: String }
type Mutation {
  updateIssue(input: UpdateIssueInput!): Payload
  updateProjectV2Field(input: UpdateProjectV2FieldInput!): Payload
}
`;
const goodRows = [
  {key: 'READ', document: 'query($first:Int!){viewer{login friends(first:$first){id}}}'},
  {key: 'UPDATE_ISSUE', document: 'mutation($input:UpdateIssueInput!){updateIssue(input:$input){clientMutationId}}'},
  {key: 'REPLACE', document: 'mutation($input:UpdateProjectV2FieldInput!){updateProjectV2Field(input:$input){clientMutationId}}'},
];

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'graphql-schema-check-'));
let failures = 0;

function run(name, {schemaText = schema, rows = goodRows, log = []}, expected) {
  const dir = fs.mkdtempSync(path.join(work, 'case-'));
  fs.writeFileSync(path.join(dir, 'schema.graphql'), schemaText);
  fs.writeFileSync(path.join(dir, 'rows.jsonl'), rows.map((r) => JSON.stringify(r)).join('\n'));
  fs.mkdirSync(path.join(dir, 'log'));
  fs.writeFileSync(path.join(dir, 'log', 'requests.jsonl'),
                   log.map((l) => JSON.stringify(l)).join('\n'));
  const result = spawnSync(process.execPath, [checker, path.join(dir, 'rows.jsonl')], {
    env: Object.assign({}, process.env, {
      GITHUB_GRAPHQL_SCHEMA: path.join(dir, 'schema.graphql'),
      GITHUB_FAKE_REQUEST_LOG: path.join(dir, 'log'),
    }),
    encoding: 'utf8',
  });
  const ok = result.status === expected;
  if (!ok) failures += 1;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}: exit ${result.status}, expected ${expected}`);
  if (!ok) console.log(result.stdout, result.stderr);
}

run('the good documents pass', {}, 0);
run('a misspelt field fails', {
  rows: [{key: 'READ', document: 'query($first:Int!){viewer{logn friends(first:$first){id}}}'}],
}, 1);
run('a literal page size fails', {
  rows: [{key: 'READ', document: 'query{viewer{login friends(first:5){id}}}'}],
}, 1);
run('a named operation fails', {
  rows: [{key: 'READ', document: 'query Named($first:Int!){viewer{friends(first:$first){id}}}'}],
}, 1);
run('logged variables with a misspelt input member fail', {
  log: [{key: 'UPDATE_ISSUE', variables: {input: {id: 'I_1', titel: 'x'}}}],
}, 1);
run('a projectId in UpdateProjectV2FieldInput fails', {
  log: [{key: 'REPLACE', variables: {input: {fieldId: 'F', projectId: 'P'}}}],
}, 1);
run('stateInput in UpdateIssueInput is forgiven', {
  log: [{key: 'UPDATE_ISSUE', variables: {input: {id: 'I_1', stateInput: {state: 'CLOSED'}}}}],
}, 0);
run('only stateInput is forgiven beside another fault', {
  log: [{key: 'UPDATE_ISSUE', variables: {input: {id: 'I_1', stateInput: 1, titel: 'x'}}}],
}, 1);
run('an exception the schema no longer needs is stale', {
  schemaText: schema.replace('title: String }', 'title: String stateInput: String }'),
}, 1);

fs.rmSync(work, {recursive: true, force: true});
console.log(`${9 - failures} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
