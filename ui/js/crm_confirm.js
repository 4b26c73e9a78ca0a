// The record confirmation: the preview of an extracted record, its send to
// the CRM (sign-in, then creation) and Cancel. The preview is what the native
// side answers it would send for the record, so what is shown is what is
// created, defaults included, and what is remembered as created.
import { els, invoke, listen, state } from './frame.js';
import { crmCreateArgs, crmSendCheck, errorLine, errorText, formatCrmDataSimple, isRecord } from './logic.js';
import { markSent, wasSent } from './sent_records.js';

const GREEN = '#4aff4a';
const RED = '#ff4a4a';
const HINT_AFTER_MS = 2000;
const HIDE_AFTER_SUCCESS_MS = 15000;
const HIDE_AFTER_FAILURE_MS = 20000;

export function setCrmStatus(text, colour) {
  els.crmStatus.textContent = text;
  if (colour) els.crmStatus.style.color = colour;
}

// Each record shown starts a new generation: a send or a hide timer of an
// earlier one then leaves the section alone.
let generation = 0;
let hideTimer = null;

// Send is off while a send runs (the button serves every record shown) and
// for a record already created in the CRM; a failed send can be retried.
let sending = false;
let shownWasSent = false;
// What the creation request would carry for the record shown, once its
// preview has come: { fields, provider, objectType }.
let shownRequest = null;

function updateSendButton() {
  els.crmSendBtn.disabled = sending || shownWasSent;
}

// The conversation still holds the record: the text chat must not answer
// the next request with it again.
function noteSentToChat(record) {
  invoke('text_chat_record_sent', { record }).catch((error) => {
    console.error('Error noting the record as sent:', error);
  });
}

// The record of generation `mine` was created already as the stored
// provider's object type, maybe in other words: Send stays off, the status
// says so, and the text chat passes over this wording too.
function showAlreadySent(mine, provider, objectType) {
  if (mine !== generation) return;
  shownWasSent = true;
  updateSendButton();
  setCrmStatus(`✅ Already created ${objectType} in ${provider}; it is not sent again.`, GREEN);
  noteSentToChat(state.currentCrmData);
}

function cancelHideTimer() {
  clearTimeout(hideTimer);
  hideTimer = null;
}

function hideConfirmation() {
  cancelHideTimer();
  els.crmConfirmationSection.style.display = 'none';
  els.crmStatus.textContent = '';
}

function hideLater(ms) {
  cancelHideTimer();
  hideTimer = setTimeout(hideConfirmation, ms);
}

// Cancel stays whenever the section shows: it is the mouse's only way to close it.
function showRecordParts(shown) {
  const display = shown ? '' : 'none';
  els.crmDataPreview.style.display = display;
  els.crmSendBtn.style.display = display;
}

// The sign-in's tokens are not needed to know what a record will carry.
const NO_TOKENS = { access_token: '', base_url: '' };

// Fills the preview with the fields the creation request will carry for the
// record and gives them, unless a record newer than generation `mine` has
// been shown meanwhile; rejects with the native side's refusal.
async function renderPreview(record, provider, objectType, mine) {
  const fields = await invoke('crm_record_preview', crmCreateArgs(record, provider, objectType, NO_TOKENS));
  if (mine !== generation) return fields;
  els.crmDataPreview.textContent = formatCrmDataSimple(fields);
  shownRequest = { fields, provider, objectType };
  if (wasSent(fields, provider, objectType)) showAlreadySent(mine, provider, objectType);
  return fields;
}

async function previewStored(record) {
  const mine = generation;
  try {
    const provider = await invoke('get_crm_provider');
    const objectType = await invoke('get_crm_object_type');
    await renderPreview(record, provider, objectType, mine);
  } catch (error) {
    if (mine === generation) setCrmStatus(`❌ ${errorLine(errorText(error))}`, RED);
  }
}

// Shows a record for review; anything but a JSON object is refused (false).
export function showCrmConfirmation(record) {
  if (!isRecord(record)) return false;
  generation += 1;
  cancelHideTimer();
  state.currentCrmData = record;
  shownWasSent = false;
  shownRequest = null;
  updateSendButton();
  els.crmDataPreview.textContent = '';
  showRecordParts(true);
  els.crmConfirmationSection.style.display = 'block';
  setCrmStatus('Review the data above and click "Send to CRM" to proceed.', GREEN);
  previewStored(record);
  return true;
}

