// The page script: wires every control, then fills the screens from the
// native settings. Controls are live while start-up is still running.
import { applyTextSize, els, invoke, listen, lookupElements } from './js/frame.js';
import { noteStoredSettings } from './js/autosave.js';
import { quickToggleCrm, updateCrmStatus } from './js/crm_status.js';
import { registerChatHandlers } from './js/chat.js';
import { registerCrmConfirmHandlers } from './js/crm_confirm.js';
import {
  registerMainViewHandlers, restoreLevelPanel, restoreRecordingState, subscribeRecordingEvents,
} from './js/main_view.js';
import { checkAndDownloadModel, registerModelHandlers, startModelDownload } from './js/model.js';
import { registerKeyboardHandlers } from './js/keyboard.js';
import { subscribeStartupNote } from './js/startup_note.js';
import { onIndexingProgress, registerRagHandlers, setupRemoveAllModal } from './js/rag.js';
import {
  loadApiKey, loadCustomPrompt, loadZapierWebhookUrl, registerSettingsHandlers,
} from './js/settings.js';

async function loadTextSize() {
  try {
    applyTextSize((await invoke('get_text_size')) || '1.0');
  } catch (error) {
    console.error('Error loading text size:', error);
  }
}

async function loadScreenshotSetting() {
  try {
    els.screenshotToggle.checked = Boolean(await invoke('get_enable_screenshots'));
  } catch (error) {
    console.error('Error loading screenshot setting:', error);
  }
}

async function startUp() {
  restoreLevelPanel();
  await loadApiKey();
  await loadTextSize();
  await loadScreenshotSetting();
  await checkAndDownloadModel();
  await loadCustomPrompt();
  await loadZapierWebhookUrl();
  noteStoredSettings();
  await updateCrmStatus();
  setupRemoveAllModal();
}

lookupElements();
registerMainViewHandlers();
registerChatHandlers();
registerCrmConfirmHandlers();
els.crmQuickToggle.addEventListener('change', quickToggleCrm);
registerSettingsHandlers();
registerRagHandlers();
registerModelHandlers();
registerKeyboardHandlers();
// The first-run screen is inserted markup; its button reaches the download here.
window.startModelDownload = startModelDownload;
subscribeRecordingEvents();
subscribeStartupNote();
restoreRecordingState();
listen('rag-indexing-progress', onIndexingProgress);
startUp();
