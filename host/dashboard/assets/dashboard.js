// The agent's dashboard: reads the JSON answers of this host and draws them.
// Every value from them is set as text (textContent, attributes), never as
// markup: events carry what attackers sent.
'use strict';

(function () {
  const KINDS = [
    { key: 'ssh_brute_force', color: '#d92d20' },
    { key: 'web_attack', color: '#f79009' },
    { key: 'cc', color: '#7a5af8' },
    { key: 'scanner', color: '#0ba5ec' },
    { key: 'collection', color: '#12b76a' },
  ];
  const SVG = 'http://www.w3.org/2000/svg';
  const state = { summary: null, blocks: null, lastSeq: 0, events: [], scale: 'hour', loaded: false };
  const MAX_EVENTS = 500;

  function $(id) { return document.getElementById(id); }
  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  }
  function svg(tag, attrs) {
    const e = document.createElementNS(SVG, tag);
    for (const k in attrs) e.setAttribute(k, String(attrs[k]));
    return e;
  }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }
  function time(ms) {
    if (ms === null || ms === undefined) return '';
    return new Date(ms).toISOString().replace('T', ' ').replace(/\.\d+Z$/, 'Z');
  }
  function duration(s) {
    if (s >= 86400) return Math.floor(s / 86400) + ' d ' + Math.floor((s % 86400) / 3600) + ' h';
    if (s >= 3600) return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
    if (s >= 60) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
    return s + ' s';
  }
  function bytes(n) {
    if (n >= 1 << 30) return (n / (1 << 30)).toFixed(1) + ' GiB';
    if (n >= 1 << 20) return (n / (1 << 20)).toFixed(1) + ' MiB';
    if (n >= 1 << 10) return (n / (1 << 10)).toFixed(1) + ' KiB';
    return n + ' B';
  }
  function row(cells) {
    const tr = document.createElement('tr');
    for (const c of cells) {
      const td = el('td', c.text, c.cls);
      if (c.field) td.dataset.field = c.field;
      tr.appendChild(td);
    }
    return tr;
  }

  function token() { try { return sessionStorage.getItem('halvexToken') || ''; } catch (e) { return ''; } }
  async function get(path) {
    const headers = {};
    const t = token();
    if (t) headers.Authorization = 'Bearer ' + t;
    const response = await fetch(path, { headers: headers, cache: 'no-store', credentials: 'omit' });
    if (response.status === 401) {
      $('token-form').hidden = false;
      throw new Error('the dashboard needs its token');
    }
    if (!response.ok) throw new Error(path + ': HTTP ' + response.status);
    return response.json();
  }
  function status(text, bad) {
    const s = $('status');
    s.textContent = text;
    s.classList.toggle('error', !!bad);
  }

  function drawChart() {
    const summary = state.summary;
    const chart = $('chart');
    clear(chart);
    if (!summary) return;
    const perHour = state.scale === 'hour';
    const series = perHour ? summary.per_hour : summary.per_minute;
    const n = series[KINDS[0].key].length;
    const stepMs = perHour ? 3600000 : 60000;
    const width = 960, height = 220, left = 44, bottom = 22, top = 8;
    const plotW = width - left - 8, plotH = height - bottom - top;
    let max = 1;
    for (let i = 0; i < n; i++) {
      let sum = 0;
      for (const k of KINDS) sum += series[k.key][i];
      max = Math.max(max, sum);
    }
    const root = svg('svg', { viewBox: '0 0 ' + width + ' ' + height, role: 'img',
      'aria-label': 'attacks per ' + state.scale + ', stacked by kind' });
    for (let g = 0; g <= 4; g++) {
      const y = top + plotH - (plotH * g) / 4;
      root.appendChild(svg('line', { x1: left, x2: width - 8, y1: y, y2: y, stroke: '#e4e7ec' }));
      const label = svg('text', { x: left - 6, y: y + 4, 'text-anchor': 'end', 'font-size': 10, fill: '#667085' });
      label.textContent = String(Math.round((max * g) / 4));
      root.appendChild(label);
    }
    const barW = plotW / n;
    for (let i = 0; i < n; i++) {
      let y = top + plotH;
      for (const k of KINDS) {
        const v = series[k.key][i];
        if (!v) continue;
        const h = (plotH * v) / max;
        y -= h;
        const r = svg('rect', { x: left + i * barW, y: y, width: Math.max(barW - (perHour ? 2 : 0), 0.5),
          height: h, fill: k.color });
        const tip = svg('title', {});
        tip.textContent = time(summary.first_minute_ms + i * stepMs) + ': ' + v + ' ' + k.key;
        r.appendChild(tip);
        root.appendChild(r);
      }
    }
    for (let h = 0; h <= 24; h += 6) {
      const x = left + (plotW * h) / 24;
      const label = svg('text', { x: x, y: height - 6, 'text-anchor': 'middle', 'font-size': 10, fill: '#667085' });
      label.textContent = time(summary.first_minute_ms + h * 3600000).slice(11, 16);
      root.appendChild(label);
    }
    chart.appendChild(root);
  }

  function drawSummary() {
    const summary = state.summary;
    const totals = $('kind-totals').tBodies[0];
    clear(totals);
    for (const kind of summary.kinds) {
      const tr = document.createElement('tr');
      tr.dataset.kind = kind.key;
      const name = el('td');
      const swatch = el('span', null, 'swatch');
      const color = KINDS.find((k) => k.key === kind.key);
      swatch.style.background = color ? color.color : '#999';
      name.appendChild(swatch);
      name.appendChild(document.createTextNode(kind.name));
      tr.appendChild(name);
      const count = el('td', kind.total, 'n');
      count.dataset.field = 'count';
      tr.appendChild(count);
      totals.appendChild(tr);
    }
    const classes = $('web-classes').tBodies[0];
    clear(classes);
    for (const name of Object.keys(summary.web_classes)) {
      const tr = row([{ text: name }, { text: summary.web_classes[name], cls: 'n', field: 'count' }]);
      tr.dataset.webClass = name;
      classes.appendChild(tr);
    }
    const sources = $('sources').querySelector('tbody');
    clear(sources);
    for (const s of summary.top_sources) {
      const cells = [{ text: s.address, field: 'address' }, { text: s.location, field: 'location' }];
      for (const k of KINDS) cells.push({ text: s.counts[k.key], cls: 'n', field: k.key });
      cells.push({ text: s.total, cls: 'n', field: 'total' });
      cells.push({ text: s.blocked === null ? 'unknown' : s.blocked ? 'blocked' : 'no',
        cls: s.blocked ? 'bad' : '', field: 'blocked' });
      const tr = row(cells);
      tr.dataset.address = s.address;
      sources.appendChild(tr);
    }
    drawChart();
  }

  function drawBlocks() {
    const data = state.blocks;
    const body = $('blocks').querySelector('tbody');
    clear(body);
    if (!data) return;
    const query = $('block-search').value.trim().toLowerCase();
    let shown = 0;
    for (const b of data.blocks) {
      const text = (b.address + ' ' + b.location + ' ' + b.reason + ' ' + b.remark).toLowerCase();
      if (query && text.indexOf(query) < 0) continue;
      const tr = row([
        { text: b.address, field: 'address' }, { text: b.location, field: 'location' },
        { text: b.reason + (b.remark ? ' (' + b.remark + ')' : ''), field: 'reason' },
        { text: time(b.since * 1000), field: 'since' }, { text: duration(b.remaining), field: 'remaining' },
        { text: b.origin, field: 'origin' }]);
      tr.dataset.address = b.address;
      body.appendChild(tr);
      shown++;
    }
    $('block-count').textContent = query ? '(' + shown + ' of ' + data.blocks.length + ')'
                                         : '(' + data.blocks.length + ')';
    if (data.error) body.appendChild(row([{ text: 'not readable: ' + data.error, cls: 'bad' }]));
  }

  function drawEvents() {
    const list = $('event-list');
    clear(list);
    for (const e of state.events) {
      const li = document.createElement('li');
      li.dataset.seq = String(e.seq);
      li.appendChild(el('span', time(e.time_ms), 'time'));
      li.appendChild(el('span', e.kind, 'kind'));
      li.appendChild(el('span', e.english, 'english'));
      if (e.module) {
        const details = document.createElement('details');
        details.appendChild(el('summary', 'module sentence'));
        details.appendChild(el('div', e.module, 'module'));
        li.appendChild(details);
      }
      list.appendChild(li);
    }
    if (!state.events.length) list.appendChild(el('li', 'No events recorded in this run of the page yet.'));
  }

  function drawHealth(h) {
    const body = $('health-body');
    clear(body);
    const queues = el('table');
    const head = document.createElement('thead');
    head.appendChild(row([{ text: 'Queue' }, { text: 'Waiting' }, { text: 'Taken' }, { text: 'Dropped' }]));
    queues.appendChild(head);
    const qb = document.createElement('tbody');
    for (const q of h.queues) {
      const tr = row([{ text: q.name }, { text: q.waiting, cls: 'n', field: 'waiting' },
        { text: q.taken, cls: 'n', field: 'taken' },
        { text: q.dropped, cls: q.dropped ? 'n bad' : 'n', field: 'dropped' }]);
      tr.dataset.queue = q.name;
      qb.appendChild(tr);
    }
    if (!h.live) qb.appendChild(row([{ text: 'no live figures' }]));
    queues.appendChild(qb);
    body.appendChild(queues);
    const facts = el('table');
    const fb = document.createElement('tbody');
    const add = (name, value, bad) => {
      const tr = row([{ text: name }, { text: value, cls: bad ? 'bad' : '' }]);
      tr.dataset.fact = name;
      fb.appendChild(tr);
    };
    for (const f of h.feeds) {
      const ago = f.last_row_ms === null ? null : Math.max(0, Math.round((h.now_ms - f.last_row_ms) / 1000));
      add(f.name, ago === null ? 'no row since the dashboard started reading' : 'last row ' + duration(ago) + ' ago');
    }
    const e = h.enforcement;
    add('enforcement', e.on ? e.backend + ' (table ' + e.table + ')' : 'off (record only)');
    add('active blocks', e.active_blocks === null ? 'unknown' : e.active_blocks);
    add('failed blocks', e.failed_blocks === null ? 'unknown' : e.failed_blocks, e.failed_blocks > 0);
    const f = h.forwarding;
    if (f.on) {
      add('forwarding', f.connected ? 'connected' : 'not connected' + (f.last_error ? ': ' + f.last_error : ''), !f.connected);
      add('forwarding lag', f.lag_rows + ' rows, ' + duration(Math.round(f.lag_ms / 1000)));
    } else {
      add('forwarding', 'off');
    }
    add('recorder', h.recorder.pending + ' rows waiting, ' + h.recorder.dropped + ' dropped', h.recorder.dropped > 0);
    const d = h.database;
    add('database', bytes(d.file_bytes) + (d.near_budget ? ' (near its budget)' : ''), d.near_budget);
    const r = d.retention;
    add('retention', (r.keep_days ? r.keep_days + ' days' : 'no age limit') +
      (r.keep_rows ? ', ' + r.keep_rows + ' rows per table' : '') +
      (r.max_db_size_mib ? ', ' + r.max_db_size_mib + ' MiB' : '') +
      (r.held.length ? '; held for the fleet: ' + r.held.join(', ') : ''));
    facts.appendChild(fb);
    body.appendChild(facts);
  }

  async function loadEvents() {
    const data = await get('/api/events?since=' + state.lastSeq);
    if (data.events.length) {
      state.events = data.events.concat(state.events).slice(0, MAX_EVENTS);
      state.lastSeq = data.events[0].seq;
      drawEvents();
    }
  }
  async function loadAll() {
    const [summary, blocks, health] = await Promise.all([get('/api/summary'), get('/api/blocks'), get('/api/health')]);
    state.summary = summary;
    if (summary.last_seq < state.lastSeq) {  // another database (a new host): start over
      state.lastSeq = 0;
      state.events = [];
    }
    state.blocks = blocks;
    drawSummary();
    drawBlocks();
    drawHealth(health);
  }
  async function refresh(all) {
    try {
      if (all) await loadAll();
      await loadEvents();
      if (!state.loaded) {
        state.loaded = true;
        drawEvents();
        document.body.dataset.ready = '1';
      }
      status(state.summary && !state.summary.caught_up ? 'reading the database…'
                                                        : 'updated ' + time(Date.now()));
    } catch (e) {
      status(String(e.message || e), true);
    }
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('block-search').addEventListener('input', drawBlocks);
    for (const input of document.querySelectorAll('input[name=scale]')) {
      input.addEventListener('change', () => { state.scale = input.value; drawChart(); });
    }
    $('token-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      try { sessionStorage.setItem('halvexToken', $('token').value); } catch (e) { /* private mode */ }
      $('token-form').hidden = true;
      refresh(true);
    });
    refresh(true);
    let ticks = 0;
    setInterval(() => { ticks++; refresh(ticks % 6 === 0); }, 5000);
  });
})();
