// A stand-in back end for the unit tests, installed as the page's shell bridge: commands are
// answered from a script (typed by the command client's `Commands` map), fail with an error
// string, or never answer; every call is recorded; events are sent with `emit`. A command
// nobody scripted fails as the real dispatcher fails an unknown one: "Command NAME not found".
import type { CommandArgs, CommandName, CommandResult, EventName, Events } from '../commandClient';
import { installShellBridge, type ShellBridge, type ShellEvent } from '../shell/core';

type Reply<C extends CommandName> =
  | { kind: 'value'; value: CommandResult<C> | ((args: CommandArgs<C>) => CommandResult<C> | Promise<CommandResult<C>>) }
  | { kind: 'error'; error: string }
  | { kind: 'hang' };

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

/** A promise with its resolve and reject at hand, for answers a test releases itself. */
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeBackend {
  readonly calls: RecordedCall[] = [];
  private readonly standing = new Map<string, Reply<CommandName>>();
  private readonly queued = new Map<string, Array<Reply<CommandName>>>();
  private readonly listeners = new Map<string, Set<(e: ShellEvent) => void>>();

  constructor(readonly label = 'main') {}

  /** Every later call of `cmd` gets this answer (a value, or a function of the arguments). */
  answer<C extends CommandName>(cmd: C, value: Extract<Reply<C>, { kind: 'value' }>['value']): this {
    this.standing.set(cmd, { kind: 'value', value } as Reply<CommandName>);
    return this;
  }

  /** The next call of `cmd` only gets this answer; later ones fall back to the standing one. */
  answerOnce<C extends CommandName>(cmd: C, value: Extract<Reply<C>, { kind: 'value' }>['value']): this {
    this.enqueue(cmd, { kind: 'value', value } as Reply<CommandName>);
    return this;
  }

  /** Every later call of a shell operation ("plugin:dialog|open", …) gets this answer. */
  answerShell(op: `plugin:${string}`, value: unknown | ((args: Record<string, unknown> | undefined) => unknown)): this {
    this.standing.set(op, { kind: 'value', value } as Reply<CommandName>);
    return this;
  }

  /** The next call of a shell operation only gets this answer. */
  answerShellOnce(op: `plugin:${string}`, value: unknown): this {
    this.enqueue(op, { kind: 'value', value } as Reply<CommandName>);
    return this;
  }

  /** Every later call of `cmd` fails with `error`. */
  fail(cmd: CommandName, error: string): this {
    this.standing.set(cmd, { kind: 'error', error });
    return this;
  }

  failOnce(cmd: CommandName, error: string): this {
    this.enqueue(cmd, { kind: 'error', error });
    return this;
  }

  /** Every later call of `cmd` never answers. */
  hang(cmd: CommandName): this {
    this.standing.set(cmd, { kind: 'hang' });
    return this;
  }

  hangOnce(cmd: CommandName): this {
    this.enqueue(cmd, { kind: 'hang' });
    return this;
  }

  /** The argument objects of the calls of `cmd`, in order. */
  callsOf<C extends CommandName>(cmd: C): Array<CommandArgs<C>> {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args as CommandArgs<C>);
  }

  /** Sends an event to this page's listeners. */
  emit<E extends EventName>(event: E, payload: Events[E]): void {
    for (const handler of Array.from(this.listeners.get(event) ?? [])) {
      handler({ event, payload, windowLabel: this.label });
    }
  }

  /** Tells this window it gained (true) or lost (false) the focus. */
  emitFocus(focused: boolean): void {
    for (const handler of Array.from(this.listeners.get('vantorel://focus-changed') ?? [])) {
      handler({ event: 'vantorel://focus-changed', payload: focused, windowLabel: this.label });
    }
  }

  listenerCount(event: EventName): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** Becomes the page's shell bridge. */
  install(): this {
    installShellBridge(this.bridge());
    return this;
  }

  private enqueue(cmd: string, reply: Reply<CommandName>) {
    const list = this.queued.get(cmd) ?? [];
    list.push(reply);
    this.queued.set(cmd, list);
  }

  private bridge(): ShellBridge {
    return {
      label: this.label,
      assetOrigin: 'vantorel://asset',
      invoke: (cmd, args) => {
        this.calls.push({ cmd, args: args === undefined ? undefined : structuredClone(args) });
        const reply = this.queued.get(cmd)?.shift() ?? this.standing.get(cmd);
        if (!reply) return Promise.reject(`Command ${cmd} not found`);
        if (reply.kind === 'hang') return new Promise(() => {});
        if (reply.kind === 'error') return Promise.reject(reply.error);
        const v = reply.value;
        return Promise.resolve(typeof v === 'function' ? (v as (a: unknown) => unknown)(args) : v);
      },
      listen: (event, handler) => {
        const set = this.listeners.get(event) ?? new Set();
        set.add(handler);
        this.listeners.set(event, set);
        return () => set.delete(handler);
      },
    };
  }
}

/** Lets every pending promise callback run (with fake timers too). */
export async function flush(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
