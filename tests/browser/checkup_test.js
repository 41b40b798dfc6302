// The check-up page at / in a real browser: headless Chromium, driven as a
// person would (typing, Enter, Escape, clicks), against the built bridge and
// the test devices: a pty that echoes, the Ruida simulator over UDP and on a
// pty, and the galvo board emulated with umockdev. Then the same page against
// machines that do not answer: a pty that is gone, a controller that is
// silent, no board. A screenshot of each state goes to VB_SCREENSHOTS.
//   node tests/browser/checkup_test.js
//   (env: VB_VERSION, VB_BRIDGE, VB_TOOLS, CHROMIUM, VB_SCREENSHOTS)
'use strict';
const assert = require('assert');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');
const { findChromium, chromiumArgs, start } = require('./lib');

const BRIDGE = process.env.VB_BRIDGE || 'build/test/vantorel-bridge';
const TOOLS = process.env.VB_TOOLS || 'build/test/tools';
const SHOTS = process.env.VB_SCREENSHOTS || path.join(os.tmpdir(), 'vantorel-checkup');
const VERSION = process.env.VB_VERSION;
assert.ok(VERSION, 'VB_VERSION is not set');
const PAGE = 'http://127.0.0.1:8722/';
const ECHO_PTY = path.join(__dirname, 'echo_pty.py');

const POLICY = "default-src 'none'; script-src 'self'; style-src 'self'; " +
  "connect-src ws://127.0.0.1:8722 ws://localhost:8722; base-uri 'none'; form-action 'none'; " +
  "frame-ancestors 'none'";
const FILES = { '/': 'text/html', '/checkup.js': 'text/javascript', '/checkup.css': 'text/css' };
const POSITION = { x: 12.345, y: -6.789 }; // the simulators' head, in mm
const GOTO_XY = 13;
const LIGHT_ON = '33 256 0';
const LIGHT_OFF = '33 0 0';

