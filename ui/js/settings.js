// The settings dialog: loaders, tabs, CRM options, microphone list, update
// check and the links of the General tab.
import { applyTextSize, el, els, invoke, listen } from './frame.js';
import {
  GROQ_KEYS_URL, crmPromptTemplate, errorText, isHttpsUrl, micSelectionIndex, modelChoice,
  objectTypesFor, webhookWarning, zapierSavedText,
} from './logic.js';
import {
  closingReport, debouncedAutoSave, flushPendingSave, noteStoredSettings, saveAllSettings, whenSaved,
} from './autosave.js';
import { forgetSignInFailure, signInForReadMode, updateCrmStatus } from './crm_status.js';
import { refreshRagUI } from './rag.js';
import { focusFirstIn } from './focus.js';

const STATUS_CLEAR_MS = 3000;

export async function loadApiKey() {
  try {
    const key = await invoke('get_api_key');
    // Also at each opening: a key another copy removed leaves the field empty.
    els.apiKey.value = key ?? '';
    if (key) els.apiStatus.textContent = 'API key loaded.';
  } catch (error) {
    console.error('Error loading API key:', error);
  }
}

export async function loadCustomPrompt() {
  try {
    els.promptTextarea.value = await invoke('get_custom_prompt');

    const { model, save } = modelChoice(await invoke('get_groq_model'));
    els.modelSelector.value = model;
    if (save) await invoke('save_groq_model', { model });

    const size = (await invoke('get_text_size')) || '1.0';
    els.textSizeSelect.value = size;
    applyTextSize(size);

    const enabled = await invoke('get_crm_integration_enabled');
    const provider = await invoke('get_crm_provider');
    const objectType = await invoke('get_crm_object_type');
    const mode = (await invoke('get_crm_mode')) || 'create';

    els.crmIntegrationToggle.checked = Boolean(enabled);
    if (provider) els.crmProviderSelect.value = provider;
    updateObjectTypes();
    if (objectType) await applyStoredObjectType(objectType);
    (mode === 'read' ? els.crmModeRead : els.crmModeCreate).checked = true;
    updateCrmModeUI();
    applyCrmDisplay(Boolean(enabled));

    els.ragToggle.checked = Boolean(await invoke('get_rag_enabled'));
    updateCrmPrompt();
    await loadMicSettings();
  } catch (error) {
    console.error('Error loading prompt:', error);
  }
}

// A type the provider's list lacks (an older or hand-edited file) would
// select nothing, and the next save would store that: the provider's first
// type takes its place, selected and stored at once.
async function applyStoredObjectType(objectType) {
  const { types } = objectTypesFor(els.crmProviderSelect.value, objectType);
  if (types.includes(objectType)) {
    els.crmObjectTypeSelect.value = objectType;
    return;
  }
  els.crmObjectTypeSelect.value = types[0];
  updateCrmPrompt();
  await invoke('save_crm_object_type', { objectType: types[0] });
}

function showWebhookWarning() {
  els.zapierUrlWarning.textContent = webhookWarning(els.zapierWebhookUrl.value);
}

export async function loadZapierWebhookUrl() {
  try {
    const url = await invoke('get_zapier_webhook_url');
    if (url) {
      els.zapierWebhookUrl.value = url;
      els.zapierStatus.textContent = 'Zapier webhook URL loaded.';
    }
    showWebhookWarning();
  } catch (error) {
    console.error('Error loading Zapier webhook URL:', error);
  }
}

// While CRM integration is on, the question flows use the CRM templates, so
// the custom prompt is locked.
function applyCrmDisplay(on) {
  const prompt = els.promptTextarea;
  if (on) {
    els.crmConfigSection.style.display = 'block';
    updateCrmModeUI();
    prompt.disabled = true;
    prompt.style.background = '#2a2a2a';
    prompt.style.color = '#666';
    updateCrmPrompt();
  } else {
    els.crmConfigSection.style.display = 'none';
    prompt.disabled = false;
    prompt.style.background = '#3a3a3a';
    prompt.style.color = '#ffffff';
  }
}

export function updateCrmModeUI() {
  if (els.crmModeCreate.checked) {
    els.crmCreateModeSection.style.display = 'block';
    els.crmIntegrationDescription.textContent =
      'When enabled, AI responses will be structured for CRM data entry instead of general analysis.';
  } else {
    els.crmCreateModeSection.style.display = 'none';
    els.crmIntegrationDescription.textContent =
      'When enabled, AI will query Salesforce data to provide context-aware responses based on your CRM data.';
  }
}

export function updateObjectTypes() {
  const list = els.crmObjectTypeSelect;
  const { types, selected } = objectTypesFor(els.crmProviderSelect.value, list.value);
  list.replaceChildren(...types.map((t) => el('option', { text: t })));
  list.value = selected;
  updateCrmPrompt();
}

export function updateCrmPrompt() {
  els.crmPromptTextarea.value = crmPromptTemplate(els.crmProviderSelect.value, els.crmObjectTypeSelect.value)
    ?? 'Prompt template not available for this combination.';
}

