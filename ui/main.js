const status = document.getElementById('status');
const { invoke } = window.halvix;

invoke('regenerate_rag_embeddings')
  .then(() => { status.textContent = 'Ready'; })
  .catch((e) => { status.textContent = `Native side unavailable: ${e}`; });