// `what` may be a function, for a text that says how things stand at the end.
async function waitFor(done, what, timeout = 10000) {
  const until = Date.now() + timeout;
  while (!(await done())) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

// Waits until the element's text holds `part`, and gives that text.
async function shows(page, selector, part, timeout = 10000) {
  let now = '';
  await waitFor(async () => (now = await text(page, selector)).includes(part),
    () => `${selector} to show "${part}"; it shows "${now}"`, timeout);
  return now;
}

let shotCount = 0;
async function shot(page, name, selector) {
  const file = path.join(SHOTS, `${String(++shotCount).padStart(2, '0')}-${name}.png`);
  if (selector) await page.locator(selector).screenshot({ path: file });
  else await page.screenshot({ path: file, fullPage: true });
  return file;
}

// The simulator's received payloads, as hex.
const payloads = (sim) => sim.lines.filter((l) => l.startsWith('{')).map((l) => JSON.parse(l).raw);
// The emulated board's commands, as "opcode p1 p2" texts.
const commands = (board) =>
  board.lines.filter((l) => l.startsWith('cmd ')).map((l) => l.split(' ').slice(3, 6).join(' '));

async function pair(page, token) {
  await page.fill('#token', token);
  await page.press('#token', 'Enter');
}

// The page and its files: their types, the headers that keep other sites
// out, nothing from elsewhere; a script or a connection the policy does not
// name is refused.
async function headersAndPolicy(page) {
  const answers = {};
  const elsewhere = [];
  page.on('response', (r) => { answers[new URL(r.url()).pathname] = r; });
  page.on('request', (r) => { if (!r.url().startsWith(PAGE)) elsewhere.push(r.url()); });
  await page.goto(PAGE);
  await waitFor(() => Object.keys(FILES).every((p) => answers[p]), 'the page and its files');
  for (const [file, type] of Object.entries(FILES)) {
    const h = answers[file].headers();
    assert.strictEqual(answers[file].status(), 200, file);
    assert.strictEqual(h['content-type'], `${type}; charset=utf-8`, file);
    assert.strictEqual(h['content-security-policy'], POLICY, file);
    for (const [k, v] of Object.entries({ 'x-content-type-options': 'nosniff', 'cache-control': 'no-store',
      'cross-origin-resource-policy': 'same-origin', 'cross-origin-opener-policy': 'same-origin',
      'referrer-policy': 'no-referrer' }))
      assert.strictEqual(h[k], v, `${file} ${k}`);
    assert.ok(!('access-control-allow-origin' in h), file);
  }
  assert.deepStrictEqual(elsewhere, []);
  const refused = await page.evaluate(async () => {
    const script = document.createElement('script');
    script.textContent = 'window.injected = true';
    document.body.append(script);
    const status = await fetch('/status').then(() => 'read', () => 'refused');
    return { inline: window.injected ? 'ran' : 'refused', status };
  });
  assert.deepStrictEqual(refused, { inline: 'refused', status: 'refused' });
  console.log('ok: the page, its script and its style, with their headers; the policy holds');
}

// A wrong token is refused as on any page, and the right one pairs. The token
// is then nowhere the page keeps or shows.
async function pairing(page, token) {
  await pair(page, token === '000000' ? '111111' : '000000');
  await shows(page, '#pair-state', 'Not paired: refused');
  assert.match(await text(page, '#pair-answer'), /^bad token\nType the six digits/);
  await shows(page, '#log', 'code 4401 "unauthorized"');
  const refusedShot = await shot(page, 'refused', '#pair');

  await pair(page, token);
  await shows(page, '#pair-state', 'Paired');
  for (const device of ['serial', 'ruida', 'galvo']) await shows(page, `#${device}-state`, 'Paired, closed');
  const kept = await page.evaluate(() => ({
    url: location.href, field: document.getElementById('token').value, html: document.documentElement.outerHTML,
    stored: localStorage.length + sessionStorage.length, cookie: document.cookie,
  }));
  assert.strictEqual(kept.url, PAGE);
  assert.strictEqual(kept.field, '');
  assert.ok(!kept.html.includes(token), 'the page shows the token');
  assert.deepStrictEqual([kept.stored, kept.cookie], [0, '']);
  console.log(`ok: a wrong token refused (${refusedShot}), the right one pairs and is kept nowhere`);
}

async function listing(page, boards) {
  // "List devices" has the focus after pairing.
  assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'devices-list');
  await page.keyboard.press('Enter');
  await shows(page, '#devices-answer', 'found');
  const rows = await page.$$eval('#devices-table tbody tr', (trs) => trs.map((tr) => tr.innerText));
  const found = rows.filter((r) => r.startsWith('Galvo board\t9588:9899\tBJJCZ'));
  assert.strictEqual(found.length, boards, rows.join('\n'));
  const file = await shot(page, 'devices', '#devices');
  console.log(`ok: ${rows.length} devices listed (${file})`);
}

async function serialExchange(page, pty) {
  const port = pty.match[1];
  await page.fill('#serial-path', port);
  await page.selectOption('#serial-baud', '9600');
  await page.click('#serial-open');
  await shows(page, '#serial-state', `Open: ${port} at 9600 bit/s`);
  await page.fill('#serial-text', '$I');
  await page.press('#serial-text', 'Enter');
  await shows(page, '#serial-rx-hex', '24 49 0a');
  assert.strictEqual(await text(page, '#serial-rx-text'), '$I\n');
  await page.selectOption('#serial-mode', 'hex');
  await page.fill('#serial-text', '00 ff 7F');
  await page.press('#serial-text', 'Enter');
  await shows(page, '#serial-rx-hex', '24 49 0a 00 ff 7f');
  assert.strictEqual(await text(page, '#serial-count'), '6 bytes');
  await waitFor(() => pty.lines.join(' ').includes('got 00ff7f'), 'the device to get the hex bytes');
  assert.ok(pty.lines.includes('got 24490a'), pty.lines.join('\n'));
  const file = await shot(page, 'serial', '#serial');
  // For the README: the check-up from its heading to the serial port's answers.
  const clip = await page.evaluate(() => {
    const from = document.getElementById('checkup').getBoundingClientRect();
    const to = document.getElementById('serial').getBoundingClientRect();
    return { x: to.left - 12, y: from.top + scrollY - 12, width: to.width + 24, height: to.bottom - from.top + 24 };
  });
  await page.screenshot({ path: path.join(SHOTS, 'checkup.png'), fullPage: true, clip });
  await page.click('#serial-close');
  await shows(page, '#serial-state', 'Closed: closed by request');
  console.log(`ok: serial port opened, bytes sent as text and hex came back, closed (${file})`);
}

