// The start of every page: the stored theme goes on the document root before anything is
// drawn, the page-wide setup runs, the page's body classes are set and its root component is
// rendered into the empty #root element. Called once, by each page's entry module.
import { StrictMode, type ReactNode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { setupPage } from './globals';
import { applyTheme, readStoredTheme } from './theme';
import './styles.css';

export function bootPage(node: ReactNode, bodyClasses: readonly string[] = []): void {
  applyTheme(readStoredTheme());
  setupPage();
  document.body.classList.add(...bodyClasses);
  const root = document.getElementById('root');
  if (!root) throw new Error('the page has no #root element');
  // The first render runs at once, inside this module's evaluation, rather than in a task
  // of its own after it: the first view is in the document before the next frame is drawn.
  const reactRoot = createRoot(root);
  flushSync(() => reactRoot.render(<StrictMode>{node}</StrictMode>));
}
