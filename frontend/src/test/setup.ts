// Runs before every unit-test file: each test starts with an empty DOM, empty local storage,
// real timers and no shell bridge.
import { cleanup } from '@testing-library/react';
import { afterEach, vi } from 'vitest';
import { installShellBridge } from '../shell/core';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  localStorage.clear();
  installShellBridge(undefined);
  document.documentElement.className = '';
  document.body.className = '';
});
