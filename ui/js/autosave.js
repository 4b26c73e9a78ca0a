// The one delayed save of all settings.
import { applyTextSize, els, invoke, state } from './frame.js';
import { errorText, saveAllCalls } from './logic.js';
import { updateCrmStatus } from './crm_status.js';

const AUTOSAVE_DELAY_MS = 500;

// How a closing names a setting that was not stored.
const SETTING_NAMES = {
  save_api_key: 'the Groq API key',
  save_custom_prompt: 'the custom prompt',
  save_groq_model: 'the Groq model',
  save_text_size: 'the text size',
  save_crm_integration_enabled: 'CRM integration on or off',
  save_crm_provider: 'the CRM provider',
  save_crm_mode: 'the CRM mode',
  save_crm_object_type: 'the CRM object type',
  save_rag_enabled: 'the knowledge base on or off',
  save_zapier_webhook_url: 'the Zapier webhook URL',
};

// The stores of all settings under way, each resolving once it has answered.
const running = new Set();
// Told once the next store has answered: edits that no store covers yet.
let waitingReports = [];
// Each setting's value as last known stored (loaded, or saved and answered),
// by save command, as the JSON of its arguments.
const stored = new Map();
// The error of the last store that was refused, while one is.
let lastRefusal = null;
// Set when the window closes: a refusal is then told by the closing, since an
// alert in the hidden window would hold the page until nobody dismisses it.
let closing = false;

const currentCalls = () => saveAllCalls({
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

export function debouncedAutoSave() {
  clearTimeout(state.saveTimeout);
  state.saveTimeout = setTimeout(() => {
    state.saveTimeout = null;
    saveAllSettings();
  }, AUTOSAVE_DELAY_MS);
}

// `report(outcome)` runs once the next save of all settings has answered;
// `outcome(name)` tells what became of the save command `name`: 'saved',
// 'refused', or 'not tried' (an earlier one was refused, which stops the rest).
export function whenSaved(report) {
  waitingReports.push(report);
}

// The fields hold what is stored: called once the loaders have filled them.
export function noteStoredSettings() {
  for (const [name, args] of currentCalls()) stored.set(name, JSON.stringify(args));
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

// At the window's close: sends a delayed save and waits for every save under
// way, at most `withinMs` when given; resolves to the lines that tell the
// user what was not stored (none when every value shown is stored).
export async function closingReport(withinMs) {
  closing = true;
  let timer;
  const deadline = new Promise((resolve) => {
    if (withinMs !== undefined) timer = setTimeout(() => resolve(true), withinMs);
  });
  const late = await Promise.race([flushPendingSave().then(() => false), deadline]);
  clearTimeout(timer);
  // A setting start-up has not loaded yet holds nothing of the user's.
  const unsaved = currentCalls()
    .filter(([name, args]) => stored.has(name) && stored.get(name) !== JSON.stringify(args))
    .map(([name]) => SETTING_NAMES[name]);
  if (unsaved.length === 0) return [];
  const why = late
    ? `The save did not finish within ${Math.round(withinMs / 1000)} s of the window closing.`
    : lastRefusal === null ? '' : `Error saving settings: ${lastRefusal}`;
  return [`Settings not saved: ${unsaved.join(', ')}.${why ? ` ${why}` : ''}`];
}

// Writes all ten settings in their fixed order; the first rejection stops the
// rest and is reported once: the prompt's beside its field, any other in an
// alert.
export async function saveAllSettings() {
  const reports = waitingReports;
  waitingReports = [];
  const store = storeAll(currentCalls());
  running.add(store);
  const outcome = await store;
  running.delete(store);
  for (const report of reports) report(outcome.of);
  if (outcome.refused !== null) return;
  await updateCrmStatus();
  els.savePromptBtn.textContent = '✓ Saved!';
  setTimeout(() => { els.savePromptBtn.textContent = 'Save Settings'; }, 2000);
}

// Stores `calls` in order until one is refused: {refused, of(name)}.
async function storeAll(calls) {
  const saved = new Set();
  let refused = null;
  const of = (name) => (saved.has(name) ? 'saved' : refused === name ? 'refused' : 'not tried');
  for (const [name, args] of calls) {
    try {
      await invoke(name, args);
    } catch (error) {
      refused = name;
      lastRefusal = errorText(error);
      // The prompt's refusal (too large to store) belongs beside its field.
      if (name === 'save_custom_prompt') {
        els.promptStatus.textContent = `Error saving the prompt: ${lastRefusal}`;
      } else if (!closing) {
        alert(`Error saving settings: ${lastRefusal}`);
      }
      return { refused, of };
    }
    saved.add(name);
    stored.set(name, JSON.stringify(args));
    if (name === 'save_text_size') applyTextSize(args.size);
  }
  lastRefusal = null;
  return { refused, of };
}
