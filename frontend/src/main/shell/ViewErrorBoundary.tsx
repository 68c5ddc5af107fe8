// Keeps a view's rendering fault inside the view: the title bar, sidebar and status bar stay
// usable, the view's place says it could not be shown, and "Try again" renders it afresh. The
// shell keys one boundary by the view, so switching views also starts over. The fault is
// written to the console as an error (a page test fails on it). Page thread only.
import { AlertOctagon } from 'lucide-react';
import { Component, type ErrorInfo, type ReactNode } from 'react';

interface Props {
  children: ReactNode;
}

interface State {
  error: string | null;
}

export class ViewErrorBoundary extends Component<Props, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error.message : String(error) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('[view] rendering failed:', error, info.componentStack ?? '');
  }

  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <div role="alert" data-vn-view-error className="flex flex-col items-center gap-3 py-16 text-center text-sm">
        <AlertOctagon size={22} aria-hidden="true" style={{ color: 'var(--danger-text)' }} />
        <p className="font-medium">This view could not be shown.</p>
        <p className="max-w-md break-words text-xs" style={{ color: 'var(--text-secondary)' }}>
          {this.state.error}
        </p>
        <button
          type="button"
          onClick={() => this.setState({ error: null })}
          className="rounded-md px-3 py-1 text-xs"
          style={{ background: 'var(--bg-hover)', border: '1px solid var(--border-color)', color: 'var(--text-primary)' }}
        >
          Try again
        </button>
      </div>
    );
  }
}
