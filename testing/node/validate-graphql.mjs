// Checks GraphQL documents against a schema.
//
//   node validate-graphql.mjs <schema.graphql>   < [{"name": ..., "document": ..., "variables": ...}]
//
// Writes one JSON array to stdout: [{"name": ..., "errors": [text, ...]}], an empty list for a
// valid document. With "variables", the values are also coerced to the document's variable types.
// Exits 0 when every document is valid, 1 otherwise.
import { readFileSync } from 'node:fs';
import { buildSchema, parse, validate, getOperationAST } from 'graphql';
import { getVariableValues } from 'graphql/execution/values.js';

const schema = buildSchema(readFileSync(process.argv[2], 'utf8'));
const items = JSON.parse(readFileSync(0, 'utf8'));
let failed = false;
const results = items.map(({ name, document, variables }) => {
  const errors = [];
  try {
    const ast = parse(document);
    errors.push(...validate(schema, ast).map((e) => e.message));
    if (errors.length === 0 && variables !== undefined) {
      const operation = getOperationAST(ast);
      const coerced = getVariableValues(schema, operation.variableDefinitions ?? [], variables);
      errors.push(...(coerced.errors ?? []).map((e) => e.message));
    }
  } catch (e) {
    errors.push(e.message);
  }
  if (errors.length) failed = true;
  return { name, errors };
});
process.stdout.write(JSON.stringify(results));
process.exit(failed ? 1 : 0);
