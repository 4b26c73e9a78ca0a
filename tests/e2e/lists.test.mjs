// The drop-down lists of the settings dialog as the real window draws them:
// each one focused in turn, photographed, and its text measured against its
// background. WebKitGTK paints native list controls from the system theme,
// so only the real window shows whether the page's dark theme holds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { Session, makeHome, screenCapture, xWindowGeometry } from './driver.mjs';

const MIN_CONTRAST = 4.5;

// WCAG relative luminance of an 8-bit sRGB pixel.
function luminance([r, g, b]) {
  const lin = (c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}
const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

// The RGB pixels of a rectangle of a PNG, through ImageMagick.
function pixels(file, { x, y, width, height }) {
  const out = spawnSync('convert', [file, '-crop', `${width}x${height}+${x}+${y}`, '+repage',
    '-alpha', 'off', '-depth', '8', 'rgb:-'], { maxBuffer: 1 << 24 });
  assert.equal(out.status, 0, String(out.stderr));
  const list = [];
  for (let i = 0; i + 2 < out.stdout.length; i += 3) list.push([out.stdout[i], out.stdout[i + 1], out.stdout[i + 2]]);
  return list;
}

// The background is the commonest colour of the text area; the text is its
// pixel farthest from it in contrast (a glyph's core, not its soft edge).
function measure(file, box) {
  const list = pixels(file, box);
  const counts = new Map();
  for (const p of list) counts.set(p.join(','), (counts.get(p.join(',')) ?? 0) + 1);
  const background = [...counts.entries()].sort((a, b) => b[1] - a[1])[0][0].split(',').map(Number);
  let best = { ratio: 1, text: background };
  for (const p of list) {
    const ratio = contrast(p, background);
    if (ratio > best.ratio) best = { ratio, text: p };
  }
  return { background, ...best };
}

// Under load the engine may hand over a photograph of an earlier frame (the
// dialog still closed, the previous list focused). It shows this list focused
// only when the focus outline crosses every column just above its top edge
// (from its text to its middle) and every row just left of its left edge
// (its middle half): a list elsewhere, or none, leaves gaps in one of them.
const FOCUS_OUTLINE = [0x4a, 0x9e, 0xff];
function crossedByOutline(file, strip, alongColumns) {
  const list = pixels(file, strip);
  const near = (p) => p.every((c, i) => Math.abs(c - FOCUS_OUTLINE[i]) <= 12);
  const [lines, across] = alongColumns ? [strip.width, strip.height] : [strip.height, strip.width];
  for (let line = 0; line < lines; line++) {
    let hit = false;
    for (let i = 0; i < across && !hit; i++) {
      hit = near(list[alongColumns ? i * strip.width + line : line * strip.width + i]);
    }
    if (!hit) return false;
  }
  return true;
}
function showsFocused(file, box) {
  const k = box.ratio;
  const top = {
    x: Math.round((box.left + 20) * k), y: Math.floor((box.top - 6) * k),
    width: Math.round((box.width / 2 - 20) * k), height: Math.ceil(6 * k),
  };
  const left = {
    x: Math.floor((box.left - 6) * k), y: Math.round((box.top + box.height / 4) * k),
    width: Math.ceil(6 * k), height: Math.round((box.height / 2) * k),
  };
  return crossedByOutline(file, top, true) && crossedByOutline(file, left, false);
}

const LISTS = [
  { name: 'model', id: 'modelSelector', tab: 'generalTab' },
  { name: 'CRM provider', id: 'crmProviderSelect', tab: 'generalTab' },
  { name: 'object type', id: 'crmObjectTypeSelect', tab: 'generalTab' },
  { name: 'text size', id: 'textSizeSelect', tab: 'generalTab' },
  { name: 'microphone', id: 'micDeviceSelect', tab: 'micTab' },
];

test('every list of the settings dialog is readable when focused in the real window', async () => {
  const env = makeHome('lists');
  const s = await Session.start(env);
  try {
    await s.waitFor("return document.readyState === 'complete'");
    // CRM on shows the provider and object type lists.
    assert.deepEqual(await s.evaluate("() => window.halvix.invoke('save_crm_integration_enabled', { enabled: true })"),
      { ok: true, v: null });
    await s.execute("document.getElementById('settingsBtn').click()");
    await s.waitFor("return getComputedStyle(document.getElementById('settingsModal')).display === 'flex'");
    await s.waitFor("return getComputedStyle(document.getElementById('crmConfigSection')).display === 'block'");

    for (const list of LISTS) {
      await s.execute(`document.getElementById('${list.tab}').click()`);
      await s.waitFor(`return getComputedStyle(document.getElementById('${list.id}')).display !== 'none'`);
      // The dialog may still settle (late layout, a scroll) under load: the
      // photograph counts only when the list stood still across it, a second
      // photograph is the same and it shows the list focused.
      const place = `const e = document.getElementById('${list.id}');
        const r = e.getBoundingClientRect();
        return { left: r.left, top: r.top, width: r.width, height: r.height, ratio: devicePixelRatio,
                 focused: document.activeElement === e, text: e.options[e.selectedIndex]?.text ?? '' };`;
      let box;
      let file;
      let shown = false;
      for (let attempt = 0; ; attempt++) {
        await s.execute(`const e = document.getElementById('${list.id}');
          e.scrollIntoView({ block: 'center' });
          e.focus();`);
        await new Promise((r) => setTimeout(r, 300));
        box = await s.execute(place);
        file = await s.screenshot(`e2e-list-${list.id}`);
        const first = readFileSync(file);
        await s.screenshot(`e2e-list-${list.id}`);
        const after = await s.execute(place);
        shown = JSON.stringify(after) === JSON.stringify(box) && first.equals(readFileSync(file))
          && showsFocused(file, box);
        if (shown || attempt === 9) break;
      }
      assert.ok(shown, `the photograph of the ${list.name} list shows it focused where it stands (${file})`);
      assert.equal(box.focused, true, `${list.name} list has focus`);
      assert.notEqual(box.text, '', `${list.name} list shows an entry`);
      // Inside the 2 px border, from the text's start to the middle: the
      // entry's text and its background, not the arrow.
      const k = box.ratio;
      const area = {
        x: Math.round((box.left + 6) * k), y: Math.round((box.top + 5) * k),
        width: Math.round((box.width / 2) * k), height: Math.round((box.height - 10) * k),
      };
      const m = measure(file, area);
      assert.ok(m.ratio >= MIN_CONTRAST,
        `${list.name} list: text ${m.text} on ${m.background} has contrast ${m.ratio.toFixed(2)}, below ${MIN_CONTRAST} (${file})`);
    }

    // An open list is a pop-up window of its own: opened with a real click,
    // it shows only on a capture of the screen.
    await s.execute("document.getElementById('generalTab').click()");
    const box = await s.execute(`const e = document.getElementById('textSizeSelect');
      e.scrollIntoView({ block: 'center' });
      const r = e.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };`);
    const win = xWindowGeometry('Halvix');
    const geo = spawnSync('xdotool', ['getwindowgeometry', '--shell', win.id], { encoding: 'utf8' }).stdout;
    const at = Object.fromEntries(geo.trim().split('\n').map((l) => l.split('=')));
    // The rows under the closed list, before and after the click: the pop-up
    // covers them once it is open.
    const rows = {
      x: Number(at.X) + Math.round(box.left + 4), y: Number(at.Y) + Math.round(box.top + box.height + 2),
      width: Math.round(box.width / 2), height: 100,
    };
    const before = measure(screenCapture('e2e-list-closed-textSizeSelect'), rows);
    // On a loaded machine the pop-up can take seconds to map, and a click
    // that comes before the window takes input is lost: look again for a
    // while, and click once more only when the list never opened.
    let screen;
    let open;
    for (let click = 0; click < 3; click++) {
      spawnSync('xdotool', ['windowactivate', '--sync', win.id]);
      spawnSync('xdotool', ['mousemove', '--window', win.id, String(Math.round(box.left + 40)),
        String(Math.round(box.top + box.height / 2))]);
      spawnSync('xdotool', ['click', '1']);
      for (let look = 0; look < 10; look++) {
        await new Promise((r) => setTimeout(r, 500));
        screen = screenCapture('e2e-list-open-textSizeSelect');
        open = measure(screen, rows);
        if (JSON.stringify(open.background) !== JSON.stringify(before.background)) break;
      }
      if (JSON.stringify(open.background) !== JSON.stringify(before.background)) {
        // Measured once the pop-up has drawn its entries too.
        await new Promise((r) => setTimeout(r, 500));
        screen = screenCapture('e2e-list-open-textSizeSelect');
        open = measure(screen, rows);
        break;
      }
    }
    assert.notDeepEqual(open.background, before.background, `the list opened (${screen})`);
    spawnSync('xdotool', ['key', 'Escape']);
    assert.ok(open.ratio >= MIN_CONTRAST,
      `open list: text ${open.text} on ${open.background} has contrast ${open.ratio.toFixed(2)} (${screen})`);
  } finally {
    await s.close();
    rmSync(env.HOME, { recursive: true, force: true });
  }
});
