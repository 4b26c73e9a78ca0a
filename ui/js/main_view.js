// The audio mode of the main view: recording through the bridge, the two
// level meters, the question, the transcript and screenshot controls, and the
// switch between audio and text mode.
import { BRIDGE_URL, el, els, invoke, listen, state } from './frame.js';
import {
  errorLine, errorText, extractRecord, isModelLoadError, meterReading, missingKeyText,
} from './logic.js';
import { dropCrmConfirmation, showCrmConfirmation, showCrmProblem } from './crm_confirm.js';
import { modelFound, showModelLoadFailure } from './model.js';
import { keyHelpBlock } from './key_help.js';

const STATUS_CLEAR_MS = 2000;
const LEVEL_KEY = 'levelSectionCollapsed';

// Counts what the status line has shown, so a line emptied later can tell
// whether it still shows.
let statusShown = 0;
function setStatus(text) {
  els.status.textContent = text;
  statusShown += 1;
}

// Each click that reports in the status line takes the next number. What
// reports later on its behalf (a reply, or the recording event that
// confirms it) shows only while no newer click has come, so the line says
// what the user did last and a late event of an earlier action cannot
// replace it.
let lastAction = 0;
function newAction() {
  lastAction += 1;
  return lastAction;
}
// True when it showed.
function setStatusFor(action, text) {
  if (action !== undefined && action !== lastAction) return false;
  setStatus(text);
  return true;
}
// The record button's last click.
let recordAction = 0;

// Empties the status line later, unless something newer is shown by then.
function clearStatusLater() {
  const shown = statusShown;
  setTimeout(() => { if (statusShown === shown) setStatus(''); }, STATUS_CLEAR_MS);
}

// A multi-line text as text nodes with a line break for each line feed.
export function textWithBreaks(text) {
  const nodes = [];
  String(text).split('\n').forEach((line, i) => {
    if (i > 0) nodes.push(document.createElement('br'));
    nodes.push(document.createTextNode(line));
  });
  return nodes;
}

// --- meters and their listeners ---

export function updateAudioMeter(level, overlayElement, valueElement) {
  const { overlayWidth, text } = meterReading(level);
  overlayElement.style.width = overlayWidth;
  valueElement.textContent = text;
}

// Bumped by every stop, so a subscription that finishes after a stop drops
// its listeners instead of leaving them attached.
let listenerGeneration = 0;
let subscribing = false;

export async function startAudioLevelListeners() {
  if (subscribing || state.micLevelListener || state.systemLevelListener) return;
  subscribing = true;
  const generation = listenerGeneration;
  let mic = null;
  let system = null;
  try {
    mic = await listen('mic-audio-level', ({ payload }) => {
      updateAudioMeter(payload, els.micMeterOverlay, els.micLevelValue);
    });
    system = await listen('system-audio-level', ({ payload }) => {
      updateAudioMeter(payload, els.systemMeterOverlay, els.systemLevelValue);
    });
  } catch (error) {
    console.error('Error starting audio level listeners:', error);
  } finally {
    subscribing = false;
  }
  if (generation !== listenerGeneration) {
    mic?.();
    system?.();
    return;
  }
  state.micLevelListener = mic;
  state.systemLevelListener = system;
}

export function stopAudioLevelListeners() {
  listenerGeneration += 1;
  state.micLevelListener?.();
  state.systemLevelListener?.();
  state.micLevelListener = null;
  state.systemLevelListener = null;
  updateAudioMeter(-60, els.micMeterOverlay, els.micLevelValue);
  updateAudioMeter(-60, els.systemMeterOverlay, els.systemLevelValue);
}

// --- how far the transcript is ---

// Shown under the status line while a stop waits for the transcript to be
// finished, or else while the transcription trails the audio by seconds;
// and, until the next recording starts, that the transcript's debug copy
// could not be written and that the page was restarted.
const transcriptProgress = { finishing: false, lagSeconds: 0, debugCopy: '', restarted: '' };

function showTranscriptProgress() {
  const note = els.transcriptionNote;
  const lines = [];
  if (transcriptProgress.finishing) {
    lines.push('Finishing the transcript...');
  } else if (transcriptProgress.lagSeconds > 0) {
    lines.push(`Transcription is ${transcriptProgress.lagSeconds} s behind the audio.`);
  }
  if (transcriptProgress.debugCopy) lines.push(transcriptProgress.debugCopy);
  if (transcriptProgress.restarted) lines.push(transcriptProgress.restarted);
  note.replaceChildren(...textWithBreaks(lines.join('\n')));
  note.hidden = lines.length === 0;
}

