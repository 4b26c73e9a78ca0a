// The one delayed save of all settings.
import { applyTextSize, els, invoke, state } from './frame.js';
import { errorText, saveAllCalls } from './logic.js';
import { updateCrmStatus } from './crm_status.js';

const AUTOSAVE_DELAY_MS = 500;

// The stores of all settings under way, each resolving to whether it stored
// everything.
const running = new Set();
// Told once the next store has answered: edits that no store covers yet.
let waitingReports = [];

export function debouncedAutoSave() {
  clearTimeout(state.saveTimeout);
  state.saveTimeout = setTimeout(() => {
    state.saveTimeout = null;
    saveAllSettings();
  }, AUTOSAVE_DELAY_MS);
}

// `report(saved)` runs once the next save of all settings has answered:
// saved is true when every setting was stored.
export function whenSaved(report) {
  waitingReports.push(report);
}

// Sends a delayed save now (the dialog or the window closes) and resolves
// once every save under way has answered.
export function flushPendingSave() {
  if (state.saveTimeout !== null) {
    clearTimeout(state.saveTimeout);
    state.saveTimeout = null;
    saveAllSettings();
  }
  return Promise.allSettled([...running]);
}

// Writes all ten settings in their fixed order; the first rejection stops the
// rest and is reported once: the prompt's beside its field, any other in an
// alert.
export async function saveAllSettings() {
  const reports = waitingReports;
  waitingReports = [];
  const store = storeAll();
  running.add(store);
  const saved = await store;
  running.delete(store);
  for (const report of reports) report(saved);
  if (!saved) return;
  await updateCrmStatus();
  els.savePromptBtn.textContent = '✓ Saved!';
  setTimeout(() => { els.savePromptBtn.textContent = 'Save Settings'; }, 2000);
}

async function storeAll() {
  const calls = saveAllCalls({
    apiKey: els.apiKey.value,
    prompt: els.promptTextarea.value,
    model: els.modelSelector.value,
    textSize: els.textSizeSelect.value,
    crmEnabled: els.crmIntegrationToggle.checked,
    crmProvider: els.crmProviderSelect.value,
    crmModeRead: els.crmModeRead.checked,
    crmObjectType: els.crmObjectTypeSelect.value,
    ragEnabled: els.ragToggle.checked,
    zapierUrl: els.zapierWebhookUrl.value,
  });
  let current = null;
  try {
    for (const [name, args] of calls) {
      current = name;
      await invoke(name, args);
      if (name === 'save_text_size') applyTextSize(args.size);
    }
    return true;
  } catch (error) {
    // The prompt's refusal (too large to store) belongs beside its field.
    if (current === 'save_custom_prompt') {
      els.promptStatus.textContent = `Error saving the prompt: ${errorText(error)}`;
    } else {
      alert(`Error saving settings: ${errorText(error)}`);
    }
    return false;
  }
}