// An answer without a record: the section says so in red, and a record of an
// earlier answer is dropped, so Send never sits under an answer it does not
// belong to.
export function showCrmProblem(text) {
  generation += 1;
  cancelHideTimer();
  state.currentCrmData = null;
  shownWasSent = false;
  shownRequest = null;
  updateSendButton();
  els.crmDataPreview.textContent = '';
  showRecordParts(false);
  els.crmConfirmationSection.style.display = 'block';
  setCrmStatus(text, RED);
}

// Signs in; every failure comes back as the page's own sign-in message.
async function signIn(provider, say) {
  const hint = setTimeout(() => {
    if (els.crmStatus.textContent.includes('Checking')) {
      say(`🔐 Authenticating with ${provider}... (Check your browser for the OAuth login page.)`);
    }
  }, HINT_AFTER_MS);
  try {
    const tokens = await invoke('crm_authorize', { providerName: provider });
    clearTimeout(hint);
    if (!tokens?.access_token) throw new Error(`No access token received from ${provider}`);
    say(`✅ Connected to ${provider}. Preparing to send...`);
    return tokens;
  } catch (error) {
    clearTimeout(hint);
    const text = errorText(error);
    if (text.includes('timeout')) {
      throw new Error('OAuth timeout: The authentication took too long. Please try again and complete the login in your browser promptly.');
    }
    throw new Error(`${provider} authentication failed: ${text}. Please check your ${provider} connection and try again.`);
  }
}

// The send under way, resolving to the line that tells of its failure (null
// when it created the record or sent nothing): the window's close waits for it.
let sendUnderWay = null;

function sendToCrm() {
  if (sending) return;
  const send = sendRecord();
  sendUnderWay = send;
  send.finally(() => { if (sendUnderWay === send) sendUnderWay = null; });
}

async function sendRecord() {
  const mine = generation;
  // A newer record may be shown while this send runs: it keeps its own status.
  const say = (text, colour) => { if (mine === generation) setCrmStatus(text, colour); };
  const record = state.currentCrmData;
  sending = true;
  updateSendButton();
  say('🔄 Preparing to send...', GREEN);
  let provider;
  let objectType;
  try {
    provider = await invoke('get_crm_provider');
    objectType = await invoke('get_crm_object_type');
    if (record === null || record === undefined) throw new Error('No CRM data available');
    const problem = crmSendCheck(record, provider, objectType);
    if (problem) throw new Error(problem);
    // The settings may have changed since the record was shown. A record the
    // native side cannot preview goes on to fail with the sign-in's or the
    // creation's own text.
    const fields = await renderPreview(record, provider, objectType, mine).catch(() => {
      if (mine === generation) els.crmDataPreview.textContent = '';
      return null;
    });
    if (fields !== null && wasSent(fields, provider, objectType)) return null;

    say(`🔐 Checking ${provider} connection...`);
    const tokens = await signIn(provider, say);

    say(`📝 Creating ${objectType} in ${provider}...`);
    await invoke('crm_create_contact', crmCreateArgs(record, provider, objectType, tokens));
    if (fields !== null) markSent(fields, provider, objectType);
    noteSentToChat(record);
    // A record shown meanwhile may be this very one, offered again.
    if (mine !== generation) {
      const shown = shownRequest;
      if (shown && wasSent(shown.fields, shown.provider, shown.objectType)) {
        showAlreadySent(generation, shown.provider, shown.objectType);
      }
      return null;
    }
    shownWasSent = true;
    setCrmStatus(`✅ Successfully created ${objectType} in ${provider}! Check your ${provider} account.`, GREEN);
    hideLater(HIDE_AFTER_SUCCESS_MS);
    return null;
  } catch (error) {
    const failure = errorText(error);
    if (mine === generation) {
      setCrmStatus(`❌ ${errorLine(failure)}`, RED);
      hideLater(HIDE_AFTER_FAILURE_MS);
    }
    return provider && objectType ? `The ${objectType} was not created in ${provider}: ${failure}`
      : `The record was not sent to the CRM: ${failure}`;
  } finally {
    sending = false;
    updateSendButton();
  }
}

export function dropCrmConfirmation() {
  generation += 1;
  state.currentCrmData = null;
  shownWasSent = false;
  shownRequest = null;
  updateSendButton();
  hideConfirmation();
}

export function registerCrmConfirmHandlers() {
  // The window closes once a send under way has ended; a failed one is told.
  listen('window-closing', async () => {
    const failure = await sendUnderWay;
    return failure ? [failure] : [];
  });
  els.crmSendBtn.addEventListener('click', sendToCrm);
  els.crmCancelBtn.addEventListener('click', dropCrmConfirmation);
}
