// The record confirmation: the preview of an extracted record, its send to
// the CRM (sign-in, then creation) and Cancel.
import { els, invoke, state } from './frame.js';
import { crmCreateArgs, crmSendCheck, errorText, formatCrmDataSimple } from './logic.js';

const GREEN = '#4aff4a';
const RED = '#ff4a4a';
const HINT_AFTER_MS = 2000;
const HIDE_AFTER_SUCCESS_MS = 15000;
const HIDE_AFTER_FAILURE_MS = 20000;

export function setCrmStatus(text, colour) {
  els.crmStatus.textContent = text;
  if (colour) els.crmStatus.style.color = colour;
}

function hideConfirmation() {
  els.crmConfirmationSection.style.display = 'none';
  els.crmStatus.textContent = '';
}

export function showCrmConfirmation(record) {
  state.currentCrmData = record;
  els.crmDataPreview.textContent = formatCrmDataSimple(record);
  els.crmConfirmationSection.style.display = 'block';
  setCrmStatus('Review the data above and click "Send to CRM" to proceed.', GREEN);
}

// Signs in; every failure comes back as the page's own sign-in message.
async function signIn(provider) {
  const hint = setTimeout(() => {
    if (els.crmStatus.textContent.includes('Checking')) {
      setCrmStatus(`🔐 Authenticating with ${provider}... (Check your browser for the OAuth login page.)`);
    }
  }, HINT_AFTER_MS);
  try {
    const tokens = await invoke('crm_authorize', { providerName: provider });
    clearTimeout(hint);
    if (!tokens?.access_token) throw new Error(`No access token received from ${provider}`);
    setCrmStatus(`✅ Connected to ${provider}. Preparing to send...`);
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

async function sendToCrm() {
  els.crmSendBtn.disabled = true;
  setCrmStatus('🔄 Preparing to send...', GREEN);
  try {
    const provider = await invoke('get_crm_provider');
    const objectType = await invoke('get_crm_object_type');
    const record = state.currentCrmData;
    if (record === null || record === undefined) throw new Error('No CRM data available');
    const problem = crmSendCheck(record, provider, objectType);
    if (problem) throw new Error(problem);

    setCrmStatus(`🔐 Checking ${provider} connection...`);
    const tokens = await signIn(provider);

    setCrmStatus(`📝 Creating ${objectType} in ${provider}...`);
    await invoke('crm_create_contact', crmCreateArgs(record, provider, objectType, tokens));
    setCrmStatus(`✅ Successfully created ${objectType} in ${provider}! Check your ${provider} account.`, GREEN);
    setTimeout(hideConfirmation, HIDE_AFTER_SUCCESS_MS);
  } catch (error) {
    setCrmStatus(`❌ Error: ${errorText(error)}`, RED);
    setTimeout(hideConfirmation, HIDE_AFTER_FAILURE_MS);
  } finally {
    els.crmSendBtn.disabled = false;
  }
}

export function dropCrmConfirmation() {
  state.currentCrmData = null;
  hideConfirmation();
}

export function registerCrmConfirmHandlers() {
  els.crmSendBtn.addEventListener('click', sendToCrm);
  els.crmCancelBtn.addEventListener('click', dropCrmConfirmation);
}
