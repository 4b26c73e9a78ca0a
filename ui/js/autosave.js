// The one delayed save of all settings.
import { applyTextSize, els, invoke, state } from './frame.js';
import { errorText, saveAllCalls } from './logic.js';
import { updateCrmStatus } from './crm_status.js';

const AUTOSAVE_DELAY_MS = 500;

export function debouncedAutoSave() {
  clearTimeout(state.saveTimeout);
  state.saveTimeout = setTimeout(() => {
    state.saveTimeout = null;
    saveAllSettings();
  }, AUTOSAVE_DELAY_MS);
}

// Writes all ten settings in their fixed order; the first rejection stops the
// rest and is reported once: the prompt's beside its field, any other in an
// alert.
export async function saveAllSettings() {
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
  } catch (error) {
    // The prompt's refusal (too large to store) belongs beside its field.
    if (current === 'save_custom_prompt') {
      els.promptStatus.textContent = `Error saving the prompt: ${errorText(error)}`;
    } else {
      alert(`Error saving settings: ${errorText(error)}`);
    }
    return;
  }
  await updateCrmStatus();
  els.savePromptBtn.textContent = '✓ Saved!';
  setTimeout(() => { els.savePromptBtn.textContent = 'Save Settings'; }, 2000);
}
