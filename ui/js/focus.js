// Which controls Tab can reach; shared by the overlays and the key handler.

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

// The controls of `root` that Tab can reach, in document order.
export function tabStops(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((node) => !node.disabled && !node.hidden
    && node.getClientRects().length > 0 && getComputedStyle(node).visibility !== 'hidden');
}

export function focusFirstIn(root) {
  tabStops(root)[0]?.focus();
}
