// Which keys a page-wide key map may take, decided from the focused element: arrows, Enter
// and Space belong to the search input, a result row or the page background, and are left to
// a focused text field or control otherwise. Pure functions over DOM elements.

const INTERACTIVE_TAGS = new Set(['BUTTON', 'A', 'INPUT', 'TEXTAREA', 'SELECT', 'SUMMARY']);
const TEXT_ENTRY_TAGS = new Set(['INPUT', 'TEXTAREA', 'SELECT']);
const INTERACTIVE_ROLES = new Set([
  'button', 'link', 'menuitem', 'menuitemcheckbox', 'menuitemradio', 'tab', 'checkbox', 'radio',
  'switch', 'option', 'combobox', 'textbox', 'slider', 'spinbutton',
]);

type Focused = Element | null | undefined;

function editable(el: Element): boolean {
  return el instanceof HTMLElement && el.isContentEditable;
}

export function isSearchInput(el: Focused): boolean {
  return !!el && el.getAttribute('data-vn-search-input') === '1';
}

export function isInResultRow(el: Focused): boolean {
  return !!el && el.closest('[data-vn-result-row]') !== null;
}

/** No focused element, or the focus rests on the page itself. */
export function isPageBackground(el: Focused): boolean {
  return !el || el === el.ownerDocument.body || el === el.ownerDocument.documentElement;
}

export function isTextEntry(el: Focused): boolean {
  return !!el && (TEXT_ENTRY_TAGS.has(el.tagName) || editable(el));
}

export function isInteractive(el: Focused): boolean {
  if (!el) return false;
  if (INTERACTIVE_TAGS.has(el.tagName) || editable(el)) return true;
  const role = el.getAttribute('role');
  return role !== null && INTERACTIVE_ROLES.has(role.toLowerCase());
}

/** Arrow keys move the result selection. */
export function ownsArrowKeys(el: Focused): boolean {
  return isSearchInput(el) || isInResultRow(el) || isPageBackground(el);
}

/** Enter searches or opens. */
export function ownsEnter(el: Focused): boolean {
  return isSearchInput(el) || isInResultRow(el);
}

/** Space previews the selected result. */
export function ownsSpace(el: Focused): boolean {
  return isInResultRow(el) || (!isTextEntry(el) && !isInteractive(el));
}
