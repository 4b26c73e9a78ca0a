// The script's spine: the native bindings, the bridge address, the element
// references and the page-wide state.

// The shell injects window.halvix before any page script runs.
const native = window.halvix;
export const invoke = native.invoke.bind(native);
export const listen = native.listen.bind(native);

// The shell writes the address of its own bridge (the port it bound) into
// the page when it serves it; the page's policy allows that origin alone.
export const BRIDGE_URL = document.querySelector('meta[name="halvix-bridge"]')?.content ?? '';

const IDS = [
  'container', 'settingsBtn', 'startupNote', 'mainSection', 'audioMode', 'levelHeader', 'levelChevron', 'levelContent',
  'micMeterOverlay', 'micLevelValue', 'systemMeterOverlay', 'systemLevelValue', 'recordButton', 'questionButton', 'clearTranscriptBtn', 'screenshotToggle',
  'textMode', 'clearConversationBtn', 'conversationHistory', 'photoUpload', 'photoUploadBtn',
  'textInput', 'sendTextBtn', 'textChatToggle', 'status', 'transcription', 'transcriptionNote',
  'crmStatusIndicator', 'crmStatusIcon', 'crmStatusText', 'crmQuickToggle',
  'crmConfirmationSection', 'crmDataPreview', 'crmSendBtn', 'crmCancelBtn', 'crmStatus',
  'settingsModal', 'closeSettingsBtn', 'generalTab', 'ragTab', 'zapierTab', 'micTab',
  'generalTabContent', 'ragTabContent', 'zapierTabContent', 'micTabContent',
  'apiKey', 'groqLink', 'apiStatus', 'modelSelector', 'promptTextarea', 'promptStatus',
  'crmIntegrationToggle', 'crmAuthStatus', 'crmIntegrationDescription', 'crmConfigSection',
  'crmModeRead', 'crmModeCreate', 'crmProviderSelect', 'crmCreateModeSection',
  'crmObjectTypeSelect', 'crmPromptTextarea', 'transcriptDebugLink', 'checkUpdateBtn',
  'updateStatus', 'textSizeSelect', 'ragToggle', 'ragIndexingProgressBarContainer',
  'ragIndexingProgressBar', 'ragIndexingProgressText', 'ragFilePicker', 'ragAddFilesBtn',
  'ragBuildIndexBtn', 'ragReindexAllBtn', 'ragRemoveAllBtn', 'ragStatusBox', 'ragFileList',
  'zapierWebhookUrl', 'zapierUrlWarning', 'zapierStatus', 'micDeviceSelect', 'refreshMicsBtn', 'micStatus',
  'savePromptBtn', 'okSettingsBtn', 'setupModal', 'setupContent',
];

// Looked up once at load and kept for the page's lifetime.
export const els = {};

export function lookupElements() {
  for (const id of IDS) els[id] = document.getElementById(id);
}

export const state = {
  isRecording: false,
  micLevelListener: null,
  systemLevelListener: null,
  conversationHistoryData: [],
  pendingPhotoData: null,
  currentCrmData: null,
  saveTimeout: null,
};

export function applyTextSize(multiplier) {
  document.documentElement.style.setProperty('--text-size-multiplier', multiplier);
}

// A small element builder; text always goes in as text, never as markup.
export function el(tag, { id, className, text } = {}, ...children) {
  const node = document.createElement(tag);
  if (id) node.id = id;
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  node.append(...children);
  return node;
}
