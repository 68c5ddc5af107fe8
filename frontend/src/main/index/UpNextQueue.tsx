// The pending part of "Up next": the queued folders' cards in queue order, re-ordered by
// dragging their handles. Each pass of a dragged card over another sends the whole pending
// order (one call at a time); while a drag or its calls last the list keeps its own order,
// then it shows the store's queue again.
import { Reorder, useDragControls } from 'framer-motion';
import { GripVertical } from 'lucide-react';
import { useMemo, useRef, useState, type ReactNode, type RefObject } from 'react';
import { reorderIndexQueue } from '../../commandClient';
import { Tooltip } from '../../components/Tooltip';
import type { PlacedFolder } from './indexRules';
import { createOrderSender, mergedOrder } from './queueOrder';

function QueueCard({
  placed,
  bounds,
  onDragStart,
  onDragEnd,
  children,
}: {
  placed: PlacedFolder;
  bounds: RefObject<HTMLDivElement | null>;
  onDragStart: () => void;
  onDragEnd: () => void;
  children: (handle: ReactNode) => ReactNode;
}) {
  const controls = useDragControls();
  const handle = (
    <Tooltip content="Drag to reorder · drag to the top to index next">
      <button
        type="button"
        aria-label="Drag to reorder"
        data-vn-drag-handle
        onPointerDown={(e) => controls.start(e)}
        className="cursor-grab touch-none rounded p-0.5"
        style={{ color: 'var(--text-secondary)' }}
      >
        <GripVertical size={14} aria-hidden="true" />
      </button>
    </Tooltip>
  );
  return (
    <Reorder.Item
      as="div"
      value={placed.folder.path}
      dragListener={false}
      dragControls={controls}
      dragConstraints={bounds}
      dragElastic={0.08}
      whileDrag={{ scale: 1.02, boxShadow: '0 8px 24px rgba(0, 0, 0, 0.25)', zIndex: 1 }}
      transition={{ type: 'spring', stiffness: 700, damping: 40 }}
      onDragStart={onDragStart}
      onDragEnd={onDragEnd}
      style={{ position: 'relative', borderRadius: 8 }}
    >
      {children(handle)}
    </Reorder.Item>
  );
}

export function UpNextQueue({
  pending,
  renderCard,
}: {
  pending: PlacedFolder[];
  renderCard: (placed: PlacedFolder, handle: ReactNode) => ReactNode;
}) {
  const sender = useMemo(() => createOrderSender((order) => reorderIndexQueue(order)), []);
  const [local, setLocal] = useState<string[] | null>(null);
  const bounds = useRef<HTMLDivElement>(null);
  const dragging = useRef(false);
  const byPath = new Map(pending.map((p) => [p.folder.path, p]));
  const storeOrder = pending.map((p) => p.folder.path);
  const order = local ? mergedOrder(local, storeOrder) : storeOrder;
  const reorder = (next: string[]) => {
    setLocal(next);
    sender.push(next);
  };
  const started = () => {
    dragging.current = true;
    setLocal((l) => l ?? storeOrder);
  };
  const ended = () => {
    dragging.current = false;
    sender.whenIdle(() => {
      if (!dragging.current) setLocal(null);
    });
  };
  return (
    <Reorder.Group ref={bounds} as="div" axis="y" values={order} onReorder={reorder} data-vn-queue className="flex flex-col gap-2">
      {order.map((path) => {
        const placed = byPath.get(path);
        if (!placed) return null;
        return (
          <QueueCard key={path} placed={placed} bounds={bounds} onDragStart={started} onDragEnd={ended}>
            {(handle) => renderCard(placed, handle)}
          </QueueCard>
        );
      })}
    </Reorder.Group>
  );
}