async function onCrmToggle() {
  const on = els.crmIntegrationToggle.checked;
  applyCrmDisplay(on);
  if (on && els.crmModeRead.checked) await signInForReadMode();
  if (!on) forgetSignInFailure();
  debouncedAutoSave();
  await updateCrmStatus();
}

// --- microphone ---

let micStatusTimer = null;
function showMicStatus(text, colour) {
  els.micStatus.textContent = text;
  if (colour) els.micStatus.style.color = colour;
  clearTimeout(micStatusTimer);
  micStatusTimer = null;
}
function clearMicStatusLater() {
  micStatusTimer = setTimeout(() => { els.micStatus.textContent = ''; }, STATUS_CLEAR_MS);
}

export async function refreshMicDevices() {
  showMicStatus('Refreshing devices...');
  try {
    const devices = await invoke('get_input_devices');
    const stored = await invoke('get_selected_microphone');
    els.micDeviceSelect.replaceChildren(
      Object.assign(el('option', { text: 'Default (System Default)' }), { value: 'Default' }),
      ...devices.map((name) => Object.assign(el('option', { text: name }), { value: name })));
    els.micDeviceSelect.selectedIndex = micSelectionIndex(devices, stored);
    showMicStatus(`Found ${devices.length} devices.`);
    clearMicStatusLater();
  } catch (error) {
    console.error('Error refreshing mics:', error);
    showMicStatus('Error loading devices.', '#ef4444');
  }
}

export async function loadMicSettings() {
  await refreshMicDevices();
}

async function onMicChange() {
  try {
    await invoke('save_selected_microphone', { name: els.micDeviceSelect.value });
    showMicStatus('Microphone saved.', '#10b981');
    clearMicStatusLater();
  } catch (error) {
    console.error('Error saving mic:', error);
    showMicStatus('Error saving selection.', '#ef4444');
  }
}

// --- tabs, opening and closing ---

const TABS = ['generalTab', 'ragTab', 'zapierTab', 'micTab'];

export async function switchTab(target) {
  for (const id of TABS) {
    const tab = els[id];
    tab.classList.remove('active');
    tab.style.background = '#3a3a3a';
    tab.style.color = '#cccccc';
    tab.style.borderBottom = '2px solid #3a3a3a';
    els[`${id}Content`].style.display = 'none';
  }
  target.classList.add('active');
  target.style.background = '#4a9eff';
  target.style.color = 'white';
  target.style.borderBottom = '2px solid #4a9eff';
  document.getElementById(`${target.id}Content`).style.display = 'block';
  if (target === els.micTab) refreshMicDevices();
  if (target === els.ragTab) await refreshRagUI();
}

async function openSettings() {
  // What this page sent is stored first, so the fields show the file as it
  // now stands, another copy's saves included, and the next save of all
  // settings writes back no value older than what it holds.
  await flushPendingSave();
  await loadApiKey();
  await loadCustomPrompt();
  await refreshRagUI();
  await loadZapierWebhookUrl();
  noteStoredSettings();
  els.settingsModal.style.display = 'flex';
  focusFirstIn(els.settingsModal);
}

export function openGroqKeysPage() {
  invoke('open_external_link', { url: GROQ_KEYS_URL }).catch(() => {});
}

// The way from the missing-key help to the key field.
export async function openKeySettings() {
  if (els.settingsModal.style.display !== 'flex') await openSettings();
  await switchTab(els.generalTab);
  els.apiKey.focus();
}

export function hideSettings() {
  const hadFocus = els.settingsModal.contains(document.activeElement);
  els.settingsModal.style.display = 'none';
  // Keyboard users land back where they opened it.
  if (hadFocus) els.settingsBtn.focus();
  // An edit made just before closing is stored now, not left to a timer.
  flushPendingSave();
}

// --- status lines of the two text fields: they follow the save's answer ---

// The edit each status line reports on: a later edit's line is not
// overwritten by the answer of a save that came before it.
const statusEdits = new Map();

// Each line tells what became of its own setting's save (`saveName`).
function savingStatus(status, saveName, savedText) {
  const edit = {};
  statusEdits.set(status, edit);
  status.textContent = 'Saving...';
  whenSaved((outcome) => {
    if (statusEdits.get(status) !== edit) return;
    const result = outcome(saveName);
    status.textContent = result === 'saved' ? savedText()
      : result === 'refused' ? 'Not saved.' : 'Not tried: an earlier setting was not saved.';
    if (result !== 'saved') return;
    setTimeout(() => { if (statusEdits.get(status) === edit) status.textContent = ''; }, 2000);
  });
}

// --- update check ---

function updateBox(kind, heading, ...lines) {
  return el('div', { className: `update-box ${kind}` }, el('h4', { text: heading }), ...lines);
}
const labelled = (label, value) => el('p', {}, el('b', { text: label }), ` ${value}`);