function onPageRestarted({ payload }) {
  transcriptProgress.restarted = String(payload);
  showTranscriptProgress();
}

function onDebugCopyError({ payload }) {
  transcriptProgress.debugCopy = String(payload);
  showTranscriptProgress();
}

function setFinishing(finishing) {
  transcriptProgress.finishing = finishing;
  showTranscriptProgress();
}

function onTranscriptionLag({ payload }) {
  const seconds = Number(payload);
  transcriptProgress.lagSeconds = Number.isFinite(seconds) && seconds > 0 ? Math.round(seconds) : 0;
  showTranscriptProgress();
}

// --- recording ---

// `action`: the click this reports for; undefined for news from elsewhere,
// which always shows.
function showRecording(action) {
  els.recordButton.textContent = 'Stop Recording';
  els.recordButton.classList.add('recording');
  setStatusFor(action, 'Recording...');
  startAudioLevelListeners();
}

function showStopped(action) {
  els.recordButton.textContent = 'Start Recording Audio';
  els.recordButton.classList.remove('recording');
  setStatusFor(action, 'Recording stopped.');
  stopAudioLevelListeners();
}

// A recording event confirms the record button's last click when the page
// already believes what it says; otherwise it is news from elsewhere (a
// program driving the bridge).
function eventAction(recording) {
  return state.isRecording === recording ? recordAction : undefined;
}

function bridgeGet(route) {
  return fetch(`${BRIDGE_URL}${route}`);
}

// The bridge answers a failed start or stop with the reason as its body.
function failure(what, reason) {
  return new Error(reason ? `${what}: ${reason}` : what);
}

// The Stop's copy of the transcript is taken when the bridge takes the
// request, which on a busy machine can be after a command that the window
// runs at once: a Clear clicked after the Stop waits until it is taken.
let stopTaken = Promise.resolve();

async function onRecordClick() {
  const action = newAction();
  recordAction = action;
  state.isRecording = !state.isRecording;
  try {
    if (state.isRecording) {
      const reply = await bridgeGet('/halvix/start');
      if (!reply.ok) {
        const reason = (await reply.text()).trim();
        if (isModelLoadError(reason)) showModelLoadFailure(reason);
        throw failure('Failed to start recording', reason);
      }
      showRecording(action);
    } else {
      const asked = bridgeGet('/halvix/stop');
      stopTaken = asked.catch(() => {});
      const reply = await asked;
      if (!reply.ok) throw failure('Failed to stop recording', (await reply.text()).trim());
      showStopped(action);
    }
  } catch (error) {
    setStatusFor(action, errorLine(errorText(error)));
    state.isRecording = false;
    els.recordButton.textContent = 'Start Recording Audio';
    els.recordButton.classList.remove('recording');
  }
}

function onRecordingStarted() {
  const action = eventAction(true);
  state.isRecording = true;
  modelFound();
  showRecording(action);
  transcriptProgress.debugCopy = '';
  transcriptProgress.restarted = '';
  setFinishing(false);
}

function onRecordingStopped() {
  const action = eventAction(false);
  state.isRecording = false;
  showStopped(action);
  setFinishing(false);
}

// The recording has stopped; what it recorded is still being transcribed.
function onTranscriptFinishing() {
  const action = eventAction(false);
  state.isRecording = false;
  showStopped(action);
  setFinishing(true);
}

// --- question and answer ---

function showAnswer(answer) {
  els.transcription.replaceChildren(el('b', { text: 'AI Response:' }), document.createElement('br'),
    ...textWithBreaks(answer));
}

