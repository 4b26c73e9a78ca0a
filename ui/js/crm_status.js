// The CRM status strip of the main view.
import { els, invoke } from './frame.js';
import { crmStripText } from './logic.js';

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