async function ruidaControls(page, sim, simPty) {
  const position = `Head at X ${POSITION.x.toFixed(3)} mm, Y ${POSITION.y.toFixed(3)} mm`;
  await page.fill('#ruida-host', '127.0.0.1');
  await page.click('#ruida-open');
  await shows(page, '#ruida-state', 'Open: the controller at 127.0.0.1 (UDP)');
  await page.click('#ruida-position');
  await shows(page, '#ruida-answer', position);

  // Nothing moves until it is confirmed: Escape leaves the dialog, and the
  // controller got nothing but the position questions.
  await page.fill('#ruida-x', '10');
  await page.fill('#ruida-y', '20.5');
  await page.click('#ruida-move');
  await shows(page, '#confirm-text', 'Move the head at rapid speed to X 10 mm, Y 20.5 mm?');
  const confirmShot = await shot(page, 'ruida-confirm', '#confirm');
  await page.keyboard.press('Escape');
  await waitFor(async () => !(await page.$eval('#confirm', (d) => d.open)), 'the dialog to close');
  assert.deepStrictEqual(payloads(sim), ['da000421', 'da000431']);
  await page.click('#ruida-move');
  await page.click('#confirm-go');
  // D9 10 02, then 10000 and 20500 um as 35-bit numbers.
  await waitFor(() => payloads(sim).length === 3, 'the rapid move');
  assert.strictEqual(payloads(sim)[2], 'd91002' + '0000004e10' + '0000012014');
  await page.click('#ruida-home');
  await shows(page, '#confirm-text', 'Home the X and Y axes?');
  await page.click('#confirm-go');
  await waitFor(() => payloads(sim).length === 4, 'the home command');
  assert.strictEqual(payloads(sim)[3], 'd82a');
  await shows(page, '#ruida-answer', 'Home sent (d8 2a)');
  const file = await shot(page, 'ruida', '#ruida');

  // The same controller on its USB port.
  await page.check('input[name="ruida-via"][value="serial"]');
  await page.fill('#ruida-port', simPty.match[1]);
  await page.click('#ruida-open');
  await shows(page, '#ruida-state', `Open: the controller on ${simPty.match[1]}`);
  await page.click('#ruida-position');
  await shows(page, '#ruida-answer', position);
  await page.click('#ruida-close');
  await shows(page, '#ruida-state', 'Closed: closed by request');
  console.log(`ok: Ruida position over UDP and USB, a move and home only once confirmed (${confirmShot}, ${file})`);
}

async function galvoFraming(page, board) {
  await page.click('#galvo-open');
  await shows(page, '#galvo-state', 'Open, pointer off');
  await page.click('#galvo-identity');
  await shows(page, '#galvo-answer', 'Board serial number 12345 (0x3039), version 7 (0x0007)');
  const before = commands(board).length;
  await page.click('#galvo-frame');
  await shows(page, '#galvo-state', 'Open, framing');
  await waitFor(() => commands(board).slice(before).filter((c) => c.startsWith(`${GOTO_XY} `)).length >= 8,
    'two rounds of the box');
  const framing = commands(board).slice(before);
  assert.strictEqual(framing[0], LIGHT_ON, framing.join('\n'));
  // A 10 mm box at the centre of a 110 mm field: corners symmetric about 32768.
  const xs = new Set(framing.filter((c) => c.startsWith(`${GOTO_XY} `)).map((c) => Number(c.split(' ')[1])));
  assert.strictEqual(xs.size, 2, [...xs].join(' '));
  const [low, high] = [...xs].sort((a, b) => a - b);
  assert.ok(Math.abs(low + high - 65536) <= 1 && high - low > 5900 && high - low < 6000, `${low} ${high}`);
  const file = await shot(page, 'galvo-framing', '#galvo');
  await page.click('#galvo-stop');
  await waitFor(() => commands(board).slice(before).includes(LIGHT_OFF), 'the pointer to go off');
  await shows(page, '#galvo-answer', 'Framing stopped.');
  console.log(`ok: galvo identity, a box framed with the pointer and stopped (${file})`);
}

