// The code previewer's tables: the highlighter language of an extension and the keyword
// lists of the simple highlighter that shows the passage until the file is loaded. Pure.
export const LANGUAGE_OF: Readonly<Record<string, string>> = {
  py: 'python', js: 'javascript', jsx: 'javascript', ts: 'typescript', tsx: 'typescript', rs: 'rust', go: 'go',
  java: 'java', c: 'c', h: 'c', cpp: 'cpp', hpp: 'cpp', html: 'xml', xml: 'xml', css: 'css', scss: 'scss',
  less: 'less', json: 'json', yaml: 'yaml', yml: 'yaml', toml: 'ini', ini: 'ini', sh: 'bash', bash: 'bash',
  sql: 'sql', lua: 'lua', rb: 'ruby', php: 'php', swift: 'swift', kt: 'kotlin', scala: 'scala', md: 'markdown',
};

const TS = 'function const let var return if else for while class import export from async await new this interface type enum extends readonly null undefined true false';
const KEYWORDS: Record<string, string> = {
  py: 'def class import from return if else elif for while try except with as in not and or True False None self async await yield lambda',
  js: 'function const let var return if else for while class import export from async await new this try catch throw typeof null undefined true false',
  ts: TS,
  tsx: TS.split(' ').filter((w) => !['enum', 'extends', 'readonly'].includes(w)).join(' '),
  rs: 'fn let mut pub struct enum impl use mod return if else for while match self Self true false async await trait where type const',
  go: 'func var const return if else for range switch case type struct interface package import defer go chan map nil true false',
  java: 'public private protected class interface extends implements return if else for while new this static void int String boolean null true false import try catch throw',
  html: 'html head body div span p a img input button form table ul li h1 h2 h3 section header footer nav main meta link script style',
  css: 'color background margin padding border display flex grid width height font position overflow transition transform opacity',
  sql: 'SELECT FROM WHERE INSERT UPDATE DELETE CREATE ALTER DROP TABLE INDEX JOIN ON AND OR NOT NULL ORDER BY GROUP LIMIT AS INTO VALUES SET',
};

export function keywordsOf(ext: string): Set<string> {
  return new Set((KEYWORDS[ext] ?? KEYWORDS.js).split(' '));
}

export type TokenKind = 'plain' | 'comment' | 'keyword' | 'string' | 'number' | 'term';

/** One line of the simple highlighter as coloured tokens. */
export function simpleTokens(line: string, keywords: Set<string>, terms: readonly string[]): Array<{ text: string; kind: TokenKind }> {
  const trimmed = line.trimStart();
  if (trimmed.startsWith('//') || trimmed.startsWith('#') || trimmed.startsWith('--') || trimmed.startsWith('/*')) {
    return [{ text: line, kind: 'comment' }];
  }
  const lowerTerms = terms.map((t) => t.toLowerCase());
  const out: Array<{ text: string; kind: TokenKind }> = [];
  for (const m of line.matchAll(/("(?:[^"\\]|\\.)*"?|'(?:[^'\\]|\\.)*'?|`[^`]*`?)|(\b\d+(?:\.\d+)?\b)|([\p{L}_$][\p{L}\p{N}_$]*)|(\s+|.)/gu)) {
    const [text, str, num, word] = m;
    let kind: TokenKind = 'plain';
    if (str) kind = 'string';
    else if (num) kind = 'number';
    else if (word && lowerTerms.includes(word.toLowerCase())) kind = 'term';
    else if (word && keywords.has(word)) kind = 'keyword';
    const last = out[out.length - 1];
    if (last && last.kind === kind && kind === 'plain') last.text += text;
    else out.push({ text, kind });
  }
  return out;
}