// The manifest comes from the network: only an https address gets a button
// that opens it; any other is shown as text with the reason. A manifest that
// names no address offers nothing.
function downloadOffer(url) {
  if (url == null || url === '') return '';
  if (!isHttpsUrl(url)) {
    return el('div', { className: 'update-refused' },
      el('p', { text: 'The download address is not an https address, so Halvix does not open it:' }),
      el('p', { className: 'update-url', text: `${url}` }));
  }
  const download = el('button', { id: 'downloadUpdateBtn', className: 'own-bg', text: '⬇️ Download Update' });
  download.addEventListener('click', () => {
    invoke('open_external_link', { url }).catch(() => {});
  });
  return download;
}

async function checkForUpdates() {
  const button = els.checkUpdateBtn;
  els.updateStatus.textContent = 'Checking for updates...';
  button.disabled = true;
  try {
    const info = await invoke('check_for_updates');
    if (info.has_update) {
      els.updateStatus.replaceChildren(updateBox('available', '🆕 Update Available!',
        labelled('Current:', info.current_version),
        labelled('Latest:', info.latest_version),
        el('p', { className: 'update-notes', text: `${info.release_notes}` }),
        downloadOffer(info.download_url)));
    } else {
      els.updateStatus.replaceChildren(updateBox('current', '✅ Up to Date',
        labelled('Current Version:', info.current_version),
        el('p', { className: 'note', text: 'You have the latest version installed.' })));
    }
  } catch (error) {
    // The native text may lead with its own "Failed to check updates: ": one lead-in is enough.
    const reason = errorText(error).replace(/^Failed to check updates: /, '');
    els.updateStatus.replaceChildren(updateBox('failed', '❌ Error',
      el('p', { text: `Failed to check for updates: ${reason}` })));
  } finally {
    button.disabled = false;
  }
}

async function openTranscriptDebug(event) {
  event.preventDefault();
  try {
    const answer = await invoke('open_transcript_debug');
    if (answer === 'no transcript recorded') alert('No transcript recorded yet.');
  } catch (error) {
    alert(`Error opening transcript file: ${errorText(error)}`);
  }
}

// The field's maxlength cuts a paste to fit; say so rather than drop text silently.
function onPromptInput() {
  const prompt = els.promptTextarea;
  els.promptStatus.textContent = prompt.value.length >= prompt.maxLength
    ? `The prompt can hold at most ${prompt.maxLength.toLocaleString('en-US')} characters.` : '';
  debouncedAutoSave();
}

export function registerSettingsHandlers() {
  // The window closes once what this returns has settled; its lines tell
  // the user what was not stored.
  listen('window-closing', ({ payload }) => closingReport(payload?.withinMs));
  els.settingsBtn.addEventListener('click', openSettings);
  els.closeSettingsBtn.addEventListener('click', hideSettings);
  els.settingsModal.addEventListener('click', (event) => {
    if (event.target === els.settingsModal) hideSettings();
  });
  els.okSettingsBtn.addEventListener('click', async () => {
    await saveAllSettings();
    hideSettings();
  });
  els.savePromptBtn.addEventListener('click', () => { saveAllSettings(); });
  for (const id of TABS) els[id].addEventListener('click', () => { switchTab(els[id]); });

  els.apiKey.addEventListener('input', () => {
    savingStatus(els.apiStatus, 'save_api_key', () => 'Saved automatically.');
    debouncedAutoSave();
  });
  els.zapierWebhookUrl.addEventListener('input', () => {
    savingStatus(els.zapierStatus, 'save_zapier_webhook_url', () => zapierSavedText(els.zapierWebhookUrl.value));
    showWebhookWarning();
    debouncedAutoSave();
  });
  els.promptTextarea.addEventListener('input', onPromptInput);
  els.modelSelector.addEventListener('change', debouncedAutoSave);
  els.textSizeSelect.addEventListener('change', () => {
    applyTextSize(els.textSizeSelect.value);
    debouncedAutoSave();
  });

  els.crmIntegrationToggle.addEventListener('change', onCrmToggle);
  for (const radio of [els.crmModeRead, els.crmModeCreate]) {
    radio.addEventListener('change', () => {
      updateCrmModeUI();
      debouncedAutoSave();
    });
  }
  els.crmProviderSelect.addEventListener('change', async () => {
    updateObjectTypes();
    debouncedAutoSave();
    await updateCrmStatus();
  });
  els.crmObjectTypeSelect.addEventListener('change', async () => {
    updateCrmPrompt();
    debouncedAutoSave();
    await updateCrmStatus();
  });

  els.micDeviceSelect.addEventListener('change', onMicChange);
  els.refreshMicsBtn.addEventListener('click', () => { refreshMicDevices(); });
  els.checkUpdateBtn.addEventListener('click', checkForUpdates);
  els.transcriptDebugLink.addEventListener('click', openTranscriptDebug);
  els.groqLink.addEventListener('click', (event) => {
    event.preventDefault();
    openGroqKeysPage();
  });
}
