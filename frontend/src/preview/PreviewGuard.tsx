// The crash guard every previewer runs in: a previewer that throws while drawing is replaced
// by the universal text preview, with the reason in the console. Page script thread.
import { Component, type ReactNode } from 'react';

export class PreviewGuard extends Component<{ fallback: ReactNode; children: ReactNode }, { crashed: boolean }> {
  state = { crashed: false };

  static getDerivedStateFromError() {
    return { crashed: true };
  }

  componentDidCatch(error: unknown) {
    console.error('[preview] renderer crashed, using universal fallback:', error);
  }

  render() {
    return this.state.crashed ? this.props.fallback : this.props.children;
  }
}
