// Number formats of the page.

/** Bytes as mebibytes with exactly one decimal digit: 1572864 gives "1.5 MB". */
export function formatMegabytes(bytes: number): string {
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

/**
 * A count with digit grouping in the web view's own locale (not the page language): the
 * player's system decides whether 1250 reads 1,250 or 1.250.
 */
export function formatCount(n: number): string {
  return new Intl.NumberFormat(undefined).format(n);
}

/** `done` of `total` as a whole percentage, 0 to 100; none when there is no usable total. */
export function percentOf(done: number, total: number | null | undefined): number | null {
  if (typeof total !== 'number' || total === 0 || !Number.isFinite(total)) return null;
  const p = Math.round((done / total) * 100);
  return Math.min(100, Math.max(0, p));
}
