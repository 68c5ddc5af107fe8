import { describe, expect, it, vi } from 'vitest';
import { deferred, flush } from '../../test/fakeBackend';
import { createOrderSender, mergedOrder } from './queueOrder';

describe('the queue order sender', () => {
  // A back end that applies each order when it handles the call; the test decides when each
  // call is handled, in any order.
  const backend = () => {
    let queue = ['a', 'b', 'c', 'd', 'e', 'f'];
    const calls: Array<{ order: string[]; answer: ReturnType<typeof deferred<null>> }> = [];
    const send = (order: string[]) => {
      const answer = deferred<null>();
      calls.push({ order, answer });
      return answer.promise.then(() => {
        queue = order;
        return null;
      });
    };
    return { send, calls, queue: () => queue };
  };

  it('sends a drag past five cards one call at a time and ends in the final order', async () => {
    const b = backend();
    const sender = createOrderSender(b.send);
    const passes = [
      ['b', 'a', 'c', 'd', 'e', 'f'],
      ['b', 'c', 'a', 'd', 'e', 'f'],
      ['b', 'c', 'd', 'a', 'e', 'f'],
      ['b', 'c', 'd', 'e', 'a', 'f'],
      ['b', 'c', 'd', 'e', 'f', 'a'],
    ];
    for (const order of passes) sender.push(order);
    expect(b.calls.map((c) => c.order)).toEqual([passes[0]]);
    expect(sender.busy()).toBe(true);
    const idle = vi.fn();
    sender.whenIdle(idle);

    b.calls[0].answer.resolve(null);
    await flush();
    expect(b.calls.map((c) => c.order)).toEqual([passes[0], passes[4]]);
    expect(idle).not.toHaveBeenCalled();
    b.calls[1].answer.resolve(null);
    await flush();
    expect(b.queue()).toEqual(passes[4]);
    expect(idle).toHaveBeenCalledTimes(1);
    expect(sender.busy()).toBe(false);
  });

  it('goes on with the newest order after a failed call', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const b = backend();
    const sender = createOrderSender(b.send);
    sender.push(['f', 'a', 'b', 'c', 'd', 'e']);
    sender.push(['a', 'f', 'b', 'c', 'd', 'e']);
    b.calls[0].answer.reject('queue busy');
    await flush();
    expect(warn).toHaveBeenCalledWith('reorderIndexQueue failed:', 'queue busy');
    b.calls[1].answer.resolve(null);
    await flush();
    expect(b.queue()).toEqual(['a', 'f', 'b', 'c', 'd', 'e']);
    warn.mockRestore();
  });

  it('keeps the local order of paths still pending and adds new ones at the end', () => {
    expect(mergedOrder(['c', 'a', 'gone', 'b'], ['a', 'b', 'c', 'new'])).toEqual(['c', 'a', 'b', 'new']);
  });
});