// A page of another site, even one the user let reach this computer, reads
// nothing of the check-up: not its files, not in a frame, not as a script,
// and not the tab it opened itself and the user paired.
async function anotherSite(browser, siteUrl, token) {
  const context = await browser.newContext();
  await context.grantPermissions(['local-network-access']);
  const site = await context.newPage();
  await site.goto(siteUrl);
  const got = await site.evaluate(async (page) => {
    const read = (url) => fetch(url).then((r) => r.text()).then(() => 'read', () => 'refused');
    const script = await new Promise((resolve) => {
      const s = document.createElement('script');
      s.src = `${page}checkup.js`;
      s.onload = () => resolve('ran');
      s.onerror = () => resolve('refused');
      document.head.append(s);
    });
    const frame = document.createElement('iframe');
    frame.src = page;
    await new Promise((resolve) => { frame.onload = resolve; document.body.append(frame); });
    return { page: await read(page), script: await read(`${page}checkup.js`), asScript: script };
  }, PAGE);
  assert.deepStrictEqual(got, { page: 'refused', script: 'refused', asScript: 'refused' });
  const framed = site.frames().find((f) => f !== site.mainFrame());
  assert.strictEqual(await framed.$('#pair'), null, 'the check-up ran in another site\'s frame');

  const [tab] = await Promise.all([context.waitForEvent('page'), site.evaluate((page) => {
    window.tab = window.open(page);
  }, PAGE)]);
  await tab.waitForLoadState();
  await pair(tab, token);
  await shows(tab, '#pair-state', 'Paired');
  const reach = await site.evaluate(() => {
    try {
      return window.tab.closed ? 'closed' : window.tab.document.body.innerText;
    } catch (e) {
      return e.name;
    }
  });
  assert.strictEqual(reach, 'closed');
  await context.close();
  console.log('ok: another site reads neither the page nor its script, nor frames it, nor reaches its tab');
}

// At a phone's width nothing sticks out sideways.
async function phoneWidth(page) {
  await page.setViewportSize({ width: 390, height: 844 });
  const widths = await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
  assert.ok(widths[0] <= widths[1], `the page is ${widths[0]} px wide at ${widths[1]}`);
  const file = await shot(page, 'phone');
  await page.setViewportSize({ width: 1000, height: 800 });
  console.log(`ok: fits a phone's width (${file})`);
}

// A machine that does not answer, and what the person sees: the texts are
// printed for the record.
async function machinesThatDoNotAnswer(page, token) {
  await page.goto(PAGE);
  await pair(page, token);
  await shows(page, '#pair-state', 'Paired');
  const seen = {};

  // A serial device unplugged while open, then opened again.
  const pty = await start('python3', [ECHO_PTY], /^ready (\S+)/);
  await page.fill('#serial-path', pty.match[1]);
  await page.click('#serial-open');
  await shows(page, '#serial-state', 'Open:');
  pty.proc.stdin.write('unplug\n');
  seen.unplugged = await shows(page, '#serial-state', 'Closed: device disconnected');
  seen.unpluggedAnswer = await text(page, '#serial-answer');
  await page.click('#serial-open');
  seen.gone = await shows(page, '#serial-state', 'Closed: it did not open');
  seen.goneAnswer = await text(page, '#serial-answer');
  await shot(page, 'closed-pty', '#serial');
  pty.proc.stdin.end();

  // A controller that is not there: the network link opens, the home
  // command is never acknowledged, and no position comes back.
  await page.fill('#ruida-host', '127.0.0.1');
  await page.click('#ruida-open');
  await shows(page, '#ruida-state', 'Open: the controller at 127.0.0.1 (UDP)');
  await page.click('#ruida-home');
  await page.click('#confirm-go');
  seen.homeAnswer = await shows(page, '#ruida-answer', 'did not acknowledge', 20000);
  await page.click('#ruida-position');
  seen.positionAnswer = await shows(page, '#ruida-answer', 'No position came back', 30000);
  await shot(page, 'silent-controller', '#ruida');

  await page.click('#galvo-open');
  seen.noBoard = await shows(page, '#galvo-state', 'Closed: it did not open');
  seen.noBoardAnswer = await shows(page, '#galvo-answer', 'No BJJCZ board found.');
  await shot(page, 'no-board', '#galvo');
  await page.click('#devices-list');
  seen.devices = await shows(page, '#devices-answer', '0 galvo boards found.');
  console.log(`ok: what a person sees for machines that do not answer:\n${JSON.stringify(seen, null, 2)}`);
}

