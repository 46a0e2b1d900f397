// Lists every native command the page calls, read from its sources with the TypeScript compiler: the
// first cell of each row of the action table (ACTIONS) and the first argument of every call of a
// function named `invoke` or `invokeCommand`. One line per call: NAME, a tab, FILE:LINE.
//   node scripts/command-calls.mjs [FOLDER]     (default: the page's src/)
// The native tests hold this list against the command table. A name that is not written out at its
// call could not be held against anything, so such a call fails the listing, except in ipc/, whose
// functions only pass on the names their callers wrote.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const CALLERS = new Set(["invoke", "invokeCommand"]);
const FORWARDING_FOLDER = "ipc";

function* sourceFiles(folder) {
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) yield* sourceFiles(path);
    else if (/\.tsx?$/.test(entry.name) && !entry.name.endsWith(".d.ts")) yield path;
  }
}

function writtenName(node) {
  return node && (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) ? node.text : null;
}

function calleeName(call) {
  const callee = call.expression;
  if (ts.isIdentifier(callee)) return callee.text;
  if (ts.isPropertyAccessExpression(callee)) return callee.name.text;
  return null;
}

// `{...} as const satisfies T` is still the table.
function bare(node) {
  while (node && (ts.isAsExpression(node) || ts.isSatisfiesExpression(node) || ts.isParenthesizedExpression(node))) {
    node = node.expression;
  }
  return node;
}

function actionRows(declaration) {
  const table = bare(declaration.initializer);
  if (!table || !ts.isObjectLiteralExpression(table)) return [];
  return table.properties.map((row) => {
    const cells = ts.isPropertyAssignment(row) ? bare(row.initializer) : null;
    return { node: row, name: cells && ts.isArrayLiteralExpression(cells) ? writtenName(cells.elements[0]) : null };
  });
}

/** The calls found under `folder`: `calls` with their names, `unwritten` the places of those without. */
export function commandCalls(folder) {
  const calls = [];
  const unwritten = [];
  for (const path of sourceFiles(folder)) {
    const source = ts.createSourceFile(path, readFileSync(path, "utf8"), ts.ScriptTarget.Latest, true);
    const where = (node) => `${path}:${source.getLineAndCharacterOfPosition(node.getStart(source)).line + 1}`;
    const forwards = relative(folder, path).split(sep)[0] === FORWARDING_FOLDER;
    const found = (node, name, mayForward) => {
      if (name !== null) calls.push({ name, where: where(node) });
      else if (!mayForward) unwritten.push(where(node));
    };
    const visit = (node) => {
      if (ts.isVariableDeclaration(node) && ts.isIdentifier(node.name) && node.name.text === "ACTIONS") {
        for (const row of actionRows(node)) found(row.node, row.name, false);
      } else if (ts.isCallExpression(node) && CALLERS.has(calleeName(node))) {
        found(node, writtenName(node.arguments[0]), forwards);
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
  }
  return { calls, unwritten };
}

function main() {
  const folder = resolve(process.argv[2] ?? fileURLToPath(new URL("../src", import.meta.url)));
  const { calls, unwritten } = commandCalls(folder);
  for (const place of unwritten) {
    console.error(`${place}: a command is called by a name not written there; write the name at the call`);
  }
  if (calls.length === 0) console.error(`${folder}: no command calls found`);
  if (unwritten.length > 0 || calls.length === 0) process.exit(1);
  for (const { name, where } of calls) console.log(`${name}\t${where}`);
}

if (process.argv[1] !== undefined && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
