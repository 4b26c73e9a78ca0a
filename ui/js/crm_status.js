// The CRM status strip of the main view.
import { els, invoke } from './frame.js';
import { crmStripText, providerDisplayName } from './logic.js';

// Refreshes the strip from the stored settings; never fails.
export async function updateCrmStatus() {
  try {
    const enabled = await invoke('get_crm_integration_enabled');
    const mode = (await invoke('get_crm_mode')) || 'create';
    if (enabled) {
      els.crmStatusIndicator.style.display = 'flex';
      els.crmStatusIcon.textContent = '✅';
      const provider = await invoke('get_crm_provider');
      const objectType = await invoke('get_crm_object_type');
      els.crmStatusText.textContent = crmStripText(provider, mode, objectType);
      els.crmStatusText.style.color = '#2d8f2d';
      els.crmQuickToggle.checked = true;
    } else {
      els.crmStatusIndicator.style.display = 'none';
      els.crmQuickToggle.checked = false;
    }
  } catch (error) {
    console.error('Error checking CRM status:', error);
    els.crmStatusIndicator.style.display = 'none';
    els.crmQuickToggle.checked = false;
  }
}

// Read mode asks the CRM as the user chats: sign in to the selected provider
// now, so the first question finds its tokens.
export async function signInForReadMode() {
  const provider = els.crmProviderSelect.value;
  try {
    await invoke('crm_authorize', { providerName: provider });
  } catch (error) {
    console.error(`${providerDisplayName(provider)} auth preflight failed:`, error);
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
  if (!on) els.crmStatusIndicator.style.display = 'none';
}