async function onQuestionClick() {
  const action = newAction();
  setStatus('Asking AI...');
  els.questionButton.disabled = true;
  try {
    const reply = await bridgeGet('/halvix/ask');
    const answer = await reply.text();
    if (!reply.ok) {
      const noKey = missingKeyText(answer);
      if (noKey) {
        setStatusFor(action, errorLine(noKey));
        els.transcription.replaceChildren(keyHelpBlock());
        return;
      }
      throw new Error(`Failed to ask AI: ${answer}`);
    }
    if (await invoke('get_crm_integration_enabled')) {
      const extracted = extractRecord(answer);
      if ('record' in extracted && showCrmConfirmation(extracted.record)) {
        els.crmConfirmationSection.scrollIntoView({ behavior: 'smooth', block: 'end' });
      } else {
        showAnswer(answer);
        showCrmProblem(`Invalid JSON response: ${extracted.error}. Please try again.`);
      }
    } else {
      dropCrmConfirmation();
      showAnswer(answer);
      els.transcription.scrollIntoView({ behavior: 'smooth', block: 'end' });
    }
    setStatusFor(action, 'Analysis complete.');
  } catch (error) {
    setStatusFor(action, errorLine(errorText(error)));
  } finally {
    els.questionButton.disabled = false;
  }
}

// --- transcript and screenshots ---

function showTranscriptCleared(action) {
  els.transcription.replaceChildren();
  if (setStatusFor(action, 'Transcript cleared.')) clearStatusLater();
}

async function onClearTranscript() {
  const action = newAction();
  try {
    await stopTaken;
    await invoke('clear_transcript');
    showTranscriptCleared(action);
  } catch (error) {
    setStatusFor(action, `Error clearing transcript: ${errorText(error)}`);
  }
}

async function onScreenshotChange() {
  const action = newAction();
  const enabled = els.screenshotToggle.checked;
  try {
    await invoke('save_enable_screenshots', { enabled });
    if (setStatusFor(action, `Screenshots ${enabled ? 'enabled' : 'disabled'}.`)) clearStatusLater();
  } catch (error) {
    setStatusFor(action, `Error updating screenshot setting: ${errorText(error)}`);
  }
}

// --- level panel and mode ---

function onLevelHeaderClick() {
  const collapsed = els.levelContent.classList.toggle('collapsed');
  els.levelChevron.classList.toggle('collapsed', collapsed);
  els.levelHeader.setAttribute('aria-expanded', String(!collapsed));
  localStorage.setItem(LEVEL_KEY, collapsed ? 'true' : 'false');
}

export function restoreLevelPanel() {
  if (localStorage.getItem(LEVEL_KEY) === 'true') {
    els.levelContent.classList.add('collapsed');
    els.levelChevron.classList.add('collapsed');
    els.levelHeader.setAttribute('aria-expanded', 'false');
  }
}

export function switchMode(isTextMode) {
  const section = els.mainSection;
  section.style.display = 'flex';
  section.style.flexDirection = 'column';
  section.style.flex = '1';
  section.style.minHeight = '0';
  els.audioMode.style.display = isTextMode ? 'none' : 'block';
  els.textMode.style.display = isTextMode ? 'flex' : 'none';
  els.status.style.display = isTextMode ? 'none' : 'block';
  els.transcriptionNote.style.display = isTextMode ? 'none' : '';
  els.transcription.style.display = isTextMode ? 'none' : 'block';
  if (isTextMode) setTimeout(() => els.textInput.focus(), 100);
}

export function registerMainViewHandlers() {
  els.recordButton.addEventListener('click', onRecordClick);
  els.questionButton.addEventListener('click', onQuestionClick);
  els.clearTranscriptBtn.addEventListener('click', onClearTranscript);
  els.screenshotToggle.addEventListener('change', onScreenshotChange);
  els.levelHeader.addEventListener('click', onLevelHeaderClick);
  els.levelHeader.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    onLevelHeaderClick();
  });
  els.textChatToggle.addEventListener('change', () => switchMode(els.textChatToggle.checked));
}

// A page loaded again while the program records (its web process had
// ended) shows the recording the native side still makes.
export async function restoreRecordingState() {
  try {
    if (await invoke('is_recording')) {
      state.isRecording = true;
      showRecording();
    }
  } catch (error) {
    console.error('Error reading the recording state:', error);
  }
}

// Made once at load and kept for the page's lifetime; not awaited.
export function subscribeRecordingEvents() {
  listen('page-restarted', onPageRestarted);
  listen('recording-started', onRecordingStarted);
  listen('recording-stopped', onRecordingStopped);
  listen('transcript-finishing', onTranscriptFinishing);
  listen('transcription-lag', onTranscriptionLag);
  listen('transcript-debug-error', onDebugCopyError);
  listen('transcript-cleared', () => showTranscriptCleared());
  listen('transcript-clear-error', ({ payload }) => {
    setStatus(`Error clearing transcript: ${payload}`);
  });
}
