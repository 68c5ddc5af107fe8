// Renders a view over a store of its own (a fresh one unless given), so that tests never
// share the page's store.
import { render, type RenderResult } from '@testing-library/react';
import type { ReactElement, ReactNode } from 'react';
import type { StoreApi } from 'zustand/vanilla';
import { AppStoreProvider, createAppStore, type AppStore, type AppState } from '../store/appStore';

export function renderWithStore(
  ui: ReactElement,
  state: Partial<AppState> = {},
  store: StoreApi<AppStore> = createAppStore(),
): RenderResult & { store: StoreApi<AppStore> } {
  store.setState(state);
  const wrapper = ({ children }: { children: ReactNode }) => (
    <AppStoreProvider value={store}>{children}</AppStoreProvider>
  );
  const result = render(ui, { wrapper });
  return { ...result, store };
}
