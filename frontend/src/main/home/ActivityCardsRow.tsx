// The activity card of its kind and the scheduled card, shown together when either has
// something to say.
import type { QueueItem } from '../../backend';
import { ScheduledCard, SummariesCard, UnderstandingCard } from './ActivityCards';
import { scheduledItems, type ActivityCard } from './homeText';
import { IndexingCard } from './IndexingCard';

export function ActivityCards({
  card,
  queue,
  footerOnIndexing,
}: {
  card: ActivityCard;
  queue: readonly QueueItem[];
  footerOnIndexing: boolean;
}) {
  if (card.kind === 'none' && scheduledItems(queue, Date.now()).length === 0) return null;
  return (
    <>
      {card.kind === 'indexing' && <IndexingCard progress={card.progress} showFooter={footerOnIndexing} />}
      {card.kind === 'understanding' && <UnderstandingCard done={card.done} total={card.total} />}
      {card.kind === 'summarizing' && <SummariesCard summary={card.summary} interrupted={card.interrupted} />}
      <ScheduledCard queue={queue} />
    </>
  );
}
