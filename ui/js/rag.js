// The knowledge-base tab of the settings dialog.
import { el, els, invoke } from './frame.js';
import { errorText, formatKb, ragAddedLine, ragFileName, ragProgress, ragStatusLine } from './logic.js';
import { Refusal, documentText } from './documents.js';
import { debouncedAutoSave } from './autosave.js';

function showStatus(text) {
  els.ragStatusBox.textContent = text;
}

function fileRow(doc) {
  const remove = el('button', { className: 'rag-remove-btn own-bg', text: 'Remove' });
  remove.dataset.id = String(doc.id);
  // A failed single delete is not reported and leaves the list as it is.
  remove.addEventListener('click', async () => {
    try {
      await invoke('rag_delete_file', { id: Number(remove.dataset.id) });
    } catch {
      return;
    }
    await refreshRagUI();
  });
  return el('div', { className: 'rag-row' },
    el('div', { className: 'rag-row-info' },
      el('span', { text: ragFileName(doc) }),
      el('span', { className: 'rag-size', text: formatKb(doc.size) })),
    remove);
}

// Empties and refills the list in one step, so overlapping refreshes never
// show a row twice: the last answer wins.
function renderFileList(docs) {
  const rows = docs.length
    ? docs.map(fileRow)
    : [el('div', { className: 'rag-empty', text: 'No files yet. Click "Add Files".' })];
  els.ragFileList.replaceChildren(...rows);
}

export async function refreshRagUI() {
  try {
    const status = await invoke('rag_status');
    const enabled = Boolean(status.rag_enabled);
    if (enabled !== els.ragToggle.checked) els.ragToggle.checked = enabled;
    showStatus(ragStatusLine(status));
    renderFileList(await invoke('rag_list_files'));
  } catch (error) {
    // A list that could not be read claims neither files nor their absence
    // (a knowledge base in use by another program is not empty).
    els.ragFileList.replaceChildren();
    showStatus(`Error loading RAG status: ${errorText(error)}`);
  }
}

async function onToggle() {
  debouncedAutoSave();
  try {
    const status = await invoke('rag_status');
    // The new flag is stored only when the auto-save fires, so the word
    // follows the switch rather than the answer.
    if (status && 'rag_enabled' in status) {
      showStatus(ragStatusLine(status, { full: false, enabled: els.ragToggle.checked }));
    }
  } catch (error) {
    console.error('Error updating RAG status:', error);
  }
}

// The progress line belongs to the work under way: once it has ended, the
// line goes.
function hideProgress() {
  els.ragIndexingProgressBarContainer.style.display = 'none';
}

async function onFilesChosen() {
  const picker = els.ragFilePicker;
  const chosen = [...picker.files];
  if (chosen.length === 0) return;
  try {
    showStatus('Reading files...');
    const files = [];
    // Each file not added, at its place in the selection, with the reason.
    const notAdded = [];
    const sentAt = [];
    for (const [at, file] of chosen.entries()) {
      try {
        files.push({ name: file.name, content: await documentText(file) });
        sentAt.push(at);
      } catch (error) {
        if (!(error instanceof Refusal)) throw error;
        notAdded.push({ at, name: file.name, reason: error.message });
      }
    }
    let added = 0;
    if (files.length > 0) {
      showStatus('Adding files to RAG...');
      try {
        const answer = await invoke('rag_add_files_with_content', { files, reportFailures: true });
        // A native side that answers the count alone names no failures.
        added = Number(typeof answer === 'number' ? answer : answer?.added) || 0;
        for (const failure of answer?.failed ?? []) {
          notAdded.push({ at: sentAt[failure.index], name: failure.name, reason: failure.error });
        }
      } finally {
        hideProgress();
      }
    }
    picker.value = '';
    await refreshRagUI();
    notAdded.sort((a, b) => a.at - b.at);
    showStatus(ragAddedLine(chosen.length, added, notAdded));
  } catch (error) {
    console.error('Error adding files:', error);
    showStatus(`Error adding files: ${errorText(error)}`);
  }
}

async function buildIndex() {
  try {
    showStatus('Indexing… (extract → chunk → embed → upsert)');
    await invoke('rag_build_index').finally(hideProgress);
    showStatus('Indexing completed.');
    renderFileList(await invoke('rag_list_files'));
  } catch (error) {
    console.error('Error building index:', error);
    showStatus(`Error building index: ${errorText(error)}`);
  }
}

async function reindexAll() {
  try {
    showStatus('Full reindex…');
    await invoke('rag_reindex_all').finally(hideProgress);
    showStatus('Reindexing completed.');
  } catch (error) {
    console.error('Error reindexing:', error);
    showStatus(`Error reindexing: ${errorText(error)}`);
  }
}

// The dialog stands after the script in the page, so it is looked up on use.
const confirmModal = () => document.getElementById('removeAllConfirmModal');

export function showRemoveAllConfirmModal() {
  confirmModal().style.display = 'flex';
}

export function hideRemoveAllConfirmModal() {
  confirmModal().style.display = 'none';
}

async function removeAllFiles() {
  hideRemoveAllConfirmModal();
  try {
    showStatus('Removing all files...');
    const docs = await invoke('rag_list_files');
    if (docs.length === 0) {
      showStatus('No files to remove.');
      return;
    }
    for (const doc of docs) await invoke('rag_delete_file', { id: doc.id });
    await refreshRagUI();
    showStatus(`Removed ${docs.length} files successfully.`);
  } catch (error) {
    console.error('Error removing files:', error);
    showStatus(`Error removing files: ${errorText(error)}`);
  }
}

export function setupRemoveAllModal() {
  document.getElementById('removeAllCancelBtn').addEventListener('click', hideRemoveAllConfirmModal);
  document.getElementById('removeAllConfirmBtn').addEventListener('click', removeAllFiles);
}

export function onIndexingProgress({ payload }) {
  const shown = ragProgress(payload);
  if (!shown) {
    els.ragIndexingProgressBarContainer.style.display = 'none';
    return;
  }
  els.ragIndexingProgressBarContainer.style.display = 'block';
  els.ragIndexingProgressBar.style.width = shown.width;
  els.ragIndexingProgressText.textContent = shown.text;
}

export function registerRagHandlers() {
  els.ragToggle.addEventListener('change', onToggle);
  els.ragAddFilesBtn.addEventListener('click', () => els.ragFilePicker.click());
  els.ragFilePicker.addEventListener('change', onFilesChosen);
  els.ragBuildIndexBtn.addEventListener('click', buildIndex);
  els.ragReindexAllBtn.addEventListener('click', reindexAll);
  els.ragRemoveAllBtn.addEventListener('click', showRemoveAllConfirmModal);
}
