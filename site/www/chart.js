// Entries per hour: the granted entries of each door per hour over the last day or week, one
// line per door, drawn as SVG with DOM calls (no markup strings). Hours are labelled in the
// browser's time zone. A table below gives the same numbers per door for those who do not read
// charts.
import { api, query } from './api.js';
import { errorLine, fill, formatCount, h, s, timeZone } from './dom.js';

const W = 800;
const H = 320;
const M = { top: 16, right: 16, bottom: 40, left: 48 };
const SERIES = 8; // colours in style.css: .series-0 .. .series-7

const hourFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: 'short', day: 'numeric' });

export function mount(container) {
  let hours = 24;
  let seq = 0;
  const error = errorLine();
  const radios = [24, 168].map((n) => {
    const input = h('input', { type: 'radio', name: 'range', value: String(n), id: `range-${n}`, checked: n === hours });
    input.addEventListener('change', () => {
      if (input.checked) {
        hours = n;
        load();
      }
    });
    return h('span', { class: 'radio' }, input, h('label', { for: input.id, text: n === 24 ? 'Last day' : 'Last week' }));
  });
  const picker = h('fieldset', { class: 'range' }, h('legend', { text: 'Range' }), radios);
  const figure = h('figure', { class: 'chart' });
  const summary = h('div', { class: 'table-wrap' });
  container.append(picker, error, figure, summary);

  async function load() {
    const mine = ++seq;
    try {
      const res = await api('GET', `/api/stats/entries${query({ hours })}`);
      if (mine !== seq) return;
      error.say('');
      draw(res);
    } catch (e) {
      if (mine !== seq) return;
      error.say(`The entries could not be loaded: ${e.message}`);
    }
  }

  function draw(res) {
    const from = Number(res.from) || 0;
    const n = Number(res.hours) || hours;
    const units = Object.keys(res.units || {}).sort();
    const series = units.map((u) => {
      const counts = Array.isArray(res.units[u]) ? res.units[u].map((c) => Number(c) || 0) : [];
      return { unit: u, counts: counts.slice(0, n) };
    });
    const max = Math.max(1, ...series.flatMap((x) => x.counts));
    const top = niceCeiling(max);
    const x = (i) => M.left + (n <= 1 ? 0 : (i * (W - M.left - M.right)) / (n - 1));
    const y = (v) => H - M.bottom - (v * (H - M.top - M.bottom)) / top;
    const total = series.reduce((sum, x2) => sum + x2.counts.reduce((a, b) => a + b, 0), 0);
    const label = `Granted entries per hour per door, ${n === 24 ? 'last day' : 'last week'}: ${formatCount(total)} in all`;

    const svg = s('svg', { viewBox: `0 0 ${W} ${H}`, role: 'img', 'aria-label': label, class: 'chart-svg' });
    svg.append(s('title', { text: label }));
    // The value axis: 0, half (when a whole number: entries come whole) and the top.
    for (const v of [0, top / 2, top].filter(Number.isInteger)) {
      svg.append(s('line', { x1: M.left, x2: W - M.right, y1: y(v), y2: y(v), class: 'grid' }),
        s('text', { x: M.left - 6, y: y(v) + 4, class: 'tick', 'text-anchor': 'end', text: formatCount(v) }));
    }
    // The time axis: every 3 hours for a day, every day for a week.
    const step = n === 24 ? 3 : 24;
    for (let i = 0; i < n; i += 1) {
      const t = new Date((from + i * 3600) * 1000);
      const mark = n === 24 ? i % step === 0 : t.getHours() === 0;
      if (!mark) continue;
      svg.append(s('line', { x1: x(i), x2: x(i), y1: H - M.bottom, y2: H - M.bottom + 5, class: 'axis' }),
        s('text', { x: x(i), y: H - M.bottom + 18, class: 'tick', 'text-anchor': 'middle',
          text: n === 24 ? hourFormat.format(t) : dayFormat.format(t) }));
    }
    svg.append(s('line', { x1: M.left, x2: W - M.right, y1: H - M.bottom, y2: H - M.bottom, class: 'axis' }),
      s('text', { x: W - M.right, y: H - 4, class: 'tick', 'text-anchor': 'end', text: `hour (${timeZone})` }));
    series.forEach((line, k) => {
      const points = line.counts.map((c, i) => `${x(i).toFixed(1)},${y(c).toFixed(1)}`).join(' ');
      const g = s('g', { class: `series series-${k % SERIES}` });
      g.dataset.unit = line.unit;
      g.append(s('title', { text: `${line.unit}: ${formatCount(line.counts.reduce((a, b) => a + b, 0))} entries` }),
        s('polyline', { points, fill: 'none' }));
      line.counts.forEach((c, i) => {
        if (c > 0) g.append(s('circle', { cx: x(i), cy: y(c), r: 2.5 }));
      });
      svg.append(g);
    });
    const legend = h('ul', { class: 'legend' }, series.map((line, k) =>
      h('li', {}, h('span', { class: `swatch series-${k % SERIES}`, 'aria-hidden': 'true' }), line.unit)));
    fill(figure, svg, legend,
      h('figcaption', { text: series.length ? label : 'No door has reported an entry in this range.' }));

    // The same numbers as a table: each door's total and its busiest hour.
    const rows = series.map((line) => {
      const sum = line.counts.reduce((a, b) => a + b, 0);
      const peak = line.counts.reduce((best, c, i) => (c > line.counts[best] ? i : best), 0);
      const peakText = sum ? `${hourFormat.format(new Date((from + peak * 3600) * 1000))} (${line.counts[peak]})` : '–';
      return h('tr', {}, h('th', { scope: 'row', text: line.unit }), h('td', { text: formatCount(sum) }),
        h('td', { text: peakText }));
    });
    fill(summary, h('table', { class: 'summary' },
      h('caption', { text: 'Entries per door' }),
      h('thead', {}, h('tr', {}, h('th', { scope: 'col', text: 'Door' }), h('th', { scope: 'col', text: 'Entries' }),
        h('th', { scope: 'col', text: 'Busiest hour' }))),
      h('tbody', {}, rows)));
  }

  load();
  return () => { seq += 1; };
}

// The smallest of 1, 2, 5 times a power of ten that is at least `v`.
function niceCeiling(v) {
  const p = 10 ** Math.floor(Math.log10(v));
  for (const m of [1, 2, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}
