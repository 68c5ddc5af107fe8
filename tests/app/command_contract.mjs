// The one contract between the pages and the back end, checked both ways: every command the
// front end's command client names must be in the back end's command table and the other way
// round, every argument key the client sends is in lower camel case, and every key a built
// command body requires is one the client sends for that command.
// usage: node command_contract.mjs SOURCE_DIR
import { createRequire } from 'node:module';
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';

const source = process.argv[2];
const require = createRequire(join(source, 'frontend', 'package.json'));
const ts = require('typescript');

// The client's `Commands` interface: command name -> argument keys.
function clientCommands(file) {
  const text = readFileSync(file, 'utf8');
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true);
  const commands = new Map();
  ts.forEachChild(sf, (node) => {
    if (!ts.isInterfaceDeclaration(node) || node.name.text !== 'Commands') return;
    for (const member of node.members) {
      const name = member.name.text ?? member.name.getText(sf);
      const keys = [];
      const args = member.type?.members?.find((m) => m.name?.getText(sf) === 'args');
      if (args?.type && ts.isTypeLiteralNode(args.type)) {
        for (const m of args.type.members) keys.push(m.name.getText(sf));
      }
      commands.set(name, keys);
    }
  });
  return commands;
}

// The back end's table of names.
function tableNames(file) {
  const text = readFileSync(file, 'utf8');
  const body = text.slice(text.indexOf('kNames'), text.indexOf('};', text.indexOf('kNames')));
  return new Set([...body.matchAll(/"([a-z0-9_]+)"/g)].map((m) => m[1]));
}

// Keys each built command body requires: `table.add("name", ...)` up to the next one.
function requiredKeys(dirs) {
  const out = new Map();
  for (const dir of dirs) {
    if (!existsSync(dir)) continue;
    for (const f of readdirSync(dir)) {
      if (!f.endsWith('.cpp')) continue;
      const text = readFileSync(join(dir, f), 'utf8');
      const adds = [...text.matchAll(/table\.add\(\s*"([a-z0-9_]+)"/g)];
      adds.forEach((m, i) => {
        const block = text.slice(m.index, i + 1 < adds.length ? adds[i + 1].index : text.length);
        const keys = [...block.matchAll(/\.required<[^>]*>\(\s*"([A-Za-z0-9_]+)"\s*\)/g)].map((k) => k[1]);
        out.set(m[1], keys);
      });
    }
  }
  return out;
}

const client = clientCommands(join(source, 'frontend/src/commandClient.ts'));
// The table moves with the command layer: the first of its homes that exists.
const tableFile = ['src/commands/command_names.cpp', 'src/app/command_names.cpp']
  .map((f) => join(source, f))
  .find((f) => existsSync(f));
const table = tableFile ? tableNames(tableFile) : new Set();
const bodies = requiredKeys([join(source, 'src/app'), join(source, 'src/commands')]);
const faults = [];

if (client.size === 0) faults.push('no commands found in the client\'s Commands interface');
if (table.size === 0) faults.push('no command names found in the back end\'s table');
for (const name of client.keys()) {
  if (!table.has(name)) faults.push(`the client names "${name}", which the back end's table lacks`);
}
for (const name of table) {
  if (!client.has(name)) faults.push(`the back end's table names "${name}", which the client lacks`);
}
for (const [name, keys] of client) {
  for (const key of keys) {
    if (!/^[a-z][A-Za-z0-9]*$/.test(key)) faults.push(`"${name}" sends the key "${key}", not lower camel case`);
  }
}
for (const [name, keys] of bodies) {
  if (!table.has(name)) faults.push(`the body "${name}" is not in the back end's table of names`);
  const sent = client.get(name) ?? [];
  for (const key of keys) {
    if (!sent.includes(key)) faults.push(`"${name}" requires the key "${key}", which the client never sends`);
  }
}

if (faults.length > 0) {
  console.error(faults.join('\n'));
  process.exit(1);
}
console.log(
  `command contract: ${client.size} commands on both sides, ${bodies.size} built bodies' required keys sent`,
);
