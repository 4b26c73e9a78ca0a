// Text chat mode: the conversation in page memory, its rendering, the photo
// for the next message and the send to the bridge.
import { BRIDGE_URL, el, els, invoke, state } from './frame.js';
import { errorLine, extractRecord, missingKeyText } from './logic.js';
import { dropCrmConfirmation, showCrmConfirmation } from './crm_confirm.js';
import { textWithBreaks } from './main_view.js';
import { keyHelpActions } from './key_help.js';

const INPUT_HEIGHT_PX = 44;
const INPUT_MAX_PX = 200;
const SCROLL_RETRIES_MS = [0, 50, 100, 200, 300, 500, 800, 1000];
const FAILED = 'Sorry, there was an error processing your message.';

// Late layout (an image that loads after the render) still ends at the bottom.
export function scrollToBottomChat() {
  const list = els.conversationHistory;
  const jump = () => { list.scrollTop = list.scrollHeight + 500; };
  jump();
  requestAnimationFrame(jump);
  for (const ms of SCROLL_RETRIES_MS) setTimeout(jump, ms);
}

function messageBlock(item) {
  const content = el('div', { className: 'message-content' });
  if (item.photoData) {
    const img = el('img', { className: 'message-photo' });
    img.src = item.photoData;
    img.alt = '';
    content.append(img);
  }
  content.append(...textWithBreaks(item.content));
  if (item.keyHelp) content.append(keyHelpActions());
  return el('div', { className: `message ${item.type}` }, content);
}

export function renderConversationHistory() {
  els.conversationHistory.replaceChildren(...state.conversationHistoryData.map(messageBlock));
  scrollToBottomChat();
}

// `keyHelp` adds the ways to a chat-service key below the text.
export function addMessageToHistory(type, content, photoData = null, { keyHelp = false } = {}) {
  state.conversationHistoryData.push({ type, content, photoData: photoData || null, ...(keyHelp && { keyHelp }) });
  renderConversationHistory();
  scrollToBottomChat();
}

function resetInputHeight() {
  els.textInput.style.height = `${INPUT_HEIGHT_PX}px`;
}

export async function sendTextMessage() {
  const message = els.textInput.value.trim();
  const photo = state.pendingPhotoData;
  if (!message && !photo) return;
  addMessageToHistory('user', message, photo);

  els.textInput.value = '';
  state.pendingPhotoData = null;
  els.photoUpload.value = '';
  els.sendTextBtn.disabled = true;
  resetInputHeight();

  const body = {
    message,
    history: state.conversationHistoryData.map(({ type, content }) => ({ type, content })),
    photo: photo || '',
  };
  try {
    const reply = await fetch(`${BRIDGE_URL}/halvix/text-ask`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const answer = await reply.text();
    if (reply.ok) {
      // Only a create-mode answer is a record; read mode quotes query results,
      // often as JSON. A send intent makes one read-mode message create one.
      const creating = await invoke('get_crm_integration_enabled')
        && (await invoke('text_chat_mode', { message })) === 'create';
      const extracted = creating ? extractRecord(answer, { braces: false }) : null;
      if (extracted && 'record' in extracted && showCrmConfirmation(extracted.record)) {
        addMessageToHistory('ai', answer);
        setTimeout(() => els.crmConfirmationSection.scrollIntoView({ behavior: 'smooth', block: 'end' }), 100);
      } else {
        dropCrmConfirmation();
        addMessageToHistory('ai', answer);
      }
      for (const ms of [100, 300, 600]) setTimeout(scrollToBottomChat, ms);
    } else {
      const noKey = missingKeyText(answer);
      if (noKey) addMessageToHistory('ai', errorLine(noKey), null, { keyHelp: true });
      else addMessageToHistory('ai', errorLine(answer));
    }
  } catch (error) {
    console.error('Error sending text message:', error);
    addMessageToHistory('ai', FAILED);
  } finally {
    els.sendTextBtn.disabled = false;
    setTimeout(scrollToBottomChat, 400);
  }
}

function onPhotoChosen() {
  const file = els.photoUpload.files?.[0];
  if (!file) return;
  const reader = new FileReader();
  reader.addEventListener('load', () => { state.pendingPhotoData = reader.result; });
  reader.readAsDataURL(file);
}

function clearConversation() {
  state.conversationHistoryData = [];
  renderConversationHistory();
  dropCrmConfirmation();
}

export function registerChatHandlers() {
  els.sendTextBtn.addEventListener('click', () => { sendTextMessage(); });
  els.textInput.addEventListener('keydown', (event) => {
    // Enter also confirms an input method's composition: that is no send.
    if (event.isComposing || event.keyCode === 229) return;
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      sendTextMessage();
    }
  });
  els.textInput.addEventListener('input', () => {
    const input = els.textInput;
    resetInputHeight();
    input.style.height = `${Math.min(input.scrollHeight, INPUT_MAX_PX)}px`;
  });
  els.photoUploadBtn.addEventListener('click', () => els.photoUpload.click());
  els.photoUpload.addEventListener('change', onPhotoChosen);

  const clearBtn = els.clearConversationBtn;
  const icon = clearBtn.querySelector('svg');
  clearBtn.addEventListener('click', clearConversation);
  clearBtn.addEventListener('mouseenter', () => {
    clearBtn.style.background = '#4a4a4a';
    icon.style.stroke = '#e0e0e0';
  });
  clearBtn.addEventListener('mouseleave', () => {
    clearBtn.style.background = 'transparent';
    icon.style.stroke = '#cccccc';
  });
}
