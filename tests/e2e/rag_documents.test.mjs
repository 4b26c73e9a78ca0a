// The real program adding documents through the page's file chooser: WebKitGTK
// runs the bundled PDF and DOCX readers, and the store gets their text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { Session, freePort, makeHome } from './driver.mjs';
import { makeDocx, makePdf } from '../page/documents.mjs';

test('a PDF and a DOCX are added as their text; an encrypted PDF is refused by name', async () => {
  const env = makeHome('rag-documents');
  env.BRIDGE_PORT = String(await freePort());
  const files = {
    'report.pdf': makePdf([['Quarterly budget review', 'Marketing spend rose'], ['Customer churn fell']]),
    'notes.docx': await makeDocx(['Meeting with Acme Corporation', 'Renewal signed for three years']),
    'secret.pdf': makePdf([['Confidential pricing sheet']], { userPassword: 'secret' }),
  };
  const paths = Object.entries(files).map(([name, bytes]) => {
    const path = join(env.HOME, name);
    writeFileSync(path, bytes);
    return path;
  });
  const s = await Session.start(env);
  try {
    await s.waitFor("return document.readyState === 'complete'");
    const find = async (css) => Object.values(await s.cmd('POST', '/element', { using: 'css selector', value: css }))[0];
    await s.cmd('POST', `/element/${await find('#settingsBtn')}/click`, {});
    // The dialog shows once its fields are loaded.
    await s.waitFor("return document.getElementById('settingsModal').style.display === 'flex'");
    await s.cmd('POST', `/element/${await find('#ragTab')}/click`, {});
    await s.waitFor("return document.getElementById('ragTab').classList.contains('active')");
    await s.cmd('POST', `/element/${await find('#ragFilePicker')}/value`, { text: paths.join('\n') });
    const status = await s.waitFor(`const t = document.getElementById('ragStatusBox').textContent;
      return t.startsWith('Added') || t.startsWith('Error') ? t : null;`);
    assert.equal(status, 'Added 2 of 3 files; secret.pdf: protected by a password');
    const search = async (query) => {
      const r = await s.evaluate(`() => window.halvix.invoke('test_rag_search', { query: ${JSON.stringify(query)} })`);
      assert.equal(r.ok, true, r.e);
      return r.v;
    };
    assert.deepEqual(await search('budget churn'), ['Quarterly budget review\nMarketing spend rose\n\nCustomer churn fell']);
    assert.deepEqual(await search('renewal'), ['Meeting with Acme Corporation\n\nRenewal signed for three years\n\n']);
    assert.deepEqual(await search('confidential endobj stream'), []);
    await s.waitFor("return document.querySelectorAll('#ragFileList .rag-row').length === 2");
    // WebKit paints the last changes a moment after the DOM has them.
    await new Promise((r) => setTimeout(r, 1500));
    await s.screenshot('e2e-rag-documents');
  } finally {
    await s.close();
  }
});
