// The CRM status strip of the main view.
import { els, invoke } from './frame.js';
import { crmStripText, errorText, providerDisplayName } from './logic.js';

const GREEN = '#2d8f2d';
const GREY = '#888888';
const RED = '#ff4a4a';

// The last read-mode sign-in that failed, { provider, text }, until a sign-in
// succeeds or CRM is turned off: the strip would otherwise read "Enabled"
// while every CRM question goes without data.
let signInFailure = null;

function showSignInFailure() {
  els.crmAuthStatus.textContent = signInFailure
    ? `${providerDisplayName(signInFailure.provider)} sign-in failed: ${signInFailure.text}` : '';
}

export function forgetSignInFailure() {
  signInFailure = null;
  showSignInFailure();
}

function showStrip(icon, text, colour) {
  els.crmStatusIndicator.style.display = 'flex';
  els.crmStatusIcon.textContent = icon;
  els.crmStatusText.textContent = text;
  els.crmStatusText.style.color = colour;
}

// Refreshes the strip from the stored settings; never fails. While CRM is
// off the strip stays, so its switch can turn CRM on again.
export async function updateCrmStatus() {
  try {
    const enabled = await invoke('get_crm_integration_enabled');
    const mode = (await invoke('get_crm_mode')) || 'create';
    if (enabled) {
      const provider = await invoke('get_crm_provider');
      const objectType = await invoke('get_crm_object_type');
      if (mode === 'read' && signInFailure?.provider === provider) {
        showStrip('❌', `CRM Integration: Sign-in failed (${providerDisplayName(provider)} - Read Mode)`, RED);
        els.crmStatusText.title = signInFailure.text;
      } else {
        showStrip('✅', crmStripText(provider, mode, objectType), GREEN);
        els.crmStatusText.title = '';
      }
      els.crmQuickToggle.checked = true;
    } else {
      showStrip('🔗', 'CRM Integration: Disabled', GREY);
      els.crmStatusText.title = '';
      els.crmQuickToggle.checked = false;
    }
  } catch (error) {
    console.error('Error checking CRM status:', error);
    els.crmStatusIndicator.style.display = 'none';
    els.crmQuickToggle.checked = false;
  }
}

// Read mode asks the CRM as the user chats: sign in to the selected provider
// now, so the first question finds its tokens. A failure is shown beside the
// dialog's toggle and in the strip.
export async function signInForReadMode() {
  const provider = els.crmProviderSelect.value;
  try {
    await invoke('crm_authorize', { providerName: provider });
    forgetSignInFailure();
  } catch (error) {
    console.error(`${providerDisplayName(provider)} auth preflight failed:`, error);
    signInFailure = { provider, text: errorText(error) };
    showSignInFailure();
  }
}

// The strip's switch. It saves the flag itself, then hands on to the settings
// dialog's own toggle handling, which runs on by itself.
export async function quickToggleCrm() {
  const on = els.crmQuickToggle.checked;
  try {
    await invoke('save_crm_integration_enabled', { enabled: on });
  } catch (error) {
    console.error('Error toggling CRM:', error);
    els.crmQuickToggle.checked = !on;
    return;
  }
  await updateCrmStatus();
  els.crmIntegrationToggle.checked = on;
  // Its handler signs in for read mode; a second sign-in here would replace that one.
  els.crmIntegrationToggle.dispatchEvent(new Event('change'));
}