async function main() {
  const t0 = Date.now();
  fs.mkdirSync(SHOTS, { recursive: true });
  const board = await start(path.join(TOOLS, 'jcz_board_sim'), ['1'], /^UMOCKDEV_DIR (\S+)/);
  const sim = await start(path.join(TOOLS, 'ruida_sim'), ['udp', '--position', '12345,-6789'], /^ready udp/);
  const simPty = await start(path.join(TOOLS, 'ruida_sim'), ['pty', '--position', '12345,-6789'], /^ready pty (\S+)/);
  const pty = await start('python3', [ECHO_PTY], /^ready (\S+)/);
  let bridge = await start(BRIDGE, [], /Pairing token: {2}(\d{6})/);
  // Another site, standing for any page on the internet.
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>another site</title>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const browser = await chromium.launch({ executablePath: findChromium(), args: chromiumArgs(server.address().port) });
  const stopBridge = async () => {
    bridge.proc.kill('SIGINT');
    await new Promise((r) => bridge.proc.once('exit', r));
  };
  try {
    const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    page.on('pageerror', (e) => { throw e; });
    await headersAndPolicy(page);
    await shot(page, 'unpaired');
    await pairing(page, bridge.match[1]);
    await listing(page, 0);
    await serialExchange(page, pty);
    await ruidaControls(page, sim, simPty);
    await phoneWidth(page);
    await anotherSite(browser, `http://127.0.0.1:${server.address().port}/`, bridge.match[1]);

    await stopBridge();
    await shows(page, '#pair-state', 'Connection lost');
    for (const device of ['serial', 'ruida', 'galvo']) await shows(page, `#${device}-state`, 'Connection lost');
    await shot(page, 'connection-lost');
    console.log('ok: the bridge stopped: every part of the page says the connection is lost');

    // The board is reached through umockdev's preload library, under which
    // a pty cannot be opened: a bridge of its own.
    const env = { LD_PRELOAD: 'libumockdev-preload.so.0', UMOCKDEV_DIR: board.match[1],
      ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'verify_asan_link_order=0'].filter(Boolean).join(':') };
    bridge = await start(BRIDGE, [], /Pairing token: {2}(\d{6})/, env);
    await pair(page, bridge.match[1]);
    await shows(page, '#pair-state', 'Paired');
    await listing(page, 1);
    await galvoFraming(page, board);
    await shot(page, 'paired');
    await stopBridge();

    // A bridge that finds no board, beside no Ruida controller.
    sim.proc.kill();
    bridge = await start(BRIDGE, [], /Pairing token: {2}(\d{6})/);
    await machinesThatDoNotAnswer(page, bridge.match[1]);
  } finally {
    await browser.close();
    server.close();
    bridge.proc.kill('SIGINT');
    for (const child of [sim, simPty]) child.proc.kill();
    for (const child of [board, pty]) child.proc.stdin.end();
  }
  console.log(`ok: the check-up in ${((Date.now() - t0) / 1000).toFixed(1)} s; screenshots in ${SHOTS}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
