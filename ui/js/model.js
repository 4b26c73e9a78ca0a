// The first-run download of the speech model.
import { el, els, invoke, listen } from './frame.js';
import { focusFirstIn } from './focus.js';
import { errorText } from './logic.js';

const HIDE_AFTER_COMPLETE_MS = 2000;

// Unlisten functions of the running download's two subscriptions.
let subscriptions = [];

function dropSubscriptions() {
  for (const unlisten of subscriptions) unlisten();
  subscriptions = [];
}

const byId = (id) => document.getElementById(id);

export function showSetupModal() {
  els.container.style.display = 'none';
  els.setupModal.style.display = 'flex';
  focusFirstIn(els.setupModal);
}

export function hideSetupModal() {
  const hadFocus = els.setupModal.contains(document.activeElement);
  els.setupModal.style.display = 'none';
  // Back to the layout of the style sheet.
  els.container.style.display = '';
  if (hadFocus) (byId('modelNotice').hidden ? els.recordButton : byId('modelNoticeBtn')).focus();
}

// The main view's line on why recording cannot work, with the way to the
// download; `blocksRecording` disables Record while there is no model file.
function showModelNotice(text, { blocksRecording }) {
  byId('modelNoticeText').textContent = text;
  byId('modelNotice').hidden = false;
  els.recordButton.disabled = blocksRecording;
  els.recordButton.title = blocksRecording ? text : '';
}

function clearModelNotice() {
  byId('modelNotice').hidden = true;
  els.recordButton.disabled = false;
  els.recordButton.title = '';
}

// A recording has started, so the speech model loaded, whatever the page
// believed of it: the notice goes, Record (now Stop) works, and the download
// is no longer offered; a running download keeps its screen until it ends.
export function modelFound() {
  clearModelNotice();
  if (subscriptions.length === 0) hideSetupModal();
}

function showSetupScreen(heading, lines, caption) {
  const button = el('button', { id: 'downloadModelBtn', className: 'own-bg', text: caption });
  button.addEventListener('click', () => { startModelDownload(); });
  els.setupContent.replaceChildren(
    el('h3', { text: heading }),
    ...lines,
    button,
    el('div', { id: 'downloadProgress' },
      el('div', { className: 'progress-track' }, el('div', { id: 'progressBar' })),
      el('p', { id: 'progressText', text: 'Starting download...' })),
    el('p', { className: 'setup-source', text: "The model will be downloaded from Hugging Face's official repository." }));
  showSetupModal();
}

export function showModelDownloadScreen() {
  showModelNotice('Recording is unavailable: the speech model for transcription is not downloaded yet.',
    { blocksRecording: true });
  showSetupScreen('First-Time Setup', [
    el('p', { text: 'Halvix needs to download the AI model for audio transcription.' }),
    el('p', { className: 'setup-secondary', text: 'This is a one-time download of approximately 150MB.' }),
  ], 'Download AI Model');
}

// A model file that is there but does not load: say why and offer a fresh copy.
export function showModelLoadFailure(reason) {
  showModelNotice(`The speech model could not be loaded: ${reason}`, { blocksRecording: false });
  // A running download keeps its screen.
  if (subscriptions.length > 0) return showSetupModal();
  showSetupScreen('Speech Model Problem', [
    el('p', { text: `The speech model could not be loaded: ${reason}` }),
    el('p', { className: 'setup-secondary', text: 'Downloading it again replaces the file (approximately 150MB).' }),
  ], 'Download AI Model Again');
}

export function registerModelHandlers() {
  byId('closeSetupBtn').addEventListener('click', hideSetupModal);
  byId('modelNoticeBtn').addEventListener('click', showSetupModal);
}

export async function checkAndDownloadModel() {
  try {
    if ((await invoke('check_model_status')) === false) showModelDownloadScreen();
  } catch (error) {
    // The command always answers a boolean; a broken call leaves the main view usable.
    console.error('Error checking model status:', error);
  }
}

export async function startModelDownload() {
  const button = document.getElementById('downloadModelBtn');
  const progress = document.getElementById('downloadProgress');
  const bar = document.getElementById('progressBar');
  const text = document.getElementById('progressText');
  button.style.display = 'none';
  progress.style.display = 'block';
  // A retry starts clean: the last failure and its bar belong to the run before.
  bar.style.width = '';
  text.textContent = 'Starting download...';
  text.className = '';
  // A retry must not add a second pair of listeners.
  dropSubscriptions();
  try {
    subscriptions.push(await listen('model-download-progress', ({ payload }) => {
      bar.style.width = `${payload}%`;
      text.textContent = `Downloading... ${payload}%`;
    }));
    subscriptions.push(await listen('model-download-complete', () => {
      text.textContent = '✅ Download complete!';
      text.className = 'done';
      clearModelNotice();
      setTimeout(() => {
        hideSetupModal();
        dropSubscriptions();
      }, HIDE_AFTER_COMPLETE_MS);
    }));
    await invoke('download_model');
  } catch (error) {
    dropSubscriptions();
    text.textContent = `❌ Download failed: ${errorText(error)}`;
    text.className = 'failed';
    button.textContent = 'Retry Download';
    button.style.display = 'block';
  }
}
