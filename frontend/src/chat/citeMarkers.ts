// Citation numbers in an answer's Markdown: every "[n]" is swapped for a private-use marker
// before parsing (so that the Markdown parser leaves it alone), and a syntax-tree pass that
// runs after the sanitiser turns the markers back: into citation elements in running text,
// into "[n]" again inside code and in attribute values. Pure; page script thread.
import type { Element, ElementContent, Root, RootContent, Text } from 'hast';

const OPEN = '\uE000CITE\uE001';
const CLOSE = '\uE002';
const MARKER = /\uE000CITE\uE001(\d+)\uE002/g;

export function markCitations(content: string): string {
  return content.replace(/\[(\d+)\]/g, `${OPEN}$1${CLOSE}`);
}

export function unmarkCitations(text: string): string {
  return text.replace(MARKER, '[$1]');
}

/** The tag of a citation element; its `dataCite` property holds the number. */
export const CITE_TAG = 'sup';

// Text here keeps its brackets: code shows what the model wrote, a link's text is already a
// control of its own.
const LITERAL = new Set(['code', 'pre', 'a']);

function splitText(node: Text): ElementContent[] {
  const out: ElementContent[] = [];
  let last = 0;
  for (const m of node.value.matchAll(MARKER)) {
    if (m.index > last) out.push({ type: 'text', value: node.value.slice(last, m.index) });
    out.push({
      type: 'element',
      tagName: CITE_TAG,
      properties: { dataCite: m[1] },
      children: [{ type: 'text', value: m[1] }],
    });
    last = m.index + m[0].length;
  }
  if (last === 0) return [node];
  if (last < node.value.length) out.push({ type: 'text', value: node.value.slice(last) });
  return out;
}

function restoreProperties(el: Element): void {
  for (const [k, v] of Object.entries(el.properties)) {
    if (typeof v === 'string') el.properties[k] = unmarkCitations(v);
    else if (Array.isArray(v)) el.properties[k] = v.map((x) => (typeof x === 'string' ? unmarkCitations(x) : x));
  }
}

function walk(children: Array<RootContent | ElementContent>, literal: boolean): Array<RootContent | ElementContent> {
  const out: Array<RootContent | ElementContent> = [];
  for (const child of children) {
    if (child.type === 'text') {
      if (literal) out.push({ ...child, value: unmarkCitations(child.value) });
      else out.push(...splitText(child));
    } else if (child.type === 'element') {
      restoreProperties(child);
      child.children = walk(child.children, literal || LITERAL.has(child.tagName)) as ElementContent[];
      out.push(child);
    } else {
      out.push(child);
    }
  }
  return out;
}

/** The syntax-tree plugin; it must run after the sanitiser, which would drop its elements'
 * data properties. */
export function rehypeCitations() {
  return (tree: Root) => {
    tree.children = walk(tree.children, false) as RootContent[];
  };
}

/** The answer as copied: bracketed numbers removed, runs of spaces collapsed, trimmed. */
export function copyableAnswer(content: string): string {
  return content
    .replace(/\[\d+\]/g, '')
    .replace(/ {2,}/g, ' ')
    .trim();
}
