// Where a dropdown's panel goes: below its trigger when it fits (or when there is more room
// below than above), else flipped above it; never past the window's 12-pixel margins.
// The bottom fraction keeps a panel out of the lower part of the window unless it flips.
// Pure function.
export interface AnchorRect {
  left: number;
  top: number;
  bottom: number;
}

export interface Placement {
  left: number;
  top: number;
  width: number;
  maxHeight: number;
}

const MARGIN = 12;
const GAP = 6;

export function placePopover(
  anchor: AnchorRect,
  wantedWidth: number,
  wantedMaxHeight = 380,
  bottomFraction = 1,
  windowWidth = window.innerWidth,
  windowHeight = window.innerHeight,
): Placement {
  const width = Math.min(wantedWidth, windowWidth - 2 * MARGIN);
  let left = anchor.left;
  if (left + width > windowWidth - MARGIN) left = Math.max(MARGIN, windowWidth - MARGIN - width);
  if (left < MARGIN) left = MARGIN;
  const roomBelow = Math.min(
    Math.max(160, windowHeight * bottomFraction - anchor.bottom - GAP),
    windowHeight - anchor.bottom - MARGIN - GAP,
  );
  const roomAbove = anchor.top - MARGIN - GAP;
  if (wantedMaxHeight <= roomBelow || roomBelow >= roomAbove) {
    return { left, top: anchor.bottom + GAP, width, maxHeight: Math.max(160, roomBelow) };
  }
  const maxHeight = Math.max(160, roomAbove);
  return { left, top: anchor.top - GAP - Math.min(wantedMaxHeight, maxHeight), width, maxHeight };
}
