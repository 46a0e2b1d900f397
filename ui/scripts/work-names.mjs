// Lists the names of the work the page takes over, read from its sources with the TypeScript compiler:
// the strings of the array WORK_NAMES in src/state/work.ts, one a line.
//   node scripts/work-names.mjs [FILE]     (default: the page's src/state/work.ts)
// The native tests hold this list against the native side's own (src/core/running_work.hpp). A name
// that is not written out in the list could not be held against anything, so it fails the listing.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

// `[...] as const` is still the list.
function bare(node) {
  while (node && (ts.isAsExpression(node) || ts.isSatisfiesExpression(node) || ts.isParenthesizedExpression(node))) {
    node = node.expression;
  }
  return node;
}

/** The names in the file's WORK_NAMES: `names`, and `unwritten` the places of elements that are no string. */
export function workNames(path) {
  const source = ts.createSourceFile(path, readFileSync(path, "utf8"), ts.ScriptTarget.Latest, true);
  const names = [];
  const unwritten = [];
  let found = false;
  const visit = (node) => {
    if (ts.isVariableDeclaration(node) && ts.isIdentifier(node.name) && node.name.text === "WORK_NAMES") {
      const list = bare(node.initializer);
      if (list && ts.isArrayLiteralExpression(list)) {
        found = true;
        for (const element of list.elements) {
          if (ts.isStringLiteral(element) || ts.isNoSubstitutionTemplateLiteral(element)) names.push(element.text);
          else unwritten.push(`${path}:${source.getLineAndCharacterOfPosition(element.getStart(source)).line + 1}`);
        }
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return { found, names, unwritten };
}

function main() {
  const path = resolve(process.argv[2] ?? fileURLToPath(new URL("../src/state/work.ts", import.meta.url)));
  const { found, names, unwritten } = workNames(path);
  for (const place of unwritten) console.error(`${place}: a work's name is not written out in WORK_NAMES`);
  if (!found || names.length === 0) console.error(`${path}: no WORK_NAMES list found`);
  if (unwritten.length > 0 || !found || names.length === 0) process.exit(1);
  for (const name of names) console.log(name);
}

if (process.argv[1] !== undefined && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
