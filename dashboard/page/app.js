// The line's page: polls the dashboard's API and draws the benches' fixtures, a chart of units
// and yield per bench, the last failures, the serials written twice and a search of the records. Every text that comes from
// the database goes in as textContent: a port name or message holding markup stays text.
'use strict';

(function () {
  const FIXTURES_EVERY_MS = 2000;
  const SLOW_EVERY_MS = 10000;
  const CHART_HOURS = 24;
  const FAILURES_SHOWN = 50;
  const SEARCH_LIMIT = 200;
  const HOUR_MS = 3600 * 1000;
  // A hung server or database must not freeze the page on its last answer: with the 2 s
  // between polls, a banner within 5 s.
  const FETCH_LIMIT_MS = 3000;
  // Who needs a person, and how the strip names them: a word for each, not colour alone.
  const NEEDY_STATES = ['failed', 'adapter lost', 'paused'];

  const STATE_WORDS = {
    'waiting': 'waiting',
    'updating': 'updating',
    'passed': 'passed',
    'failed': 'failed',
    'adapter lost': 'adapter lost',
    'paused': 'paused',
    'stopped': 'stopped'
  };

  const byId = (id) => document.getElementById(id);

  // What went wrong with each poll, if anything; the banner shows the first of them.
  const problems = { fixtures: null, yield: null, failures: null, serials: null, draw: null };
  let serverNow = null;         // the database's clock at the last /api/fixtures, as a Date
  let latestYield = null;       // the last /api/yield answer, drawn again when the hour moves
  let latestFixtures = null;    // the last /api/fixtures answer, for the strip drawn anew
  // Serials two units carry, by serial: those written lately (polled) and the one searched for.
  let twiceLately = [];
  let twiceSearched = null;
  const benchSections = new Map();
  const tiles = new Map();
  const charts = new Map();

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function two(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // The viewer's offset from UTC at `date`, as "UTC+09:00".
  function offsetText(date) {
    const minutes = -date.getTimezoneOffset();
    const sign = minutes < 0 ? '-' : '+';
    const abs = Math.abs(minutes);
    return 'UTC' + sign + two(Math.floor(abs / 60)) + ':' + two(abs % 60);
  }

  // A server's offset from the UTC time of its midnight; a whole day of offsets fits -12..+12
  // but for the few zones east of +12, which read as their western twin.
  function offsetOfMidnight(iso) {
    const d = new Date(iso);
    if (isNaN(d.getTime())) return null;
    let minutes = -(d.getUTCHours() * 60 + d.getUTCMinutes());
    if (minutes < -12 * 60) minutes += 24 * 60;
    const sign = minutes < 0 ? '-' : '+';
    const abs = Math.abs(minutes);
    return 'UTC' + sign + two(Math.floor(abs / 60)) + ':' + two(abs % 60);
  }

  // Every time on the page is the viewer's; "Today" is the dashboard server's day, which the
  // API counts from its own midnight.
  function drawZone(answer) {
    let zoneName = '';
    try {
      zoneName = Intl.DateTimeFormat().resolvedOptions().timeZone || '';
    } catch (e) {
      zoneName = '';
    }
    const server = typeof answer.today_since === 'string' ? offsetOfMidnight(answer.today_since) : null;
    const zone = byId('zone');
    zone.textContent = 'Times in your zone, ' + offsetText(new Date()) + (zoneName ? ' (' + zoneName + ')' : '') +
      '; "Today" is the server\'s day' + (server ? ' (server time, ' + server + ')' : ', from its midnight');
    zone.dataset.viewerOffset = offsetText(new Date());
    zone.dataset.serverOffset = server || '';
  }

  // Local time, as the supervisor's clock on the wall reads it.
  function clockText(date) {
    return two(date.getHours()) + ':' + two(date.getMinutes()) + ':' + two(date.getSeconds());
  }

  function dateTimeText(iso) {
    const d = new Date(iso);
    if (isNaN(d.getTime())) return String(iso);
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + clockText(d);
  }

  // Today's times by the clock alone; older ones with their date.
  function sinceText(iso) {
    const d = new Date(iso);
    if (isNaN(d.getTime())) return String(iso);
    return d.toDateString() === new Date().toDateString() ? clockText(d) : dateTimeText(iso);
  }

  function yieldText(percent) {
    return percent === null || percent === undefined ? '–' : Number(percent).toFixed(1) + '\u00a0%';
  }

  function todayText(units, percent) {
    return units + (units === 1 ? ' unit' : ' units') + ', yield ' + yieldText(percent);
  }

  function orDash(text) {
    return text === null || text === undefined || text === '' ? '–' : String(text);
  }

  // One answer of the API: {ok, body} or {ok: false, problem: one line to show}. The time limit
  // covers the body too: a server stopped mid-answer hangs there as well.
  async function getJson(path) {
    const control = new AbortController();
    const timer = setTimeout(function () { control.abort(); }, FETCH_LIMIT_MS);
    let response;
    let body = null;
    try {
      response = await fetch(path, { cache: 'no-store', headers: { 'Accept': 'application/json' },
        signal: control.signal });
      try {
        body = await response.json();
      } catch (e) {
        if (control.signal.aborted) throw e;
        body = null;
      }
    } catch (e) {
      clearTimeout(timer);
      if (control.signal.aborted) {
        return { ok: false, network: true, problem: 'dashboard server not answering (no answer in ' +
          FETCH_LIMIT_MS / 1000 + ' s) since ' + clockText(new Date()) };
      }
      return { ok: false, network: true, problem: 'dashboard server unreachable since ' + clockText(new Date()) };
    }
    clearTimeout(timer);
    if (response.ok && body) return { ok: true, body: body };
    if (body && typeof body.error === 'string') {
      return { ok: false, status: response.status, problem: body.error, since: body.unreachable_since };
    }
    return { ok: false, status: response.status, problem: 'the dashboard answered ' + response.status + ' to ' + path };
  }

  // A problem that lasts keeps the time it began: the text of its first answer stays.
  function setProblem(which, result) {
    if (result === null) {
      problems[which] = null;
    } else if (!problems[which] || (problems[which].text !== result.problem &&
                                    !(problems[which].network && result.network))) {
      problems[which] = { text: result.problem, database: result.status === 503, network: !!result.network,
        page: !!result.page };
    }
    const first = problems.fixtures || problems.yield || problems.failures || problems.serials || problems.draw;
    const banner = byId('status');
    if (first) {
      banner.textContent = first.text;
      banner.dataset.kind = first.database ? 'database' : (first.page ? 'page' : 'server');
      banner.hidden = false;
      document.body.classList.add('stale');
    } else {
      banner.textContent = '';
      delete banner.dataset.kind;
      banner.hidden = true;
      document.body.classList.remove('stale');
    }
    // Each part greyed while what it shows is the last thing known; a server that does not
    // answer one poll will not answer the others, so all of it then.
    const serverOut = [problems.fixtures, problems.yield, problems.failures, problems.serials]
      .some((p) => p && p.network);
    byId('benches').classList.toggle('stale', !!(problems.fixtures || problems.draw) || serverOut);
    byId('needs-person').classList.toggle('stale', !!(problems.fixtures || problems.draw) || serverOut);
    byId('charts-panel').classList.toggle('stale', !!problems.yield || serverOut);
    byId('failures-panel').classList.toggle('stale', !!problems.failures || serverOut);
  }

  // The API may say itself that its answer is old (a database that stopped answering behind a
  // kept snapshot): that is a problem like any other.
  // The server marks a snapshot kept while the database does not answer with stale_since (and
  // says why in warning).
  function staleProblem(body) {
    if (!body || (body.stale !== true && (body.stale_since === undefined || body.stale_since === null))) return null;
    const age = Number(body.age_s !== undefined ? body.age_s : body.age);
    const why = typeof body.warning === 'string' ? body.warning : typeof body.error === 'string' ? body.error : null;
    return { problem: why !== null ? why
      : 'the dashboard\'s answer is old' + (isFinite(age) ? ' (' + Math.round(age) + ' s)' : '') };
  }

  // --- Tiles -----------------------------------------------------------------------------------

  // A bench is its host and machine: two machines given one host name are two benches, each
  // shown by the name the API gives it (the host, then the start of its machine id).
  function benchSection(key, host, machineId) {
    let section = benchSections.get(key);
    if (section) return section;
    section = element('section', 'bench');
    section.dataset.host = host;
    section.dataset.machineId = machineId;
    const head = element('header', 'bench-head');
    head.appendChild(element('h2', 'bench-name', host));
    head.appendChild(element('p', 'bench-today'));
    section.appendChild(head);
    section.appendChild(element('div', 'tiles'));
    benchSections.set(key, section);
    return section;
  }

  function tile(bench, host, port) {
    const key = JSON.stringify([bench, port]);
    let t = tiles.get(key);
    if (t) return t;
    t = element('article', 'tile');
    t.dataset.host = host;
    t.dataset.port = port;
    const head = element('header', 'tile-head');
    head.appendChild(element('h3', 'port', port));
    head.appendChild(element('span', 'usb-serial'));
    t.appendChild(head);
    t.appendChild(element('p', 'state'));
    const bar = element('progress', 'progress');
    bar.hidden = true;
    t.appendChild(bar);
    const facts = element('dl', 'facts');
    for (const [label, name] of [['Unit', 'unit'], ['Today', 'today'], ['Last', 'last-outcome']]) {
      facts.appendChild(element('dt', null, label));
      facts.appendChild(element('dd', name));
    }
    t.appendChild(facts);
    t.appendChild(element('p', 'changed'));
    tiles.set(key, t);
    return t;
  }

  function drawTile(t, f) {
    const known = Object.prototype.hasOwnProperty.call(STATE_WORDS, f.state);
    const updating = f.state === 'updating' && Number.isInteger(f.block) && Number.isInteger(f.blocks) && f.blocks > 0;
    let word = known ? STATE_WORDS[f.state] : String(f.state);
    if (updating) word += ' ' + f.block + '/' + f.blocks;
    const stateKey = f.not_heard_from ? 'not heard from' : (known ? f.state : 'unknown');
    t.dataset.state = stateKey.replace(/ /g, '-');
    t.dataset.lastState = String(f.state);
    t.dataset.changed = String(f.changed);
    t.dataset.heard = String(f.heard);
    if (updating) {
      t.dataset.block = String(f.block);
      t.dataset.blocks = String(f.blocks);
    } else {
      delete t.dataset.block;
      delete t.dataset.blocks;
    }

    const port = t.querySelector('.port');
    port.title = f.port_by_id ? String(f.port_by_id) : '';
    const serial = t.querySelector('.usb-serial');
    serial.textContent = f.usb_serial ? String(f.usb_serial) : '';
    serial.title = f.usb_serial ? 'USB serial of the adapter' : '';

    const state = t.querySelector('.state');
    if (f.not_heard_from) {
      state.textContent = 'not heard from';
      state.appendChild(element('span', 'was', 'last: ' + word + ', heard ' + sinceText(f.heard)));
    } else {
      state.textContent = word;
    }

    // A fixture not heard from may be anywhere by now: no bar that looks live.
    const bar = t.querySelector('.progress');
    const barShown = updating && !f.not_heard_from;
    bar.hidden = !barShown;
    if (barShown) {
      bar.max = f.blocks;
      bar.value = Math.min(f.block, f.blocks);
      bar.textContent = f.block + '/' + f.blocks;
    }

    t.querySelector('.unit').textContent = f.unit ? String(f.unit) : 'none yet';
    const today = t.querySelector('.today');
    today.textContent = todayText(f.units_today, f.yield_today);
    today.dataset.units = String(f.units_today);
    today.dataset.verified = String(f.verified_today);
    today.dataset.yield = f.yield_today === null ? '' : String(f.yield_today);
    t.querySelector('.last-outcome').textContent = orDash(f.last_outcome);
    t.querySelector('.changed').textContent = 'since ' + sinceText(f.changed);
  }

  function drawBenches(answer) {
    const container = byId('benches');
    const seenBenches = new Set();
    const seenTiles = new Set();
    const known = byId('known-benches');
    known.replaceChildren();
    const hosts = new Set();
    for (const bench of answer.benches) {
      const host = String(bench.host);
      const machineId = bench.machine_id ? String(bench.machine_id) : '';
      const key = JSON.stringify([host, machineId]);
      seenBenches.add(key);
      if (!hosts.has(host)) known.appendChild(element('option')).value = host;
      hosts.add(host);
      const section = benchSection(key, host, machineId);
      section.querySelector('.bench-name').textContent = bench.name ? String(bench.name) : host;
      const today = section.querySelector('.bench-today');
      today.textContent = todayText(bench.units_today, bench.yield_today);
      today.dataset.units = String(bench.units_today);
      today.dataset.verified = String(bench.verified_today);
      today.dataset.yield = bench.yield_today === null ? '' : String(bench.yield_today);
      const row = section.querySelector('.tiles');
      for (const f of bench.fixtures) {
        const port = String(f.port);
        seenTiles.add(JSON.stringify([key, port]));
        const t = tile(key, host, port);
        drawTile(t, f);
        row.appendChild(t);  // moves an existing tile into the API's order
      }
      container.appendChild(section);
    }
    for (const [key, t] of tiles) {
      if (!seenTiles.has(key)) {
        t.remove();
        tiles.delete(key);
      }
    }
    for (const [key, section] of benchSections) {
      if (!seenBenches.has(key)) {
        section.remove();
        benchSections.delete(key);
      }
    }
    byId('no-benches').hidden = answer.benches.length > 0;
  }

  // --- Who needs a person ---------------------------------------------------------------------

  // Since when a fixture has wanted someone: a failed, lost or paused one since it became so;
  // one that went quiet mid-run since it was last heard. A stopped run that went quiet needs
  // nobody: its bench was stopped on purpose.
  function needFor(f) {
    const needy = NEEDY_STATES.indexOf(f.state) >= 0;
    if (f.not_heard_from && f.state !== 'stopped') {
      return { key: 'not-heard-from', word: 'not heard from', since: needy ? f.changed : f.heard,
        was: String(f.state) };
    }
    if (needy) return { key: f.state.replace(/ /g, '-'), word: STATE_WORDS[f.state], since: f.changed, was: null };
    return null;
  }

  function drawNeeds(answer) {
    const needs = [];
    for (const bench of answer.benches) {
      for (const f of bench.fixtures) {
        const need = needFor(f);
        if (!need) continue;
        const since = Date.parse(need.since);
        need.at = isNaN(since) ? Infinity : since;
        need.bench = bench.name ? String(bench.name) : String(bench.host);
        need.host = String(bench.host);
        need.port = String(f.port);
        needs.push(need);
      }
    }
    needs.sort((a, b) => a.at - b.at);
    const list = byId('needs-list');
    list.replaceChildren();
    latestFixtures = answer;
    const now = serverNow && !isNaN(serverNow.getTime()) ? serverNow.getTime() : Date.now();
    for (const need of needs) {
      const item = element('li', 'need');
      item.dataset.state = need.key;
      item.dataset.host = need.host;
      item.dataset.port = need.port;
      item.appendChild(element('span', 'need-state', need.word));
      const where = element('span', 'need-where');
      where.appendChild(element('span', 'need-bench', need.bench));
      where.appendChild(document.createTextNode(' '));
      where.appendChild(element('span', 'need-port', need.port));
      item.appendChild(where);
      let waited = '';
      if (isFinite(need.at)) {
        waited = 'since ' + sinceText(need.since) + ' (' + waitText(now - need.at) + ')';
      }
      if (need.was && need.was !== 'updating') waited += (waited ? ', ' : '') + 'last ' + need.was;
      item.appendChild(element('span', 'need-since', waited));
      list.appendChild(item);
    }
    const twice = serialsWrittenTwice();
    for (const s of twice) list.appendChild(serialNeed(s));
    byId('needs-none').hidden = needs.length + twice.length > 0;
    byId('needs-person').dataset.count = String(needs.length + twice.length);
  }

  // The serials two units carry, each once, last written first.
  function serialsWrittenTwice() {
    const bySerial = new Map();
    for (const s of twiceLately.concat(twiceSearched ? [twiceSearched] : [])) bySerial.set(String(s.serial), s);
    return Array.from(bySerial.values()).sort((a, b) => (a.last < b.last ? 1 : a.last > b.last ? -1 : 0));
  }

  function serialNeed(s) {
    const item = element('li', 'need');
    item.dataset.state = 'written-twice';
    item.dataset.serial = String(s.serial);
    item.appendChild(element('span', 'need-state', 'written twice'));
    const where = element('span', 'need-where', 'serial ');
    where.appendChild(element('span', 'need-serial', s.serial));
    item.appendChild(where);
    item.appendChild(element('span', 'need-since', 'last ' + sinceText(s.last) + ' on ' + orDash(s.benches)));
    return item;
  }

  function isWrittenTwice(serial) {
    return serial !== null && serial !== undefined &&
      serialsWrittenTwice().some((s) => String(s.serial) === String(serial));
  }

  function waitText(ms) {
    const s = Math.max(0, Math.round(ms / 1000));
    if (s < 60) return s + ' s';
    if (s < 3600) return Math.floor(s / 60) + ' min';
    return Math.floor(s / 3600) + ' h ' + two(Math.floor((s % 3600) / 60)) + ' min';
  }

  // --- Charts ----------------------------------------------------------------------------------

  // The last CHART_HOURS whole hours up to the current one, each with its units and verified;
  // the API leaves hours without units out.
  function fillHours(hours, now) {
    const counts = new Map();
    for (const h of hours) counts.set(Date.parse(h.hour), h);
    const last = Math.floor(now.getTime() / HOUR_MS) * HOUR_MS;
    const filled = [];
    for (let i = CHART_HOURS - 1; i >= 0; i--) {
      const start = last - i * HOUR_MS;
      const h = counts.get(start);
      filled.push({ start: new Date(start), units: h ? h.units : 0, verified: h ? h.verified : 0 });
    }
    return filled;
  }

  function chartFigure(host) {
    let c = charts.get(host);
    if (c) return c;
    const figure = element('figure', 'chart');
    figure.dataset.host = host;
    figure.appendChild(element('figcaption', null, host));
    const box = element('div', 'canvas-box');
    const canvas = element('canvas');
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', 'Units per hour and yield of ' + host + ', last 24 hours');
    box.appendChild(canvas);
    figure.appendChild(box);
    const details = element('details', 'chart-figures');
    details.appendChild(element('summary', null, 'Hours with units, as a table'));
    const table = element('table', 'chart-table');
    const head = table.createTHead().insertRow();
    for (const name of ['Hour', 'Units', 'Verified', 'Yield']) head.appendChild(element('th', null, name));
    table.createTBody();
    details.appendChild(table);
    figure.appendChild(details);
    c = { figure: figure, canvas: canvas, table: table, chart: null };
    charts.set(host, c);
    return c;
  }

  // The yield axis from a little below the lowest hour to 100 %: 93 to 99 % must not read flat.
  function yieldFloor(yields) {
    const shown = yields.filter((y) => y !== null);
    if (shown.length === 0) return 0;
    const lowest = Math.min.apply(null, shown);
    return Math.max(0, Math.floor((lowest - 2) / 5) * 5);
  }

  function drawChart(c, filled) {
    // The last hour is the current one, still filling: said under its label and drawn pale, not read as a drop.
    const last = filled.length - 1;
    const labels = filled.map((h, i) => {
      const text = two(h.start.getHours()) + ':' + two(h.start.getMinutes());
      return i === last ? [text, 'so far'] : text;
    });
    const units = filled.map((h) => h.units);
    const yields = filled.map((h) => (h.units ? Math.round(1000 * h.verified / h.units) / 10 : null));
    const barColours = filled.map((h, i) => (i === last ? 'rgba(108, 142, 191, 0.4)' : '#6c8ebf'));
    const pointStyles = filled.map((h, i) => (i === last ? 'rectRot' : 'circle'));
    const floor = yieldFloor(yields);
    c.canvas.dataset.yieldMin = String(floor);
    if (typeof window.Chart !== 'function') {
      c.figure.querySelector('details').open = true;  // no chart library: the table says it all
      return;
    }
    if (c.chart) {
      c.chart.data.labels = labels;
      c.chart.data.datasets[0].data = units;
      c.chart.data.datasets[0].backgroundColor = barColours;
      c.chart.data.datasets[1].data = yields;
      c.chart.data.datasets[1].pointStyle = pointStyles;
      c.chart.options.scales.yield.min = floor;
      c.chart.update('none');
      return;
    }
    c.chart = new window.Chart(c.canvas, {
      data: {
        labels: labels,
        datasets: [
          { type: 'bar', label: 'Units', data: units, yAxisID: 'units', backgroundColor: barColours, order: 2 },
          { type: 'line', label: 'Yield %', data: yields, yAxisID: 'yield', borderColor: '#2e7d32',
            backgroundColor: '#2e7d32', spanGaps: false, pointRadius: 3, pointStyle: pointStyles, order: 1 }
        ]
      },
      options: {
        animation: false,
        responsive: true,
        maintainAspectRatio: false,
        interaction: { mode: 'index', intersect: false },
        scales: {
          units: { type: 'linear', position: 'left', beginAtZero: true, ticks: { precision: 0 },
                   title: { display: true, text: 'units' } },
          yield: { type: 'linear', position: 'right', min: floor, max: 100, grid: { drawOnChartArea: false },
                   title: { display: true, text: 'yield %' } },
          // Every third hour (sixth when narrow) counted back from the current one, so that
          // the hour "so far" keeps its label.
          x: { ticks: { maxRotation: 0, autoSkip: false, callback: function (value, index) {
            const step = this.chart.width < 480 ? 6 : 3;
            return (CHART_HOURS - 1 - index) % step === 0 ? this.getLabelForValue(value) : null;
          } } }
        },
        plugins: { legend: { position: 'bottom' } }
      }
    });
  }

  function drawTable(c, filled) {
    const body = c.table.tBodies[0];
    body.replaceChildren();
    filled.forEach((h, i) => {
      if (!h.units) return;
      const row = body.insertRow();
      row.dataset.hour = h.start.toISOString();
      const hour = dateTimeText(h.start.toISOString()).slice(0, 16);
      row.appendChild(element('td', null, i === filled.length - 1 ? hour + ' (so far)' : hour));
      row.appendChild(element('td', 'units', h.units));
      row.appendChild(element('td', 'verified', h.verified));
      row.appendChild(element('td', 'yield', yieldText(100 * h.verified / h.units)));
    });
  }

  function drawCharts(answer) {
    latestYield = answer;
    const now = serverNow || new Date();
    const container = byId('charts');
    const seen = new Set();
    for (const bench of answer.benches) {
      const host = String(bench.host);
      seen.add(host);
      const c = chartFigure(host);
      container.appendChild(c.figure);
      const filled = fillHours(bench.hours, now);
      drawTable(c, filled);
      drawChart(c, filled);
    }
    // A bench with fixtures but no unit in the hours still gets its (empty) chart.
    for (const section of benchSections.values()) {
      const host = section.dataset.host;
      if (seen.has(host)) continue;
      seen.add(host);
      const c = chartFigure(host);
      container.appendChild(c.figure);
      const filled = fillHours([], now);
      drawTable(c, filled);
      drawChart(c, filled);
    }
    for (const [host, c] of charts) {
      if (!seen.has(host)) {
        if (c.chart) c.chart.destroy();
        c.figure.remove();
        charts.delete(host);
      }
    }
  }

  // --- Records tables --------------------------------------------------------------------------

  // Each cell carries its column's name: on a phone the rows are cards, each value labelled.
  function recordRow(r, fields, table) {
    const row = element('tr');
    row.dataset.recordId = String(r.record_id || '').trim();
    const names = table.tHead.rows[0].cells;
    fields.forEach(([name, text], i) => {
      const cell = element('td', name, text);
      if (i < names.length) cell.dataset.label = names[i].textContent;
      row.appendChild(cell);
    });
    const time = row.querySelector('.time');
    if (time) time.dataset.time = String(r.time);
    return row;
  }

  function drawFailures(answer) {
    const body = byId('failures').tBodies[0];
    body.replaceChildren();
    for (const r of answer.failures) {
      const row = recordRow(r, [['time', dateTimeText(r.time)], ['host', orDash(r.host)], ['port', orDash(r.port)],
        ['usb-serial', orDash(r.usb_serial)], ['unit', orDash(r.unit)], ['outcome', orDash(r.outcome)],
        ['message', orDash(r.message)]], byId('failures'));
      row.querySelector('.port').title = r.port_by_id ? String(r.port_by_id) : '';
      body.appendChild(row);
    }
    byId('no-failures').hidden = answer.failures.length > 0;
  }

  // The form's local date and time as UTC ISO 8601, or '' when the field is empty.
  function isoFromLocal(value) {
    if (!value) return '';
    const d = new Date(value);
    return isNaN(d.getTime()) ? null : d.toISOString();
  }

  function refuseSearch(text) {
    const summary = byId('search-summary');
    summary.textContent = text;
    summary.dataset.outcome = 'refused';
    byId('results').hidden = true;
    byId('serial-history').hidden = true;
  }

  // The API's own order (time, then record id, newest first), for two answers merged into one.
  function newestFirst(a, b) {
    if (a.time !== b.time) return a.time < b.time ? 1 : -1;
    return a.record_id < b.record_id ? 1 : a.record_id > b.record_id ? -1 : 0;
  }

  // A unit's own ID, and a word beside it when the bench could not rule out that another unit
  // was put in: a word, not colour alone.
  function drawUnitId(row, r) {
    row.dataset.identity = r.identity === null || r.identity === undefined ? '' : String(r.identity);
    if (r.identity !== 'unconfirmed') return;
    const cell = row.querySelector('.unit-id');
    cell.appendChild(document.createTextNode(' '));
    const word = element('span', 'identity', 'unconfirmed');
    word.title = 'The bench could not rule out that another unit was put in: see the message';
    cell.appendChild(word);
  }

  // A unit's serial as the bench wrote it, how (new, kept...), and the words "written twice" when
  // two units carry it.
  function drawSerial(row, r) {
    const cell = row.querySelector('.unit-serial');
    row.dataset.serial = r.serial === null || r.serial === undefined ? '' : String(r.serial);
    if (r.unit_serial === null || r.unit_serial === undefined) return;
    if (r.serial !== null && r.serial !== undefined) {
      cell.appendChild(document.createTextNode(' '));
      cell.appendChild(element('span', 'serial-word', '(' + r.serial + ')'));
    }
    if (!isWrittenTwice(r.unit_serial)) return;
    cell.appendChild(document.createTextNode(' '));
    const word = element('span', 'written-twice', 'written twice');
    word.title = 'Two units carry this serial: it was written new more than once';
    cell.appendChild(word);
  }

  function countText(n, one, many) {
    return n + ' ' + (n === 1 ? one : many);
  }

  // Every record of the serial typed, on any bench, newest first, and what the view serials says
  // of it; hidden when no record carries it.
  function drawSerialHistory(wanted, records, summary) {
    const section = byId('serial-history');
    const table = byId('serial-records');
    const body = table.tBodies[0];
    body.replaceChildren();
    section.hidden = records.length === 0;
    section.dataset.serial = wanted;
    byId('serial-history-serial').textContent = wanted;
    const alert = byId('serial-written-twice');
    const twice = summary !== null && summary.written_twice === true;
    alert.hidden = !twice;
    alert.textContent = twice ? 'Written twice: ' + countText(summary.units, 'unit ID', 'unit IDs') + ' and ' +
      countText(summary.written_new, 'new write', 'new writes') + ' of this one number. Two units carry it: ' +
      'find them and give one another serial.' : '';
    byId('serial-facts').textContent = summary === null ? '' : countText(summary.records, 'record', 'records') +
      ' of ' + countText(summary.units, 'unit', 'units') + ' (by unit ID); written new ' + summary.written_new +
      ', kept ' + summary.kept + ', spent ' + summary.spent + '; first ' + dateTimeText(summary.first) +
      ', last ' + dateTimeText(summary.last) + '; on ' + orDash(summary.benches);
    for (const r of records) {
      const row = recordRow(r, [['time', dateTimeText(r.time)], ['host', orDash(r.host)], ['port', orDash(r.port)],
        ['unit-id', orDash(r.unit_id)], ['outcome', orDash(r.outcome)], ['serial', orDash(r.serial)]], table);
      if (twice && (r.serial === 'new' || r.serial === 'spent, unconfirmed')) {
        const cell = row.querySelector('.serial');
        cell.appendChild(document.createTextNode(' '));
        cell.appendChild(element('span', 'written-twice', 'written twice'));
      }
      body.appendChild(row);
    }
  }

  async function search(event) {
    event.preventDefault();
    const wanted = byId('search-serial-or-id').value.trim();
    const host = byId('search-host').value.trim();
    const since = isoFromLocal(byId('search-since').value);
    const until = isoFromLocal(byId('search-until').value);
    if (since === null || until === null) {
      refuseSearch('A date and time is incomplete: fill in every part of it, or clear it.');
      return;
    }
    if (since && until && until < since) {
      refuseSearch('"To" is before "From": no record can lie between them.');
      return;
    }
    const query = new URLSearchParams();
    if (host) query.set('host', host);
    if (since) query.set('since', since);
    if (until) query.set('until', until);
    query.set('limit', String(SEARCH_LIMIT));
    // One field for an adapter's USB serial, a unit's own ID or its serial: each is asked, and the
    // records of any listed together; the serial's whole history besides, whatever the bench or time.
    const queries = wanted ? ['usb_serial', 'unit_id', 'unit_serial'].map(function (name) {
      const q = new URLSearchParams(query);
      q.set(name, wanted);
      return q;
    }) : [query];
    const summary = byId('search-summary');
    summary.textContent = 'Searching…';
    summary.dataset.outcome = 'searching';
    const asked = queries.map((q) => getJson('api/units?' + q.toString()));
    if (wanted) {
      asked.push(getJson('api/units?' + new URLSearchParams({ unit_serial: wanted, limit: String(SEARCH_LIMIT) })));
      asked.push(getJson('api/serials?' + new URLSearchParams({ serial: wanted })));
    }
    const results = await Promise.all(asked);
    const refused = results.find((result) => !result.ok);
    if (refused) {
      refuseSearch(refused.problem);
      return;
    }
    const serial = wanted ? results.pop().body.serials[0] || null : null;
    const history = wanted ? results.pop().body.units : [];
    twiceSearched = serial !== null && serial.written_twice === true ? serial : null;
    if (latestFixtures) drawn(drawNeeds, latestFixtures);
    drawSerialHistory(wanted, history, serial);
    const found = new Map();
    for (const result of results) {
      for (const r of result.body.units) found.set(String(r.record_id), r);
    }
    const more = found.size > SEARCH_LIMIT || results.some((result) => result.body.units.length >= result.body.limit);
    const units = Array.from(found.values()).sort(newestFirst).slice(0, SEARCH_LIMIT);
    const body = byId('results').tBodies[0];
    body.replaceChildren();
    for (const r of units) {
      const row = recordRow(r, [['time', dateTimeText(r.time)], ['host', orDash(r.host)],
        ['port', orDash(r.port)], ['usb-serial', orDash(r.usb_serial)], ['unit', orDash(r.unit)],
        ['unit-id', orDash(r.unit_id)], ['unit-serial', orDash(r.unit_serial)], ['attempts', orDash(r.attempts)],
        ['outcome', orDash(r.outcome)],
        ['message', orDash(r.message)],
        ['seconds', r.seconds === null || r.seconds === undefined ? '–' : Number(r.seconds).toFixed(1)]],
        byId('results'));
      drawUnitId(row, r);
      drawSerial(row, r);
      body.appendChild(row);
    }
    byId('results').hidden = units.length === 0;
    summary.dataset.outcome = 'found';
    summary.dataset.count = String(units.length);
    if (units.length === 0) {
      summary.textContent = 'No record matches.';
    } else if (more) {
      summary.textContent = 'The newest ' + units.length + ' matching records (there may be more: narrow the search).';
    } else {
      summary.textContent = units.length + (units.length === 1 ? ' record matches.' : ' records match.');
    }
  }

  // --- Polling ---------------------------------------------------------------------------------

  let slowTimer = null;

  // An answer the page cannot draw is said, and the next poll comes all the same.
  function drawn(draw, answer) {
    try {
      draw(answer);
      return true;
    } catch (e) {
      setProblem('draw', { problem: 'the page could not show the dashboard\'s answer: ' + e, page: true });
      return false;
    }
  }

  async function pollFixtures() {
    try {
      const result = await getJson('api/fixtures');
      const stale = result.ok ? staleProblem(result.body) : null;
      if (result.ok) {
        const wasDown = problems.fixtures !== null;
        serverNow = new Date(result.body.now);
        byId('as-of').textContent = 'as of ' + clockText(isNaN(serverNow.getTime()) ? new Date() : serverNow);
        const benchesBefore = benchSections.size;
        if (drawn(drawBenches, result.body) && drawn(drawNeeds, result.body) && drawn(drawZone, result.body)) {
          setProblem('draw', null);
        }
        // A bench new to the page gets its chart now, not at the next answer on the hours.
        if (latestYield && benchSections.size > benchesBefore) drawn(drawCharts, latestYield);
        setProblem('fixtures', stale);
        if (wasDown && !stale) pollSlow();  // back: the charts and failures need not wait out their 10 s
      } else {
        setProblem('fixtures', result);
      }
    } finally {
      setTimeout(pollFixtures, FIXTURES_EVERY_MS);
    }
  }

  async function pollSlow() {
    if (slowTimer !== null) clearTimeout(slowTimer);
    slowTimer = null;
    try {
      const [yields, failures, serials] = await Promise.all([getJson('api/yield?hours=' + CHART_HOURS),
        getJson('api/failures?limit=' + FAILURES_SHOWN), getJson('api/serials')]);
      if (serials.ok) {
        twiceLately = Array.isArray(serials.body.serials) ? serials.body.serials : [];
        if (latestFixtures) drawn(drawNeeds, latestFixtures);
        setProblem('serials', staleProblem(serials.body));
      } else {
        setProblem('serials', serials);
      }
      if (yields.ok) {
        drawn(drawCharts, yields.body);
        setProblem('yield', staleProblem(yields.body));
      } else {
        setProblem('yield', yields);
      }
      if (failures.ok) {
        drawn(drawFailures, failures.body);
        setProblem('failures', staleProblem(failures.body));
      } else {
        setProblem('failures', failures);
      }
    } finally {
      if (slowTimer === null) slowTimer = setTimeout(pollSlow, SLOW_EVERY_MS);
    }
  }

  function start() {
    byId('search').addEventListener('submit', search);
    pollFixtures();
    pollSlow();
    // Redraw the charts' hours when the hour turns, even if the API has not answered anew.
    setInterval(function () {
      if (latestYield) drawn(drawCharts, latestYield);
    }, 60 * 1000);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
