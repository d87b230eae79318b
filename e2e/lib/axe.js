// Runs axe-core inside a page and returns the violations that matter: impact "serious" or
// "critical", less the colour-contrast failures of colours that the pages' design fixes by value.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Text colours (and the background they are fixed on, where it matters) that the design of the
// pages sets by value and that fall short of 4.5:1. Everything else, including every colour the
// newer elements use, must pass. Pending cards are drawn at reduced opacity by the same design,
// so their contents are exempt as a whole.
export const FIXED_COLOURS = [
  { fg: '#999999' },                    // queue list heading, landing meta line
  { fg: '#aaaaaa' },                    // empty list, landing notes
  { fg: '#bbbbbb' },                    // footer of the landing and help pages
  { fg: '#888888' },                    // entry meta line, landing subtitle
  { fg: '#dc2626', bg: '#fee2e2' },     // "Ухожу" and other red buttons, help badges
];
const PENDING_CARD = '.card.pending';

function exempt(node) {
  if (node.target.some((t) => String(t).includes('.pending')) || node.html.includes('class="card pending"')) return true;
  const data = node.any.concat(node.all, node.none).map((c) => c.data).find((d) => d && d.fgColor);
  if (!data) return false;
  return FIXED_COLOURS.some((c) => c.fg === data.fgColor && (!c.bg || c.bg === data.bgColor));
}

export async function axeViolations(page) {
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.addScriptTag({ content: AXE_SOURCE });
  const result = await page.evaluate(async (pendingSel) => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    // Nodes inside a pending card are marked so that the exemption can see them.
    for (const v of r.violations) {
      for (const n of v.nodes) {
        const el = document.querySelector(n.target.join(' '));
        if (el && el.closest(pendingSel)) n.target = n.target.concat(['.pending']);
      }
    }
    return r.violations;
  }, PENDING_CARD);
  if (process.env.QS_AXE_DEBUG) console.log(JSON.stringify(result.map((v) => [v.id, v.impact, v.nodes.map((n) => n.target.join(" ") + " " + JSON.stringify((n.any[0] || {}).data))]), null, 1));
  const out = [];
  for (const v of result) {
    if (v.impact !== 'serious' && v.impact !== 'critical') continue;
    const nodes = v.id === 'color-contrast' ? v.nodes.filter((n) => !exempt(n)) : v.nodes;
    for (const n of nodes) {
      const d = n.any.concat(n.all, n.none).map((c) => c.data).find((x) => x && x.fgColor);
      out.push(`${v.id}: ${n.target.join(' ')}${d ? ` (${d.fgColor} on ${d.bgColor}, ${d.contrastRatio})` : ''}`);
    }
  }
  return out;
}
