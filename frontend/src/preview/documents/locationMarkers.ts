// The location markers the extractors put into indexed text (U+FEFF "<<PAGE_BREAK:" kind ":"
// number ">>" U+FEFF): removing them, and cutting a text into the parts of one kind.
const MARKER = /\uFEFF<<PAGE_BREAK:[a-z]+:\d+>>\uFEFF/g;

export function stripMarkers(text: string): string {
  return text.replace(MARKER, '');
}

/** The parts of `text` between markers of `kind` ("slide", "section", …), markers of other
 * kinds removed. */
export function splitAtMarkers(text: string, kind: string): string[] {
  const pattern = new RegExp(`\\uFEFF<<PAGE_BREAK:${kind}:\\d+>>\\uFEFF`, 'g');
  return text.split(pattern).map(stripMarkers);
}
