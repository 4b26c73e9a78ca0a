// Keyboard use of the overlays: opening one moves focus into it, Tab and
// Shift+Tab cycle inside the topmost one, Escape closes it; with no overlay
// open, Escape drops the record confirmation unless it was typed into a text
// entry, where it is too easily pressed to lose an unsent record.
import { els } from './frame.js';
import { dropCrmConfirmation } from './crm_confirm.js';
import { hideRemoveAllConfirmModal } from './rag.js';
import { hideSetupModal } from './model.js';
import { hideSettings } from './settings.js';
import { tabStops } from './focus.js';

const shown = (node) => node && getComputedStyle(node).display !== 'none';

const NOT_TEXT_INPUTS = new Set(['button', 'checkbox', 'color', 'file', 'image', 'radio', 'range', 'reset', 'submit']);

function isTextEntry(node) {
  if (!node) return false;
  if (node.isContentEditable || node.tagName === 'TEXTAREA') return true;
  return node.tagName === 'INPUT' && !NOT_TEXT_INPUTS.has(node.type);
}

// Later overlays stack on top: the confirmation of Remove All over the
// settings dialog over the first-run screen.
function overlays() {
  return [
    { node: document.getElementById('removeAllConfirmModal'), close: hideRemoveAllConfirmModal },
    { node: els.settingsModal, close: hideSettings },
    { node: els.setupModal, close: hideSetupModal },
  ];
}

function topOverlay() {
  return overlays().find((o) => shown(o.node)) ?? null;
}

function keepTabInside(event, root) {
  const stops = tabStops(root);
  if (stops.length === 0) {
    event.preventDefault();
    return;
  }
  const first = stops[0];
  const last = stops[stops.length - 1];
  const inside = root.contains(document.activeElement);
  if (event.shiftKey && (!inside || document.activeElement === first)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (!inside || document.activeElement === last)) {
    event.preventDefault();
    first.focus();
  }
}

function onKeyDown(event) {
  const top = topOverlay();
  if (event.key === 'Tab' && top) {
    keepTabInside(event, top.node);
  } else if (event.key === 'Escape') {
    if (top) {
      event.preventDefault();
      top.close();
    } else if (shown(els.crmConfirmationSection) && !isTextEntry(document.activeElement)) {
      event.preventDefault();
      dropCrmConfirmation();
    }
  }
}

export function registerKeyboardHandlers() {
  document.addEventListener('keydown', onKeyDown);
}
