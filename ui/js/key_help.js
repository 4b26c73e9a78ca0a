// The help shown where an ask or a chat message failed for want of a
// chat-service key: where to get one and the way to the settings field.
import { el } from './frame.js';
import { openGroqKeysPage, openKeySettings } from './settings.js';

// The link and the button, with the one line of what to do.
export function keyHelpActions() {
  const link = el('a', { className: 'link', text: 'Get a Groq API key' });
  link.setAttribute('role', 'link');
  link.tabIndex = 0;
  link.addEventListener('click', (event) => {
    event.preventDefault();
    openGroqKeysPage();
  });
  link.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') openGroqKeysPage();
  });
  const button = el('button', { className: 'key-help-settings', text: 'Open Settings' });
  button.addEventListener('click', () => { openKeySettings(); });
  return el('div', { className: 'key-help' },
    el('p', { text: 'Get a key from Groq, then paste it into the API key field in Settings (General tab). It is saved as you type.' }),
    el('div', { className: 'key-help-actions' }, link, button));
}

// The answer area's version, under a heading.
export function keyHelpBlock() {
  return el('div', { className: 'key-help-box' }, el('b', { text: 'A Groq API key is needed' }), keyHelpActions());
}
